// Command entry: decoding, the inline metrics path and the dispatch table.
#include <iostream>

#include "app/app.h"

namespace tovali::app {

namespace {
constexpr std::int64_t kMiB = 1048576;
}

void App::Handle(std::string_view text) {
  auto decoded = decode_request(text);
  if (!decoded) {
    std::cerr << "UI command rejected: " << decoded.error().text() << std::endl;
    Emit(events::error("Could not process that action. Please try again"));
    return;
  }
  request r = std::move(*decoded);
  if (r.Action == "metrics" || r.Action == "seek-position") {
    metrics(r);
    return;
  }
  if (r.Action == "visible" || r.Action == "scene") {
    // Thumbnail priorities and scene searches belong to work that has not
    // started in this build; there is nothing to reorder or search yet.
    return;
  }
  if (closed_) return;
  go([this, r = std::move(r)] { handle(r); });
}

void App::metrics(const request& r) {
  bufferBits.store(static_cast<std::int64_t>(r.Buffered * 1000));
  const auto now = Clock::now();
  const std::int64_t fetched = Store_->Fetched();
  double rate = 0;
  {
    std::lock_guard lock(mu);
    playing.store(r.Playing ? true : preparing);
    if (lastTrafficTime) {
      const double elapsed = std::chrono::duration<double>(now - *lastTrafficTime).count();
      if (elapsed > 0) rate = static_cast<double>(fetched - lastTrafficBytes) / elapsed / kMiB;
    }
    lastTrafficTime = now;
    lastTrafficBytes = fetched;
  }
  Emit(events::transfer(rate, Store_->Active()));
}

void App::handle(const request& r) {
  const std::string& action = r.Action;
  if (action == "buffer-mode") {
    Store_->SetResilient(r.Enabled);
  } else if (action == "airplay-stop") {
    // Query 0 never names a presentation; with AirPlay not built yet no
    // other query can name one either.
  }
}

}  // namespace tovali::app
