// A state file served over HTTP: our own file in the data or cache folder,
// opened through files::OpenStateFile so only a regular file within its
// bound is ever handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/http_content.h"
#include "base/state_file.h"

namespace tovali::http {

// One request's view of a state file: its own position over a descriptor
// that several requests may share. The file is served as long as it was
// when opened; one that has shrunk since ends the response early.
class StateFileContent final : public Content {
 public:
  // `path` only names the file in a read error.
  StateFileContent(std::shared_ptr<const files::StateFile> file, std::string path);

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer) override;
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, SeekOrigin origin) override;

 private:
  std::shared_ptr<const files::StateFile> file_;
  const std::int64_t size_;
  std::int64_t pos_ = 0;
  std::string path_;
};

}  // namespace tovali::http
