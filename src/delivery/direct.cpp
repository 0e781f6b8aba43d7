/*
 * Decides from the container name and the tracks whether a file can be delivered as it is, and
 * builds the response that does so. MatroskaSupports rewrites a copy of the description as an MP4
 * and hands it to DirectSupports, so both answers rest on one set of track limits. Prepare checks
 * nothing itself, so the choice has to be made before it is called.
 */
#include "delivery/direct.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "stream/store.h"

namespace tovali::delivery {
namespace {

bool HasFormat(const std::string& names, std::string_view format) {
  // The names form one comma-separated list; commas around both sides make only whole names match.
  // "mov,mp4" becomes ",mov,mp4,", which holds ",mp4," but not ",mp,".
  std::string list = "," + names + ",";
  return list.find("," + std::string(format) + ",") != std::string::npos;
}

bool TrackPlays(const Track& t) {
  if (t.type == "audio") return t.codec == "aac" && t.channels <= 6;
  if (t.type == "video") {
    return t.codec == "h264" && t.pixel_format == "yuv420p" && t.width > 0 && t.width <= 4096 &&
           t.height > 0 && t.height <= 2304 && t.level <= 52;
  }
  if (t.type == "subtitle") return t.codec == "mov_text";
  return true;
}

}  // namespace

bool DirectSupports(const Info& info) {
  if (!HasFormat(info.format.name, "mov") && !HasFormat(info.format.name, "mp4")) return false;
  int videos = 0;
  for (const Track& t : info.tracks) {
    // Cover art is not played, whatever its codec.
    if (t.disposition.attached_picture != 0) continue;
    if (!TrackPlays(t)) return false;
    if (t.type == "video") ++videos;
  }
  return videos == 1;
}

bool MatroskaSupports(const Info& info) {
  static constexpr std::array<std::string_view, 6> kTextSubtitles = {"ass", "ssa", "text",
                                                                     "subrip", "webvtt", "mov_text"};
  if (!HasFormat(info.format.name, "matroska")) return false;
  // Text subtitles become WebVTT; the rest must already be what an MP4 may carry.
  Info as_mp4;
  as_mp4.format.name = "mp4";
  // A copy, because the codecs are overwritten below and the caller's Info must keep the real
  // ones.
  as_mp4.tracks = info.tracks;
  for (Track& t : as_mp4.tracks) {
    if (t.type != "subtitle") continue;
    if (std::find(kTextSubtitles.begin(), kTextSubtitles.end(), t.codec) == kTextSubtitles.end()) {
      return false;
    }
    t.codec = "mov_text";
  }
  return DirectSupports(as_mp4);
}

Result<Presentation> Direct::Prepare(const ContextPtr& ctx, const Source& source, const Info& info) {
  Presentation p;
  p.entry_path = "video.mp4";
  p.content_type = "video/mp4";
  p.mode = "direct";
  // The handler runs after Prepare has returned, so it holds its own store and file values instead
  // of a reference to `source`.
  p.handler = [store = source.store, file = source.file](http::ResponseWriter& w, const http::Request& r) {
    if (r.path != "/video.mp4") {
      http::WriteNotFound(w);
      return;
    }
    store->ServeFile(w, r, file, "video/mp4");
  };
  return p;
}

}  // namespace tovali::delivery
