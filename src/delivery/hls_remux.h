// Repackaging for AirPlay: a Matroska file whose video and audio a receiver
// decodes is turned, without re-encoding, into an HLS presentation that the
// receiver plays while ffmpeg still works. A preparation that finished
// completely stays in the cache and is served again without ffmpeg.
#pragma once

#include "delivery/media.h"
#include "delivery/remux_cache.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

class HlsRemux final : public Strategy {
 public:
  // The cache outlives the strategy and every presentation it prepares.
  explicit HlsRemux(Remux& cache) : cache_(cache) {}

  // One preparation at a time in the whole program: waits for the cache's
  // gate, serves a prepared MP4 copy or a finished preparation when there is
  // one, else starts ffmpeg and returns once enough is buffered ahead of the
  // local player. The presentation's close stops ffmpeg and keeps the
  // folder only when it is complete.
  [[nodiscard]] Result<Presentation> Prepare(const ContextPtr& ctx, const Source& source,
                                             const Info& info) override;
  bool Supports(const Info& info) const override { return cache_.Supports(info); }

  Remux& Cache() const { return cache_; }

 private:
  Remux& cache_;
};

}  // namespace tovali::delivery
