// OpenRange of the SFTP source and the read pipeline behind it and ReadAt.
#include <algorithm>
#include <cstring>

#include "remote/sftp/sftp_fs.h"

namespace tovali::remote::sftp {
namespace {

// How far an open-ended range asks ahead of what its caller reads. The
// stream cache reads each range for a few MiB and then drops it, and every
// byte asked for beyond that is transferred for nothing. A range with an
// end asks for the whole window: nothing past its end is ever asked for.
constexpr std::int64_t kRangeAhead = 8 * static_cast<std::int64_t>(kChunkSize);
constexpr std::int64_t kWindow = kMaxInFlight * static_cast<std::int64_t>(kChunkSize);

// The reader OpenRange returns. It keeps reading through the connection it
// was opened on: after a reconnection its reads fail and the caller opens a
// new range.
class SftpRange final : public RangeReader {
 public:
  SftpRange(std::shared_ptr<SftpFs> owner, ContextPtr ctx, std::unique_ptr<RemoteFile> file,
            std::int64_t offset, std::int64_t end, std::int64_t ahead)
      : owner_(std::move(owner)), ctx_(std::move(ctx)), pipeline_(std::move(file), offset, end), ahead_(ahead) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (ctx_->Done()) return Fail(ctx_->Err());
    // Refreshes the connection's deadline; fails with "Connection closed" after Close.
    if (auto current = owner_->Client(ctx_); !current) return Fail(current.error());
    if (buffer.empty()) return 0;
    auto n = pipeline_.Read(ctx_, buffer, ahead_);
    if (!n && !n.error().IsEof()) owner_->Failed(pipeline_.SharedSession(), n.error());
    return n;
  }

 private:
  std::shared_ptr<SftpFs> owner_;
  ContextPtr ctx_;
  Pipeline pipeline_;
  const std::int64_t ahead_;
};

}  // namespace

Result<std::size_t> Pipeline::Read(const ContextPtr& ctx, std::span<char> buffer, std::int64_t ahead) {
  if (buffer.empty()) return 0;
  if (leftover_at_ < leftover_.size()) {
    std::size_t n = std::min(buffer.size(), leftover_.size() - leftover_at_);
    std::memcpy(buffer.data(), leftover_.data() + leftover_at_, n);
    leftover_at_ += n;
    position_ += static_cast<std::int64_t>(n);
    return n;
  }
  if (eof_ || position_ >= end_) return Fail(errors::Eof());

  const std::int64_t reach =
      std::min(end_, position_ + static_cast<std::int64_t>(buffer.size()) + ahead);
  while (inflight_.size() < kMaxInFlight && next_ < end_ && (next_ < reach || inflight_.empty())) {
    const auto length = static_cast<std::uint32_t>(std::min<std::int64_t>(kChunkSize, end_ - next_));
    auto request = SharedSession()->BeginRead(*file_, next_, length);
    if (!request) return Fail(request.error());
    inflight_.push_back(*request);
    next_ += length;
  }

  auto request = inflight_.front();
  auto got = SharedSession()->Await(ctx, request);
  if (!got) return Fail(got.error());
  inflight_.pop_front();
  if (*got == 0) {
    eof_ = true;
    inflight_.clear();  // their answers are collected and dropped by the session
    return Fail(errors::Eof());
  }
  if (*got < request->length) {
    // A short answer before the end: the requests behind it start at the
    // wrong place, so they are dropped and asked for again.
    inflight_.clear();
    next_ = request->offset + static_cast<std::int64_t>(*got);
  }
  std::size_t n = std::min(buffer.size(), *got);
  std::memcpy(buffer.data(), request->data.data(), n);
  leftover_ = std::move(request->data);
  leftover_at_ = n;
  position_ += static_cast<std::int64_t>(n);
  return n;
}

Result<std::unique_ptr<RangeReader>> SftpFs::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                       std::int64_t offset) {
  return OpenReader(ctx, path, offset, std::numeric_limits<std::int64_t>::max(), kRangeAhead);
}

Result<std::unique_ptr<RangeReader>> SftpFs::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset, std::int64_t end) {
  return OpenReader(ctx, path, offset, end, kWindow);
}

Result<std::unique_ptr<RangeReader>> SftpFs::OpenReader(const ContextPtr& ctx, const std::string& path,
                                                        std::int64_t offset, std::int64_t end, std::int64_t ahead) {
  auto session = Client(ctx);
  if (!session) return Fail(session.error());
  auto file = (*session)->Open(ctx, path);
  if (!file) {
    Failed(*session, file.error());
    return Fail(file.error());
  }
  return std::make_unique<SftpRange>(shared_from_this(), ctx, std::move(*file), offset, end, ahead);
}

}  // namespace tovali::remote::sftp
