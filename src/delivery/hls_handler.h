// The HTTP side of an HLS presentation: playlists, per-segment subtitle
// documents, segment files and still frames, all computed per request from a
// snapshot of the segments published so far, so the playlists grow while
// ffmpeg works and end with the end tag once it is done.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http_server.h"
#include "delivery/hls_index.h"
#include "delivery/media.h"

namespace tovali::delivery {

class Remux;

// What a preparation has published, and the error that stopped it.
struct HlsSnapshot {
  HlsIndex index;
  std::optional<Error> err;
};

// One preparation as the handler sees it.
struct HlsServing {
  // The ffmpeg executable and the media slots for still frames; without it
  // no frame is served. Not owned; outlives every presentation.
  Remux* cache = nullptr;
  std::string dir;  // the preparation's folder
  Info info;
  double duration = 0;  // seconds
  std::function<HlsSnapshot()> snapshot;
};

// Answers paths relative to the presentation's root ("/master.m3u8").
http::Handler HlsHandler(std::shared_ptr<const HlsServing> serving);

}  // namespace tovali::delivery
