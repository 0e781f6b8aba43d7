/*
 * Answers a request for seekable content: first the request's conditions are tested against the
 * response's ETag and the modification time, then the Range header is parsed, then the body is
 * sent whole, as one range or as multipart. Each condition helper returns a Cond, where kNone lets
 * the next condition decide. Errors can be reported only until the header is written; after that a
 * failed read or write just ends the response.
 */
#include "base/http_content.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/http_date.h"
#include "base/text.h"

namespace tovali::http {
namespace {

constexpr std::size_t kCopyBuffer = 262144;

// kNone means the condition is absent or cannot be judged, such as an unreadable date; kYes and
// kNo say whether it holds.
enum class Cond { kNone, kYes, kNo };

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}


// The items are views into the text, so the caller must keep that string alive while using them.
// Empty items vanish: "a, ,b" gives a and b.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = text.find(',');
    if (auto item = Trim(text.substr(0, comma)); !item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Weak tags, marked W/, never match here, since they do not promise identical bytes. A missing
// ETag does not match either.
bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !a.starts_with("W/");
}

// Drops the weak mark, so that W/"x" and "x" compare equal where weak comparison is enough.
std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Whole seconds of the modification time; HTTP dates carry no finer detail.
std::time_t Seconds(std::int64_t modified) { return static_cast<std::time_t>(modified / 1'000'000'000); }

Cond IfMatch(const Request& r, const Header& h) {
  std::string value = r.header.Get("If-Match");
  if (value.empty()) return Cond::kNone;
  for (auto tag : SplitList(value)) {
    if (tag == "*" || StrongMatch(tag, h.Get("ETag"))) return Cond::kYes;
  }
  return Cond::kNo;
}

Cond IfUnmodifiedSince(const Request& r, std::int64_t modified) {
  std::string value = r.header.Get("If-Unmodified-Since");
  // A modification time of 0 stands for unknown, so there is nothing to compare.
  if (value.empty() || modified == 0) return Cond::kNone;
  auto since = ParseHttpDate(value);
  if (!since) return Cond::kNone;
  return Seconds(modified) <= *since ? Cond::kYes : Cond::kNo;
}

Cond IfNoneMatch(const Request& r, const Header& h) {
  std::string value = r.header.Get("If-None-Match");
  if (value.empty()) return Cond::kNone;
  std::string etag = h.Get("ETag");
  for (auto tag : SplitList(value)) {
    // kNo means the client already has this version, or with "*" that any version rules the
    // request out.
    if (tag == "*") return Cond::kNo;
    if (!etag.empty() && Opaque(tag) == Opaque(etag)) return Cond::kNo;
  }
  return Cond::kYes;
}

Cond IfModifiedSince(const Request& r, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string value = r.header.Get("If-Modified-Since");
  if (value.empty() || modified == 0) return Cond::kNone;
  auto since = ParseHttpDate(value);
  if (!since) return Cond::kNone;
  return Seconds(modified) <= *since ? Cond::kNo : Cond::kYes;
}

Cond IfRange(const Request& r, const Header& h, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string raw = r.header.Get("If-Range");
  std::string value(Trim(raw));
  if (value.empty()) return Cond::kNone;
  // A quote or W/ marks an entity tag; anything else is read as a date.
  if (value.starts_with("\"") || value.starts_with("W/")) {
    return StrongMatch(value, h.Get("ETag")) ? Cond::kYes : Cond::kNo;
  }
  // Unlike the other conditions, doubt gives kNo here: the range is then ignored and the whole
  // content sent, so the client cannot join parts of two versions.
  if (modified == 0) return Cond::kNo;
  auto date = ParseHttpDate(value);
  if (!date) return Cond::kNo;
  // The date must be equal, not just later, as it serves to identify one exact version.
  return Seconds(modified) == *date ? Cond::kYes : Cond::kNo;
}

void NotModified(ResponseWriter& w) {
  w.Headers().Del("Content-Type");
  w.Headers().Del("Content-Length");
  w.Headers().Del("Content-Encoding");
  // The ETag alone is enough for the client to identify its copy.
  if (w.Headers().Has("ETag")) w.Headers().Del("Last-Modified");
  w.WriteHeader(304);
}

// Sends `length` bytes from the content's current position.
bool CopyBody(ResponseWriter& w, Content& content, std::int64_t length, std::string& buffer) {
  // A view may be shorter than asked, so only what arrived is subtracted. Content that ends early
  // gives false, because the promised length can no longer be met.
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size()));
    auto got = content.ReadView(want, buffer);
    if (!got || got->empty()) return false;
    if (!w.Write(*got)) return false;
    length -= static_cast<std::int64_t>(got->size());
  }
  return true;
}

std::string ContentRange(const ByteRange& range, std::int64_t size) {
  // The end position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace

// One malformed item makes the whole set invalid, while an item beyond the content is merely
// dropped. kNoOverlap results only when no usable range remains.
RangeSet ParseRange(std::string_view header, std::int64_t size) {
  RangeSet result;
  if (header.empty()) return result;
  // A unit other than bytes is not understood and therefore ignored.
  if (!header.starts_with("bytes=")) return result;
  bool no_overlap = false;
  for (auto range_text : SplitList(header.substr(6))) {
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return RangeSet{RangeSet::Kind::kInvalid, {}};
    auto first = Trim(range_text.substr(0, dash)), last = Trim(range_text.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // The last N bytes.
      auto suffix = strings::ParseInt(last);
      // "-0" has no negative value, so the sign itself is checked as well.
      if (!suffix || *suffix < 0 || last.starts_with("-")) return RangeSet{RangeSet::Kind::kInvalid, {}};
      if (*suffix == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      // For size 1000, "-200" gives start 800 and length 200; "-5000" is cut to the whole content.
      range.start = size - std::min(*suffix, size);
      range.length = size - range.start;
    } else {
      auto start = strings::ParseInt(first);
      if (!start || *start < 0) return RangeSet{RangeSet::Kind::kInvalid, {}};
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        auto end = strings::ParseInt(last);
        if (!end || *end < range.start) return RangeSet{RangeSet::Kind::kInvalid, {}};
        // An end past the content is cut to its last byte: for size 1000, "900-2000" gives
        // min(2000, 999) - 900 + 1 = 100 bytes.
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    result.ranges.push_back(range);
  }
  if (result.ranges.empty()) {
    return RangeSet{no_overlap ? RangeSet::Kind::kNoOverlap : RangeSet::Kind::kWhole, {}};
  }
  result.kind = RangeSet::Kind::kRanges;
  return result;
}

// The ETag is read from the response headers, so the caller sets it before this call.
void ServeContent(ResponseWriter& w, const Request& r, std::int64_t modified, Content& content) {
  if (modified != 0) w.Headers().Set("Last-Modified", HttpDate(Seconds(modified)));

  Cond match = IfMatch(r, w.Headers());
  // The date is consulted only without an If-Match, as the tag is the more exact test.
  if (match == Cond::kNone) match = IfUnmodifiedSince(r, modified);
  if (match == Cond::kNo) {
    w.Headers().Del("Content-Type");
    w.WriteHeader(412);
    return;
  }
  Cond none_match = IfNoneMatch(r, w.Headers());
  if (none_match == Cond::kNo) {
    // A read can be answered from the client's copy; for other methods the precondition has
    // failed.
    if (r.method == "GET" || r.method == "HEAD") NotModified(w);
    else w.WriteHeader(412);
    return;
  }
  // An If-None-Match that was judged overrides the date, even when no tag matched.
  if (none_match == Cond::kNone && IfModifiedSince(r, modified) == Cond::kNo) {
    NotModified(w);
    return;
  }
  std::string range_header = r.header.Get("Range");
  if (!range_header.empty() && IfRange(r, w.Headers(), modified) == Cond::kNo) range_header.clear();

  if (!w.Headers().Has("Content-Type")) w.Headers().Set("Content-Type", "application/octet-stream");
  auto size = content.Seek(0, SeekOrigin::kEnd);
  // The end position is the size. Going back to the start matters because the whole body is sent
  // from the current position.
  if (!size || !content.Seek(0, SeekOrigin::kStart)) {
    WriteError(w, "seeker can't seek", 500);
    return;
  }

  RangeSet set = ParseRange(range_header, *size);
  if (set.kind == RangeSet::Kind::kInvalid) {
    WriteError(w, "invalid range", 416);
    return;
  }
  if (set.kind == RangeSet::Kind::kNoOverlap) {
    w.Headers().Set("Content-Range", "bytes */" + std::to_string(*size));
    WriteError(w, "invalid range: failed to overlap", 416);
    return;
  }
  // For size 100, "0-79,50-99" adds up to 80 + 50 = 130 bytes, so the ranges are dropped and the
  // reply is a plain 200.
  std::int64_t total = 0;
  for (const auto& range : set.ranges) total += range.length;
  // Ranges that together ask for more than the resource are answered with the whole of it.
  if (total > *size) set.ranges.clear();

  w.Headers().Set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  std::string buffer;
  // Every byte is written by a read before it is sent, so the buffer is not zeroed.
  if (!head) buffer.resize_and_overwrite(kCopyBuffer, [](char*, std::size_t) { return kCopyBuffer; });

  if (set.ranges.size() > 1) {
    std::string boundary = crypto::RandomHex(30);
    // Each part carries the original type, so it is saved before the multipart type replaces it
    // below.
    std::string part_type = w.Headers().Get("Content-Type");
    std::vector<std::string> part_heads;
    std::int64_t length = 0;
    for (std::size_t i = 0; i < set.ranges.size(); ++i) {
      std::string head_text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                              ContentRange(set.ranges[i], *size) + "\r\nContent-Type: " +
                              part_type + "\r\n\r\n";
      // Content-Length covers the part headers and the closing boundary too, so all of them are
      // built before the header is sent.
      length += static_cast<std::int64_t>(head_text.size()) + set.ranges[i].length;
      part_heads.push_back(std::move(head_text));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    length += static_cast<std::int64_t>(closing.size());
    w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Headers().Set("Content-Length", std::to_string(length));
    w.WriteHeader(206);
    if (head) return;
    for (std::size_t i = 0; i < set.ranges.size(); ++i) {
      if (!w.Write(part_heads[i])) return;
      // Ranges are sent in the order requested and may overlap, so each part seeks to its own
      // start.
      if (!content.Seek(set.ranges[i].start, SeekOrigin::kStart)) return;
      if (!CopyBody(w, content, set.ranges[i].length, buffer)) return;
    }
    (void)w.Write(closing);
    return;
  }

  std::int64_t send = *size;
  int status = 200;
  if (set.ranges.size() == 1) {
    const ByteRange& range = set.ranges.front();
    // The seek comes before WriteHeader, while a failure can still become a 416.
    if (!content.Seek(range.start, SeekOrigin::kStart)) {
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    }
    send = range.length;
    status = 206;
    w.Headers().Set("Content-Range", ContentRange(range, *size));
  }
  w.Headers().Set("Content-Length", std::to_string(send));
  w.WriteHeader(status);
  if (head) return;
  // If the next read would wait, an empty write goes first, and its failure ends the response
  // before that wait.
  if (send > 0 && content.NextReadWaits() && !w.Write({})) return;
  CopyBody(w, content, send, buffer);
}

}  // namespace tovali::http
