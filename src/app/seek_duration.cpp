// The length seek aids work with. A player takes a file's length from its
// header, and a header can claim anything: days for a clip, or nothing for a
// damaged file. So the session asks ffprobe what the file's tracks and bytes
// allow, and uses the player's figure only when the file tells nothing.
#include "app/seek_debug.h"
#include "app/seek_session.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "delivery/media.h"
#include "stream/store.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

// The player opens the file first, and the probe then finds its opening
// cached. A file elsewhere waits for the player longer: its first bytes are
// slow, and a torrent's are still being prepared.
constexpr auto kHeadStart = 2s;
constexpr auto kRemoteHeadStart = 30s;
constexpr auto kSlotWait = 30s;   // for one of the core's media slots
constexpr auto kProbeLimit = 20s;  // for ffprobe itself, waiting for data included

}  // namespace

void SeekSession::ProbeWorker() {
  {
    auto [head_start, end] = Context::WithTimeout(ctx_, stream::OnDisk(file_) ? kHeadStart : kRemoteHeadStart);
    (void)heard_.Wait(head_start);
    end();
  }
  if (ctx_->Done()) return;
  auto measured = ProbeDuration(ctx_);
  if (ctx_->Done()) return;
  if (measured) {
    SeekDebug("Seek length of " + file_.entry.name + ": " + strings::Fixed(*measured, 3) + " s");
  } else {
    SeekDebug("Seek length of " + file_.entry.name + ": not read (" + measured.error().Text() + ")");
  }
  {
    MutexLock lock(mu_);
    measured_ = measured.value_or(0);
    unreadable_ = !measured && !measured.error().IsContextError();
    probe_ended_ = true;
    Settle();
  }
  probed_.Fire();
}

Result<double> SeekSession::ProbeDuration(const ContextPtr& scope) {
  if (file_.Size() == 0) return Fail(Error("the file is empty"));
  {
    auto [waiting, end] = Context::WithTimeout(scope, kSlotWait);
    ScopeExit ended(end);
    if (auto taken = host_.media_slots->Acquire(waiting); !taken) return Fail(taken.error());
  }
  SlotQueue::Guard slot(host_.media_slots);
  auto [limited, end] = Context::WithTimeout(scope, kProbeLimit);
  ScopeExit ended(end);
  stream::CaptureRun capture = host_.store->Capture(limited, file_);
  ScopeExit release(capture.release);
  auto info = delivery::InspectMedia(limited, host_.ffprobe, capture.url);
  if (!info) return Fail(info.error());
  const delivery::DurationEvidence& length = info->length;
  SeekDebug("Seek length of " + file_.entry.name + ": the header claims " + strings::Fixed(length.claimed, 3) +
            " s, the tracks " + strings::Fixed(length.tracks, 3) + " s, the byte rate suggests " +
            strings::Fixed(length.estimated, 3) + " s");
  const double seconds = delivery::PlausibleDuration(length);
  if (seconds <= 0) return Fail(Error("no usable length"));
  return seconds;
}

}  // namespace tovali::app
