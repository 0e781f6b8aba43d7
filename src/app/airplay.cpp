// The core's side of AirPlay: building the delivery manager, the gated
// compatibility probe, and the "airplay-prepare" and "airplay-stop" commands.
#include "app/airplay.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "base/paths.h"
#include "base/scope_exit.h"
#include "delivery/direct.h"
#include "delivery/hls_remux.h"
#include "delivery/media.h"

namespace tovali::app {
namespace {

// How long the compatibility probe may take, waiting for data included.
constexpr auto kAirPlayProbeLimit = std::chrono::seconds(25);

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string FfprobeFor(const std::string& ffmpeg) {
  std::string beside = paths::Join({paths::Dir(ffmpeg), "ffprobe"});
  if (Executable(beside)) return beside;
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::string candidate = paths::Join({folder, "ffprobe"});
    if (Executable(candidate)) return candidate;
  }
  return beside;
}

AirPlay MakeAirPlay(const std::string& ffmpeg, const std::string& cache_root, SlotQueue* media_slots,
                   std::function<Result<delivery::Info>(const ContextPtr&, const delivery::Source&)> inspect) {
  AirPlay airplay;
  delivery::RemuxSettings settings;
  settings.binary = ffmpeg;
  settings.probe_binary = FfprobeFor(ffmpeg);
  settings.dir = paths::Join({cache_root, "airplay"});
  settings.slots = media_slots;
  airplay.cache = std::make_unique<delivery::Remux>(std::move(settings));
  delivery::Pipeline pipeline;
  pipeline.inspect = std::move(inspect);
  pipeline.strategies = {std::make_shared<delivery::Direct>(),
                         std::make_shared<delivery::HlsRemux>(*airplay.cache)};
  airplay.manager = std::make_unique<delivery::LanManager>(std::move(pipeline));
  return airplay;
}

Result<delivery::Info> App::InspectForAirPlay(const ContextPtr& scope, const delivery::Source& source) {
  if (auto waited = media_slots_.Acquire(scope); !waited) return Fail(waited.error());
  SlotQueue::Guard slot(&media_slots_);
  auto [probe, end] = Context::WithTimeout(scope, kAirPlayProbeLimit);
  ScopeExit ended(end);
  stream::CaptureRun run = store_->CaptureStartup(probe, source.file);
  ScopeExit release(run.release);
  Result<delivery::Info> info = delivery::InspectMedia(probe, airplay_cache_->Settings().probe_binary, run.url);
  if (probe->Done()) return Fail(probe->Err());
  if (run.capture->Err()) {
    return Fail(Error("AirPlay compatibility checking exceeded its read budget; local playback is still available"));
  }
  if (!info) {
    return Fail(Error("Could not check this video's AirPlay compatibility. Check the connection and try again"));
  }
  return info;
}

void App::PrepareAirPlay(const Request& r) {
  if (r.query == 0) return;
  std::shared_ptr<SeekSession> session;
  {
    MutexLock lock(mu_);
    if (!seek_ || seek_->Id() != r.session || preparing_) return;
    session = seek_;
  }
  const std::uint64_t query = r.query;
  auto tagged = [&session, query](Event event) {
    event["query"] = query;
    session->Emit(std::move(event));
  };
  delivery::Source source;
  source.store = store_.get();
  source.file = session->File();
  source.buffer_seconds = r.enabled ? kAirPlayUnstableBufferSeconds : kAirPlayBufferSeconds;
  // The callbacks run in the delivery's own tasks; they hold the session, not the app's state.
  source.progress = [session, query](const std::string& text) {
    session->Emit({{"type", events::kAirPlayProgress}, {"query", query}, {"text", text}});
  };
  source.position = [session] { return session->Position(); };
  source.failed = [session, query, manager = airplay_.get()](const Error& error) {
    session->Emit({{"type", events::kAirPlayError}, {"query", query}, {"text", error.Text()}});
    manager->Stop(query);
  };
  Result<delivery::LanSessionInfo> started = airplay_->Start(session->Ctx(), query, source);
  if (!started) {
    if (!started.error().IsCanceled()) tagged({{"type", events::kAirPlayError}, {"text", started.error().Text()}});
    return;
  }
  tagged({{"type", events::kAirPlayReady},
          {"url", started->url},
          {"content_type", started->content_type},
          {"mode", started->mode},
          {"default_subtitle", started->default_subtitle},
          {"duration", started->duration},
          {"progressive", started->progressive}});
}

void App::StopAirPlay(std::uint64_t query) {
  if (query != 0) airplay_->Stop(query);
}

}  // namespace tovali::app
