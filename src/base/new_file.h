// A file that appears under its name only once it is complete: the bytes go
// to a dot-named temporary beside it, renamed into place by Commit without
// ever replacing what is there. A file that is dropped uncommitted leaves
// nothing behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovali::files {

class NewFile {
 public:
  // Fails with the "exists" kind ("Destination already exists") when
  // anything is at `path` already, link or special file included, so that
  // nothing there is ever opened, truncated or waited on.
  [[nodiscard]] static Result<NewFile> Create(const std::string& path, std::string_view temp_prefix);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  [[nodiscard]] Status Write(std::string_view data);
  // Flushes to stable storage and renames into place; the "exists" kind
  // again when something took the name meanwhile.
  [[nodiscard]] Status Commit();

  const std::string& Path() const { return path_; }
  const std::string& Temporary() const { return temp_; }

 private:
  NewFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  std::string path_;
  std::string temp_;
  int fd_ = -1;             // -1 once closed
  bool committed_ = false;
};

}  // namespace tovali::files
