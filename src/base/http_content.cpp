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

constexpr std::size_t CopyBuffer = 262144;

enum class Cond { none, yes, no };

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}


std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = text.find(',');
    if (auto item = trim(text.substr(0, comma)); !item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

bool strong_match(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && !a.starts_with("W/");
}

std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Whole seconds of the modification time; HTTP dates carry no finer detail.
std::time_t seconds(std::int64_t modified) { return static_cast<std::time_t>(modified / 1'000'000'000); }

Cond if_match(const Request& r, const Header& h) {
  std::string value = r.header.get("If-Match");
  if (value.empty()) return Cond::none;
  for (auto tag : split_list(value)) {
    if (tag == "*" || strong_match(tag, h.get("ETag"))) return Cond::yes;
  }
  return Cond::no;
}

Cond if_unmodified_since(const Request& r, std::int64_t modified) {
  std::string value = r.header.get("If-Unmodified-Since");
  if (value.empty() || modified == 0) return Cond::none;
  auto since = parse_http_date(value);
  if (!since) return Cond::none;
  return seconds(modified) <= *since ? Cond::yes : Cond::no;
}

Cond if_none_match(const Request& r, const Header& h) {
  std::string value = r.header.get("If-None-Match");
  if (value.empty()) return Cond::none;
  std::string etag = h.get("ETag");
  for (auto tag : split_list(value)) {
    if (tag == "*") return Cond::no;
    if (!etag.empty() && opaque(tag) == opaque(etag)) return Cond::no;
  }
  return Cond::yes;
}

Cond if_modified_since(const Request& r, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  std::string value = r.header.get("If-Modified-Since");
  if (value.empty() || modified == 0) return Cond::none;
  auto since = parse_http_date(value);
  if (!since) return Cond::none;
  return seconds(modified) <= *since ? Cond::no : Cond::yes;
}

Cond if_range(const Request& r, const Header& h, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  std::string raw = r.header.get("If-Range");
  std::string value(trim(raw));
  if (value.empty()) return Cond::none;
  if (value.starts_with("\"") || value.starts_with("W/")) {
    return strong_match(value, h.get("ETag")) ? Cond::yes : Cond::no;
  }
  if (modified == 0) return Cond::no;
  auto date = parse_http_date(value);
  if (!date) return Cond::no;
  return seconds(modified) == *date ? Cond::yes : Cond::no;
}

void not_modified(ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  if (w.header().has("ETag")) w.header().del("Last-Modified");
  w.write_header(304);
}

// Sends `length` bytes from the content's current position.
bool copy_body(ResponseWriter& w, Content& content, std::int64_t length, std::string& buffer) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size()));
    auto got = content.Read(std::span<char>(buffer.data(), want));
    if (!got || *got == 0) return false;
    if (!w.write(std::string_view(buffer.data(), *got))) return false;
    length -= static_cast<std::int64_t>(*got);
  }
  return true;
}

std::string content_range(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace

RangeSet parse_range(std::string_view header, std::int64_t size) {
  RangeSet result;
  if (header.empty()) return result;
  // A unit other than bytes is not understood and therefore ignored.
  if (!header.starts_with("bytes=")) return result;
  bool no_overlap = false;
  for (auto range_text : split_list(header.substr(6))) {
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return RangeSet{RangeSet::Kind::invalid, {}};
    auto first = trim(range_text.substr(0, dash)), last = trim(range_text.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // The last N bytes.
      auto suffix = strings::ParseInt(last);
      if (!suffix || *suffix < 0 || last.starts_with("-")) return RangeSet{RangeSet::Kind::invalid, {}};
      if (*suffix == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      range.start = size - std::min(*suffix, size);
      range.length = size - range.start;
    } else {
      auto start = strings::ParseInt(first);
      if (!start || *start < 0) return RangeSet{RangeSet::Kind::invalid, {}};
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - range.start;
      } else {
        auto end = strings::ParseInt(last);
        if (!end || *end < range.start) return RangeSet{RangeSet::Kind::invalid, {}};
        range.length = std::min(*end, size - 1) - range.start + 1;
      }
    }
    result.ranges.push_back(range);
  }
  if (result.ranges.empty()) {
    return RangeSet{no_overlap ? RangeSet::Kind::no_overlap : RangeSet::Kind::whole, {}};
  }
  result.kind = RangeSet::Kind::ranges;
  return result;
}

void serve_content(ResponseWriter& w, const Request& r, std::int64_t modified, Content& content) {
  if (modified != 0) w.header().set("Last-Modified", http_date(seconds(modified)));

  Cond match = if_match(r, w.header());
  if (match == Cond::none) match = if_unmodified_since(r, modified);
  if (match == Cond::no) {
    w.header().del("Content-Type");
    w.write_header(412);
    return;
  }
  Cond none_match = if_none_match(r, w.header());
  if (none_match == Cond::no) {
    if (r.method == "GET" || r.method == "HEAD") not_modified(w);
    else w.write_header(412);
    return;
  }
  if (none_match == Cond::none && if_modified_since(r, modified) == Cond::no) {
    not_modified(w);
    return;
  }
  std::string range_header = r.header.get("Range");
  if (!range_header.empty() && if_range(r, w.header(), modified) == Cond::no) range_header.clear();

  if (!w.header().has("Content-Type")) w.header().set("Content-Type", "application/octet-stream");
  auto size = content.Seek(0, 2);
  if (!size || !content.Seek(0, 0)) {
    error(w, "seeker can't seek", 500);
    return;
  }

  RangeSet set = parse_range(range_header, *size);
  if (set.kind == RangeSet::Kind::invalid) {
    error(w, "invalid range", 416);
    return;
  }
  if (set.kind == RangeSet::Kind::no_overlap) {
    w.header().set("Content-Range", "bytes */" + std::to_string(*size));
    error(w, "invalid range: failed to overlap", 416);
    return;
  }
  std::int64_t total = 0;
  for (const auto& range : set.ranges) total += range.length;
  // Ranges that together ask for more than the resource are answered with the whole of it.
  if (total > *size) set.ranges.clear();

  w.header().set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  std::string buffer;
  // Every byte is written by a read before it is sent, so the buffer is not zeroed.
  if (!head) buffer.resize_and_overwrite(CopyBuffer, [](char*, std::size_t) { return CopyBuffer; });

  if (set.ranges.size() > 1) {
    std::string boundary = crypto::random_hex(30);
    std::string part_type = w.header().get("Content-Type");
    std::vector<std::string> part_heads;
    std::int64_t length = 0;
    for (std::size_t i = 0; i < set.ranges.size(); ++i) {
      std::string head_text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                              content_range(set.ranges[i], *size) + "\r\nContent-Type: " +
                              part_type + "\r\n\r\n";
      length += static_cast<std::int64_t>(head_text.size()) + set.ranges[i].length;
      part_heads.push_back(std::move(head_text));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    length += static_cast<std::int64_t>(closing.size());
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.header().set("Content-Length", std::to_string(length));
    w.write_header(206);
    if (head) return;
    for (std::size_t i = 0; i < set.ranges.size(); ++i) {
      if (!w.write(part_heads[i])) return;
      if (!content.Seek(set.ranges[i].start, 0)) return;
      if (!copy_body(w, content, set.ranges[i].length, buffer)) return;
    }
    (void)w.write(closing);
    return;
  }

  std::int64_t send = *size;
  int status = 200;
  if (set.ranges.size() == 1) {
    const ByteRange& range = set.ranges.front();
    if (!content.Seek(range.start, 0)) {
      error(w, "invalid range: failed to overlap", 416);
      return;
    }
    send = range.length;
    status = 206;
    w.header().set("Content-Range", content_range(range, *size));
  }
  w.header().set("Content-Length", std::to_string(send));
  w.write_header(status);
  if (head) return;
  copy_body(w, content, send, buffer);
}

}  // namespace tovali::http
