// The local-disk source. It carries no state: every Local is the same source.
#pragma once

#include "remote/fs.h"

namespace tovali::remote {

// Presents the local disk through the same listing, positioned-read, rename and range-reader
// interfaces that remote sources offer, so callers can treat both alike. With no connection or
// handle held between calls, Close has nothing to release and one fixed identity serves every
// instance.
class Local final : public Fs, public RangeFs, public OnDiskFs {
 public:
  void Close() override {}
  std::string Id() override { return "local"; }
  [[nodiscard]] Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  [[nodiscard]] Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                 std::int64_t offset) override;
};

}  // namespace tovali::remote
