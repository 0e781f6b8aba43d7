/*
 * Turns a request path into a playlist, a subtitle document, a segment file or a still frame.
 * Serve takes one snapshot per request and answers from it alone, so the playlist, the range
 * checks and the segment times within a response agree even while more segments are being
 * published. Names are parsed strictly and then checked against the snapshot; whatever matches
 * nothing ends in a 404. Generated texts and files on disk both go out through http::ServeContent,
 * which reads them through the Content interface.
 */
#include "delivery/hls_handler.h"

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/http_content.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/state_file_content.h"
#include "base/text.h"
#include "delivery/hls_args.h"
#include "delivery/hls_frames.h"
#include "delivery/hls_playlists.h"

namespace tovali::delivery {
namespace {

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";
// A subtitle track's WebVTT file is read whole for every segment document.
constexpr std::size_t kCaptionLimit = 8388608;

// A text made for one response.
class TextContent final : public http::Content {
 public:
  explicit TextContent(std::string text) : text_(std::move(text)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    // Seek accepts positions past the end, so this must also catch those; otherwise the
    // subtraction below would wrap around.
    if (pos_ >= text_.size()) return Fail(errors::Eof());
    std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<std::int64_t> Seek(std::int64_t offset, http::SeekOrigin origin) override {
    std::int64_t size = static_cast<std::int64_t>(text_.size());
    std::int64_t base = origin == http::SeekOrigin::kStart     ? 0
                         : origin == http::SeekOrigin::kCurrent ? static_cast<std::int64_t>(pos_)
                                                                : size;
    // Checked before the cast to an unsigned type, where a negative position would become a huge
    // one. pos_ stays as it was on failure.
    if (base + offset < 0) return Fail("seek: negative position");
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

void ServeText(http::ResponseWriter& w, const http::Request& r, std::string text, const char* type) {
  w.Headers().Set("Content-Type", type);
  TextContent content(std::move(text));
  http::ServeContent(w, r, 0, content);
}

void ServeSegment(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  // Only a regular file of ours is served: a link planted under a segment's
  // name would hand out a file from elsewhere on this computer.
  auto file = files::OpenStateFile(path, kSegmentLimit);
  if (!file) {
    http::WriteNotFound(w);
    return;
  }
  // ffmpeg writes each segment under a temporary name and renames it, so a
  // published segment never changes size while it is read.
  http::StateFileContent content(std::make_shared<const files::StateFile>(std::move(*file)), path);
  w.Headers().Set("Content-Type", "video/mp2t");
  http::ServeContent(w, r, 0, content);
}

// The number written exactly as "%d" writes it (no sign, no leading zeros,
// no blanks), so every resource has exactly one name.
std::optional<std::int64_t> Decimal(std::string_view text) {
  auto n = strings::ParseDigits(text);
  // "7" passes, while "007" is refused because writing 7 again gives another text. The INT32_MAX
  // bound lets callers narrow the result to int without loss.
  if (!n || *n > static_cast<std::uint64_t>(INT32_MAX) || std::to_string(*n) != text) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// "sub-<j>.m3u8" and "sub-<j>/<k, six digits>.vtt" parsed back: the number
// only counts when writing it again gives the same name.
std::optional<int> SubtitlePlaylist(std::string_view name) {
  if (!name.starts_with("sub-") || !name.ends_with(".m3u8")) return std::nullopt;
  // Drops the 4 characters of "sub-" and the 5 of ".m3u8". The two cannot overlap, so the length
  // never goes below zero; "sub-.m3u8" leaves an empty text.
  auto j = Decimal(name.substr(4, name.size() - 4 - 5));
  if (!j) return std::nullopt;
  return static_cast<int>(*j);
}

struct SubtitleSegment {
  int subtitle = 0;
  std::size_t segment = 0;
};

std::optional<SubtitleSegment> SubtitleDocument(std::string_view name) {
  if (!name.starts_with("sub-") || !name.ends_with(".vtt")) return std::nullopt;
  std::string_view middle = name.substr(4, name.size() - 4 - 4);
  std::size_t slash = middle.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto j = Decimal(middle.substr(0, slash));
  std::string_view digits = middle.substr(slash + 1);
  auto k = strings::ParseDigits(digits);
  if (!j || !k || *k > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  char written[32];
  // Six digits is a minimum width, not a maximum: 12 must be written "000012", while 1000000 keeps
  // its seven digits. The buffer has ample room for either.
  std::snprintf(written, sizeof written, "%06llu", static_cast<unsigned long long>(*k));
  if (digits != written) return std::nullopt;
  return SubtitleSegment{static_cast<int>(*j), static_cast<std::size_t>(*k)};
}

void ServeSubtitleDocument(http::ResponseWriter& w, const http::Request& r, const HlsServing& serving,
                           const HlsIndex& index, SubtitleSegment at) {
  auto caption = ReadHlsFile(CaptionPath(serving.dir, at.subtitle), kCaptionLimit);
  // The track exists, since Serve has checked its number, so an unreadable or oversized caption
  // file is reported as unavailable instead of not found.
  if (!caption) {
    http::WriteError(w, "Subtitles unavailable", 503);
    return;
  }
  double start = 0;
  // A segment starts where the durations before it end. With segments of 6, 6 and 5 seconds,
  // segment 2 covers 12 to 17 seconds on the timeline the cues also use.
  for (std::size_t k = 0; k < at.segment; ++k) start += index.segments[k].seconds;
  double end = start + index.segments[at.segment].seconds;
  ServeText(w, r, SegmentVtt(*caption, index.complete, start, end), "text/vtt; charset=utf-8");
}

void Serve(http::ResponseWriter& w, const http::Request& r, const HlsServing& serving) {
  std::string_view name = r.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  HlsSnapshot snap = serving.snapshot();
  // An error stops every kind of answer, including segments that were already published.
  if (snap.err) {
    http::WriteError(w, "Preparation stopped", 503);
    return;
  }
  const HlsIndex& index = snap.index;
  const int subtitles = static_cast<int>(SubtitleTracks(serving.info).size());

  if (name.starts_with("frame-") && name.ends_with(".jpg")) {
    // The name carries whole milliseconds: "frame-12500.jpg" asks for 12.5 seconds. The duration
    // itself is already out of range, as frames lie before it.
    auto ms = Decimal(name.substr(6, name.size() - 6 - 4));
    double seconds = ms ? static_cast<double>(*ms) / 1000 : 0;
    if (!ms || seconds >= serving.duration) {
      http::WriteNotFound(w);
      return;
    }
    ServeFrame(w, r, serving, index, seconds);
    return;
  }
  if (name == "master.m3u8") {
    ServeText(w, r, MasterPlaylist(serving.info), kPlaylistType);
    return;
  }
  if (name == "video.m3u8") {
    ServeText(w, r, MediaPlaylist(index, -1), kPlaylistType);
    return;
  }
  if (auto j = SubtitlePlaylist(name); j && *j < subtitles) {
    ServeText(w, r, MediaPlaylist(index, *j), kPlaylistType);
    return;
  }
  // These bounds are what allows ServeSubtitleDocument to index the segments without checking
  // again.
  if (auto at = SubtitleDocument(name); at && at->subtitle < subtitles && at->segment < index.segments.size()) {
    ServeSubtitleDocument(w, r, serving, index, *at);
    return;
  }
  // The path on disk is built from the published name, never from the request's text, so a request
  // can only reach files listed in the snapshot.
  for (const HlsSegment& s : index.segments) {
    if (s.name == name) {
      ServeSegment(w, r, paths::Join({serving.dir, s.name}));
      return;
    }
  }
  http::WriteNotFound(w);
}

}  // namespace

http::Handler HlsHandler(std::shared_ptr<const HlsServing> serving) {
  // The handler shares ownership of `serving`, so the reference given to Serve stays valid for as
  // long as the handler exists.
  return [serving = std::move(serving)](http::ResponseWriter& w, const http::Request& r) {
    Serve(w, r, *serving);
  };
}

}  // namespace tovali::delivery
