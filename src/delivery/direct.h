// The file as it is: what an AirPlay receiver plays without any help, and
// the Matroska files whose tracks it could play after a change of container.
#pragma once

#include "delivery/media.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

// An MP4 or MOV with exactly one H.264 8-bit 4:2:0 video track within the
// receivers' limits, AAC audio of up to six channels and mov_text subtitles.
bool DirectSupports(const Info& info);

// A Matroska file with text subtitles whose video and audio would pass
// DirectSupports in an MP4 container.
bool MatroskaSupports(const Info& info);

// Serves the file unchanged through the stream cache as /video.mp4.
class Direct final : public Strategy {
 public:
  [[nodiscard]] Result<Presentation> Prepare(const ContextPtr& ctx, const Source& source,
                                             const Info& info) override;
  bool Supports(const Info& info) const override { return DirectSupports(info); }
};

}  // namespace tovali::delivery
