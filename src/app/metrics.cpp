// The inline metrics path: answered on the shell's thread, so it only reads
// counters and takes the main lock for a few fields.
#include "app/metrics.h"

#include "app/app.h"

namespace tovali::app {

double TransferRate(std::optional<Clock::time_point> previous_time, std::int64_t previous_bytes,
                     Clock::time_point now, std::int64_t bytes) {
  if (!previous_time) return 0;
  const double elapsed = std::chrono::duration<double>(now - *previous_time).count();
  if (elapsed <= 0) return 0;
  return static_cast<double>(bytes - previous_bytes) / elapsed / 1048576.0;
}

void App::Metrics(const Request& r, bool seek) {
  buffer_bits_.store(static_cast<std::int64_t>(r.buffered * 1000));
  const auto now = Clock::now();
  const std::int64_t fetched = store_->Fetched();
  double rate = 0;
  bool resume = false;
  remote::FsPtr source;
  std::vector<remote::Entry> entries;
  std::uint64_t generation = 0;
  bool previews = false;
  std::shared_ptr<SeekSession> session;
  {
    MutexLock lock(mu_);
    playing_.store(r.playing ? true : preparing_);
    rate = TransferRate(last_traffic_time_, last_traffic_bytes_, now, fetched);
    last_traffic_time_ = now;
    last_traffic_bytes_ = fetched;
    // A torrent video that prepared and now plays well gives the folder's
    // background work its share again.
    if (browse_suspended_ && !preparing_ && seek_ && seek_->Id() == r.session && r.loaded &&
        (r.buffered >= 10 || !r.playing)) {
      browse_suspended_ = false;
      resume = true;
      source = fs_;
      entries = entries_;
      generation = generation_;
      previews = previews_;
    }
    session = seek_;
  }
  PlaybackReported();
  TrackPosition(r, now);
  if (resume && !closed_) {
    RunInBackground([this, source, entries = std::move(entries), generation, previews] {
      RestartBackgroundWork(source, entries, generation, previews);
    });
  }
  if (session && r.loaded && r.session == session->Id()) {
    // A seek abandons the scene search that started before it.
    if (seek) session->CancelScene();
    session->Update(r.position, r.duration);
  }
  Event transfer = events::Transfer(rate, store_->Active());
  // Damaged block files the cache removed and fetched again; named once there are any.
  if (const std::int64_t damaged = store_->DiscardedBlocks(); damaged > 0) transfer["damaged_blocks"] = damaged;
  emit_(transfer);
}

}  // namespace tovali::app
