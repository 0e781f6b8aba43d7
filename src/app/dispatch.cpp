// Command entry: decoding, the inline metrics path and the dispatch table.
#include <iostream>

#include "app/app.h"

namespace tovali::app {

void App::Handle(std::string_view text) {
  auto decoded = decode_request(text);
  if (!decoded) {
    const Error& why = decoded.error();
    std::cerr << "UI command rejected: " << why.text() << "; the command was dropped" << std::endl;
    Emit(events::error(why.as<NulInCommand>() ? why.text()
                                              : "Could not process that action. Please try again"));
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
  if (action == "ready") {
    profile();
  } else if (action == "connect") {
    connect(r.Config);
  } else if (action == "local") {
    local(r.Path);
  } else if (action == "torrent") {
    openTorrent(r.Path);
  } else if (action == "browse") {
    browse(r.Path);
  } else if (action == "play") {
    play(r.Path);
  } else if (action == "download") {
    download(r.Path, r.Destination);
  } else if (action == "move") {
    move(r.Path, r.Destination);
  } else if (action == "preload") {
    preload_switch(r.Enabled);
  } else if (action == "previews") {
    previews_switch(r.Enabled);
  } else if (action == "buffer-mode") {
    Store_->SetResilient(r.Enabled);
  } else if (action == "airplay-stop") {
    // Query 0 never names a presentation; with AirPlay not built yet no
    // other query can name one either.
  }
}

void App::preload_switch(bool enabled) {
  {
    std::lock_guard lock(mu);
    preload = enabled;
    if (preloadCancel) preloadCancel();
  }
  failure(profiles_->savePreload(enabled));
}

void App::previews_switch(bool enabled) {
  std::string current;
  {
    std::lock_guard lock(mu);
    previews = enabled;
    if (thumbCancel) thumbCancel();
    current = path;
  }
  if (enabled && !current.empty()) browse(current);
}

}  // namespace tovali::app
