// Starting a torrent video. The player would stall on a file whose first
// pieces the swarm has not delivered yet, so "play" waits until one short
// ffmpeg run has read the container's headers and first video frame through
// the loopback server; meanwhile the shell hears how the swarm is doing.
#include <iostream>
#include <thread>

#include "app/app.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPreparationLimit = 120s;
constexpr auto kProgressInterval = 1s;
constexpr std::size_t kProbeErrorShown = 1200;

// Copies the first video packet, undecoded, to nowhere; fails when nothing
// was copied. The quick attempt probes 256 KiB and 0.1 s of streams, which
// most files need; the full one leaves ffmpeg's defaults for the rest.
std::vector<std::string> ProbeArguments(const std::string& ffmpeg, const std::string& url, bool quick) {
  std::vector<std::string> args = {ffmpeg,        "-nostdin",    "-hide_banner", "-loglevel", "error",
                                   "-threads",    "1",           "-rw_timeout",  "120000000",  // µs per read
                                   "-abort_on",   "empty_output"};
  if (quick) args.insert(args.end(), {"-probesize", "262144", "-analyzeduration", "100000"});
  args.insert(args.end(), {"-i", url, "-map", "0:v:0", "-an", "-sn", "-dn", "-frames:v", "1", "-c", "copy",
                           "-f", "null", "-"});
  return args;
}

std::string BufferingText(const remote::TorrentStatus& status) {
  return "Preparing video · " + std::to_string(status.peers) + " connected peers · " +
         strings::Fixed(static_cast<double>(status.downloaded) / 1048576.0, 1) + " MiB received";
}

// The swarm's figures for the shell's status line.
Event WithCounts(Event event, const remote::TorrentStatus& status) {
  event["peers"] = status.peers;
  event["seeders"] = status.seeders;
  event["downloaded"] = status.downloaded;
  return event;
}

std::string PrepareErrorText(int peers, const Error& error) {
  return "Could not prepare torrent video (" + std::to_string(peers) + " connected peers): " + error.Text() +
         ". Select the video to retry.";
}

}  // namespace

Status App::ProbeStartup(const ContextPtr& scope, const stream::File& file) {
  stream::CaptureRun run = store_->CaptureStartup(scope, file);
  ScopeExit release(run.release);
  for (bool quick : {true, false}) {
    ProcessOptions options;
    options.args = ProbeArguments(ffmpeg_, run.url, quick);
    options.capture_stderr = true;
    ProcessRun outcome = RunProcess(scope, options);
    if (scope->Done()) return Fail(Error::Wrap("waiting for verified video data", scope->Err()));
    if (auto budget = run.capture->Err()) return Fail(*budget);
    if (outcome.status) return {};
    if (quick) continue;
    std::cerr << "Torrent startup probe: " << outcome.status.error().Text() << ": "
              << outcome.err.substr(0, kProbeErrorShown) << std::endl;
    return Fail(Error::Wrap("could not read the video headers", outcome.status.error()));
  }
  return {};
}

void App::PrepareTorrentPlayback(const std::shared_ptr<SeekSession>& session, remote::TorrentFs& source) {
  ScopeExit done([&session] { session->Tasks().Done(); });
  const stream::File& file = session->File();
  session->Emit({{"type", events::kPreparing}, {"name", file.entry.name}});

  auto [scope, end] = Context::WithTimeout(session->Ctx(), kPreparationLimit);
  std::jthread progress([&session, &source, scope = scope] {
    for (;;) {
      remote::TorrentStatus status = source.Status();
      session->Emit(WithCounts({{"type", events::kTorrentBuffering}, {"text", BufferingText(status)}}, status));
      if (scope->WaitFor(kProgressInterval)) return;
    }
  });
  Status probed = ProbeStartup(scope, file);
  end();
  remote::FsPtr folder;
  std::vector<remote::Entry> entries;
  std::uint64_t generation = 0;
  bool previews = false;
  // Joined before the outcome, so no progress event can follow it.
  progress.join();
  SavePositions();
  const double start = probed ? StartPosition(session, false) : 0;

  {
    MutexLock lock(mu_);
    if (seek_ != session || session->Ctx()->Done()) return;  // replaced: it says nothing more
    preparing_ = false;
    if (probed) {
      // Emitted under the lock, so no newer play can come between the check and the event.
      // Background work stays suspended until the player reports a healthy buffer.
      session->Emit(events::Play(session->Id(), store_->Url(file, false), file.entry.name, true, start));
    }
  }
  if (probed) {
    // The swarm's state goes on showing while the video plays, until the session ends.
    while (!session->Ctx()->WaitFor(kProgressInterval)) {
      session->Emit(WithCounts({{"type", events::kTorrentStatus}}, source.Status()));
    }
    return;
  }
  {
    MutexLock lock(mu_);
    if (seek_ != session || session->Ctx()->Done()) return;
    playing_.store(false);
    browse_suspended_ = false;
    folder = fs_;
    entries = entries_;
    generation = generation_;
    previews = previews_;
  }
  const int peers = source.Status().peers;
  session->Emit({{"type", events::kPrepareError}, {"text", PrepareErrorText(peers, probed.error())}});
  RestartBackgroundWork(folder, entries, generation, previews);
}

}  // namespace tovali::app
