// Command entry: decoding, the inline metrics path and the dispatch table.
#include <iostream>

#include "app/app.h"

namespace tovali::app {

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
