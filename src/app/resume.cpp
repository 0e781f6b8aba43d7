// Resuming videos where they were left: the start position of each playback,
// and the player's reports kept in the positions file.
#include <algorithm>
#include <iostream>

#include "app/app.h"
#include "stream/fingerprint.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

// The fingerprint's blocks are the warm-up's; a source that cannot deliver
// them in this time starts the video from its beginning rather than hold it up.
constexpr auto kFingerprintLimit = 5s;

}  // namespace

namespace {

// Whether both fingerprinted ends are in the cache already.
bool EndsCached(stream::Store& store, const stream::File& file) {
  const std::int64_t size = file.Size();
  const std::int64_t tail = std::max<std::int64_t>(0, size - stream::kFingerprintSpan);
  for (std::int64_t index : {std::int64_t{0}, tail / stream::kBlockSize, (size - 1) / stream::kBlockSize}) {
    if (!store.HasCached(file, index)) return false;
  }
  return size > 0;
}

}  // namespace

double App::StartPosition(const std::shared_ptr<SeekSession>& session, bool wait_for_ends) {
  const stream::File& file = session->File();
  std::optional<SavedPosition> saved = positions_->Find(file.key, "");
  std::string fingerprint = saved ? saved->fingerprint : "";
  if (fingerprint.empty() && (wait_for_ends || EndsCached(*store_, file))) {
    auto [scope, end] = Context::WithTimeout(session->Ctx(), kFingerprintLimit);
    if (auto told = stream::ContentFingerprint(scope, *store_, file)) fingerprint = *told;
    end();
    if (!saved && !fingerprint.empty()) saved = positions_->Find("", fingerprint);
  }
  SavedPosition video = saved.value_or(SavedPosition{});
  video.key = file.key;
  video.fingerprint = fingerprint;
  positions_->Begin(session->Id(), video);
  return saved ? ResumeStart(*saved) : 0;
}

void App::TrackPosition(const Request& r, Clock::time_point now) {
  if (!positions_->Report(r.session, r.loaded, r.playing, r.position, r.duration, now)) return;
  if (closed_) return;
  RunInBackground([this] { SavePositions(); });
}

void App::SavePositions() {
  // Written again at the next report; a message each time would only repeat itself.
  if (Status saved = positions_->Save(); !saved) std::cerr << "tovali: " << saved.error().Text() << std::endl;
}

}  // namespace tovali::app
