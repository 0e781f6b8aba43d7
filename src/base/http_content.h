// Serving one seekable resource over HTTP with the standard range and
// conditional semantics (RFC 9110): single ranges as 206, several as
// multipart/byteranges, unsatisfiable ones as 416, and If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace tovali::http {

// Where a Seek offset is counted from.
enum class SeekOrigin { kStart, kCurrent, kEnd };

// What serve_content reads: a seekable byte stream.
class Content {
 public:
  virtual ~Content() = default;
  // Reads up to buffer.size() bytes; eof at the end.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Reads up to `max` bytes without copying them when the content already
  // holds them in memory; the view stays valid until the next call on the
  // content. The default reads into `scratch`, which must be non-empty.
  [[nodiscard]] virtual Result<std::string_view> ReadView(std::size_t max, std::string& scratch) {
    auto got = Read(std::span<char>(scratch.data(), std::min(max, scratch.size())));
    if (!got) return Fail(got.error());
    return std::string_view(scratch.data(), *got);
  }
  // Whether the next read may have to wait for a slow source. The response's
  // header is then sent before it, so that a client which has moved on (a
  // player that seeked) learns early that this request is answered and lets
  // go of its older ones.
  virtual bool NextReadWaits() { return false; }
  // Moves to `offset` from `origin`; returns the new position.
  [[nodiscard]] virtual Result<std::int64_t> Seek(std::int64_t offset, SeekOrigin origin) = 0;
};

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The outcome of reading a Range header against a size.
struct RangeSet {
  enum class Kind { kWhole, kRanges, kInvalid, kNoOverlap };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};
RangeSet ParseRange(std::string_view header, std::int64_t size);

// Serves `content` for GET and HEAD. `modified` is in Unix nanoseconds; 0
// means unknown (no Last-Modified, no date conditions). A Content-Type set
// by the caller is kept; otherwise application/octet-stream is sent. A read
// error in the middle of the body ends the response early.
void ServeContent(ResponseWriter& w, const Request& r, std::int64_t modified, Content& content);

}  // namespace tovali::http
