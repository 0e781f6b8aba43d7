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

void App::Metrics(const Request& r) {
  buffer_bits_.store(static_cast<std::int64_t>(r.buffered * 1000));
  const auto now = Clock::now();
  const std::int64_t fetched = store_->Fetched();
  double rate = 0;
  {
    MutexLock lock(mu_);
    playing_.store(r.playing ? true : preparing_);
    rate = TransferRate(last_traffic_time_, last_traffic_bytes_, now, fetched);
    last_traffic_time_ = now;
    last_traffic_bytes_ = fetched;
  }
  emit_(events::Transfer(rate, store_->Active()));
}

}  // namespace tovali::app
