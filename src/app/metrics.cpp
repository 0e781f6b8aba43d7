// The inline metrics path: answered on the shell's thread, so it only reads
// counters and takes the main lock for a few fields.
#include "app/metrics.h"

#include "app/app.h"

namespace tovali::app {

double transfer_rate(std::optional<Clock::time_point> previous_time, std::int64_t previous_bytes,
                     Clock::time_point now, std::int64_t bytes) {
  if (!previous_time) return 0;
  const double elapsed = std::chrono::duration<double>(now - *previous_time).count();
  if (elapsed <= 0) return 0;
  return static_cast<double>(bytes - previous_bytes) / elapsed / 1048576.0;
}

void App::metrics(const request& r) {
  bufferBits.store(static_cast<std::int64_t>(r.Buffered * 1000));
  const auto now = Clock::now();
  const std::int64_t fetched = Store_->Fetched();
  double rate = 0;
  {
    std::lock_guard lock(mu);
    playing.store(r.Playing ? true : preparing);
    rate = transfer_rate(lastTrafficTime, lastTrafficBytes, now, fetched);
    lastTrafficTime = now;
    lastTrafficBytes = fetched;
  }
  Emit(events::transfer(rate, Store_->Active()));
}

}  // namespace tovali::app
