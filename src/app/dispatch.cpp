// Command entry: decoding, the inline metrics path and the dispatch table.
#include <iostream>

#include "app/app.h"

namespace tovali::app {

void App::Handle(std::string_view text) {
  auto decoded = DecodeRequest(text);
  if (!decoded) {
    const Error& why = decoded.error();
    std::cerr << "UI command rejected: " << why.Text() << "; the command was dropped" << std::endl;
    emit_(events::Error(why.As<NulInCommand>() ? why.Text()
                                              : "Could not process that action. Please try again"));
    return;
  }
  Request r = std::move(*decoded);
  if (r.action == "metrics" || r.action == "seek-position") {
    Metrics(r);
    return;
  }
  if (r.action == "visible") {
    Visible(r.paths);
    return;
  }
  if (r.action == "scene") {
    Scene(r);
    return;
  }
  if (closed_) return;
  RunInBackground([this, r = std::move(r)] { Handle(r); });
}

void App::Handle(const Request& r) {
  const std::string& action = r.action;
  if (action == "ready") {
    Profile();
  } else if (action == "connect") {
    Connect(r.config);
  } else if (action == "local") {
    Local(r.path);
  } else if (action == "torrent") {
    OpenTorrent(r.path);
  } else if (action == "browse") {
    Browse(r.path);
  } else if (action == "play") {
    Play(r.path);
  } else if (action == "download") {
    Download(r.path, r.destination);
  } else if (action == "move") {
    Move(r.path, r.destination);
  } else if (action == "preload") {
    PreloadSwitch(r.enabled);
  } else if (action == "previews") {
    PreviewsSwitch(r.enabled);
  } else if (action == "buffer-mode") {
    store_->SetResilient(r.enabled);
  } else if (action == "airplay-prepare") {
    PrepareAirPlay(r);
  } else if (action == "airplay-stop") {
    StopAirPlay(r.query);
  }
}

void App::Scene(const Request& r) {
  std::shared_ptr<SeekSession> session;
  {
    MutexLock lock(mu_);
    session = seek_;
  }
  if (session && session->Id() == r.session) session->RequestScene(r.direction, r.query, r.position);
}

void App::PreloadSwitch(bool enabled) {
  {
    MutexLock lock(mu_);
    preload_ = enabled;
    if (preload_cancel_) preload_cancel_();
  }
  Failure(profiles_->SavePreload(enabled));
}

void App::PreviewsSwitch(bool enabled) {
  std::string current;
  {
    MutexLock lock(mu_);
    previews_ = enabled;
    if (thumb_cancel_) thumb_cancel_();
    current = path_;
  }
  if (enabled && !current.empty()) Browse(current);
}

}  // namespace tovali::app
