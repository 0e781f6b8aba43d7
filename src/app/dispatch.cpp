// Command entry: decoding and the table of commands.
#include <iostream>

#include "app/app.h"

namespace tovali::app {

// Every command the shell can send, by its "action"; docs/protocol.md
// describes each one. The frequent playback commands are answered on the
// shell's thread, so they only read counters and take the main lock for a few
// fields; the rest run in tasks of their own.
std::span<const App::Command> App::Commands() {
  static constexpr Command kCommands[] = {
      {"metrics", RunsOn::kShellThread, [](App& app, const Request& r) { app.Metrics(r, false); }},
      {"seek-position", RunsOn::kShellThread, [](App& app, const Request& r) { app.Metrics(r, true); }},
      {"visible", RunsOn::kShellThread, [](App& app, const Request& r) { app.Visible(r.paths); }},
      {"scene", RunsOn::kShellThread, [](App& app, const Request& r) { app.Scene(r); }},
      {"ready", RunsOn::kOwnTask, [](App& app, const Request&) { app.Profile(); }},
      {"connect", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Connect(r.config); }},
      {"local", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Local(r.path); }},
      {"torrent", RunsOn::kOwnTask, [](App& app, const Request& r) { app.OpenTorrent(r.path); }},
      {"browse", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Browse(r.path); }},
      {"play", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Play(r.path); }},
      {"play-next", RunsOn::kOwnTask, [](App& app, const Request& r) { app.PlayNext(r.direction); }},
      {"download", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Download(r.path, r.destination); }},
      {"move", RunsOn::kOwnTask, [](App& app, const Request& r) { app.Move(r.path, r.destination); }},
      {"preload", RunsOn::kOwnTask, [](App& app, const Request& r) { app.PreloadSwitch(r.enabled); }},
      {"previews", RunsOn::kOwnTask, [](App& app, const Request& r) { app.PreviewsSwitch(r.enabled); }},
      {"buffer-mode", RunsOn::kOwnTask, [](App& app, const Request& r) { app.store_->SetResilient(r.enabled); }},
      {"airplay-prepare", RunsOn::kOwnTask, [](App& app, const Request& r) { app.PrepareAirPlay(r); }},
      {"airplay-stop", RunsOn::kOwnTask, [](App& app, const Request& r) { app.StopAirPlay(r.query); }},
  };
  return kCommands;
}

std::vector<std::string_view> App::Actions() {
  std::vector<std::string_view> names;
  for (const Command& command : Commands()) names.push_back(command.action);
  return names;
}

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
  const Command* command = nullptr;
  for (const Command& known : Commands()) {
    if (known.action == r.action) command = &known;
  }
  // A command this core does not know changes nothing.
  if (!command) return;
  if (command->runs_on == RunsOn::kShellThread) {
    command->run(*this, r);
    return;
  }
  if (closed_) return;
  RunInBackground([this, run = command->run, r = std::move(r)] { run(*this, r); });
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
