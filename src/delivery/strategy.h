// How a video reaches an AirPlay receiver: a strategy turns an inspected
// file into a presentation that the LAN server publishes, and the pipeline
// asks the strategies in order of preference.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "delivery/media.h"
#include "stream/file.h"

namespace tovali::stream {
class Store;
}

namespace tovali::delivery {

// What a strategy is given for one file.
struct Source {
  stream::Store* store = nullptr;
  stream::File file;
  // Takes one progress text; may be empty.
  std::function<void(const std::string&)> progress;
  // How far ahead of the playback position a presentation still being
  // produced must be before it is announced.
  double buffer_seconds = 0;
  // The local player's position in seconds; may be empty.
  std::function<double()> position;
  // Reports an error that happens after the presentation was handed out;
  // may be empty.
  std::function<void(const Error&)> failed;
};

// What a strategy produces.
struct Presentation {
  std::string entry_path;    // relative, "video.mp4" or "master.m3u8"
  std::string content_type;
  std::string mode;          // "direct", "remux" or "hls-remux"
  int default_subtitle = -1;  // among the subtitle tracks only
  double duration = 0;       // seconds; 0 when not stated
  bool progressive = false;  // still being produced while it plays
  // Sees paths relative to the presentation's root, each beginning with "/".
  http::Handler handler;
  // Releases what the presentation holds; may be empty.
  std::function<void()> close;
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  [[nodiscard]] virtual Result<Presentation> Prepare(const ContextPtr& ctx, const Source& source,
                                                     const Info& info) = 0;
  virtual bool Supports(const Info& info) const = 0;
};

// The sentence for a video no strategy can deliver.
inline constexpr const char* kNoStrategyMessage =
    "AirPlay currently supports 8-bit H.264 video with AAC audio in MP4/MOV, and can prepare "
    "compatible MKV files. This video's codecs require a conversion that is not supported yet. "
    "Local playback is still available";

struct Pipeline {
  std::function<Result<Info>(const ContextPtr&, const Source&)> inspect;
  std::vector<std::shared_ptr<Strategy>> strategies;

  // Inspects the file and lets the first strategy that supports it prepare
  // it; that strategy's result is final, even when it fails, because the
  // later ones are only worse ways to deliver the same video.
  [[nodiscard]] Result<Presentation> Prepare(const ContextPtr& ctx, const Source& source) const;
};

}  // namespace tovali::delivery
