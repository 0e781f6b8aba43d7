#include "mpv_clock.h"

#include <mpv/client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovali::bench {
namespace {

// The shell's playback options (src/shell/player/player.cpp), minus its output.
const char* const kOptions[][2] = {
    {"vo", "null"},          {"ao", "null"},
    {"config", "no"},        {"terminal", "no"},
    {"ytdl", "no"},          {"keep-open", "yes"},
    {"cache", "yes"},        {"cache-secs", "30"},
    {"demuxer-max-bytes", "64MiB"}, {"demuxer-max-back-bytes", "16MiB"},
    {"network-timeout", "20"},
};

constexpr auto kLoadLimit = std::chrono::seconds(30);
constexpr auto kSeekLimit = std::chrono::seconds(30);

// Tags of the observed properties, to tell their change events apart.
constexpr std::uint64_t kPausedForCache = 1;
constexpr std::uint64_t kCacheState = 2;

// The "underrun" flag of a "demuxer-cache-state" map; false when absent.
bool Underrun(const mpv_node& state) {
  if (state.format != MPV_FORMAT_NODE_MAP) return false;
  const mpv_node_list* map = state.u.list;
  for (int i = 0; i < map->num; ++i) {
    if (std::strcmp(map->keys[i], "underrun") == 0 && map->values[i].format == MPV_FORMAT_FLAG) {
      return map->values[i].u.flag != 0;
    }
  }
  return false;
}

}  // namespace

double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

MpvClock::MpvClock() {
  handle_ = mpv_create();
  if (!handle_) return;
  for (const auto& option : kOptions) mpv_set_option_string(handle_, option[0], option[1]);
  if (mpv_initialize(handle_) < 0) {
    mpv_terminate_destroy(handle_);
    handle_ = nullptr;
    return;
  }
  mpv_request_log_messages(handle_, "warn");
}

MpvClock::~MpvClock() {
  if (handle_) mpv_terminate_destroy(handle_);
}

void MpvClock::Set(const char* option, const std::string& value) {
  if (handle_) mpv_set_property_string(handle_, option, value.c_str());
}

std::optional<double> MpvClock::Load(const std::string& url, Clock::time_point since) {
  if (!handle_) return std::nullopt;
  const char* command[] = {"loadfile", url.c_str(), nullptr};
  mpv_command_async(handle_, 0, command);
  return UntilRestart(since, kLoadLimit);
}

std::optional<double> MpvClock::SeekPercent(double percent) {
  if (!handle_) return std::nullopt;
  const auto since = Clock::now();
  const std::string target = std::to_string(percent);
  const char* command[] = {"seek", target.c_str(), "absolute-percent+exact", nullptr};
  mpv_command_async(handle_, 0, command);
  return UntilRestart(since, kSeekLimit);
}

void MpvClock::Play(double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (handle_ && Clock::now() < end) {
    double left = std::chrono::duration<double>(end - Clock::now()).count();
    Note(*mpv_wait_event(handle_, std::max(0.0, left)));
  }
}

void MpvClock::WatchCache() {
  if (!handle_) return;
  // Each observation reports its current value first; a pause already
  // running then counts, as it came after the first frame.
  mpv_observe_property(handle_, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
  mpv_observe_property(handle_, kCacheState, "demuxer-cache-state", MPV_FORMAT_NODE);
}

CacheStalls MpvClock::Stalls() const {
  CacheStalls stalls = stalls_;
  if (paused_for_cache_) stalls.paused_seconds += std::chrono::duration<double>(Clock::now() - paused_since_).count();
  return stalls;
}

void MpvClock::Note(const mpv_event& event) {
  if (event.event_id == MPV_EVENT_LOG_MESSAGE) {
    const auto* message = static_cast<const mpv_event_log_message*>(event.data);
    problem_ = std::string(message->prefix) + ": " + message->text;
    return;
  }
  if (event.event_id != MPV_EVENT_PROPERTY_CHANGE) return;
  const auto* change = static_cast<const mpv_event_property*>(event.data);
  if (event.reply_userdata == kPausedForCache && change->format == MPV_FORMAT_FLAG) {
    const bool paused = *static_cast<const int*>(change->data) != 0;
    if (paused && !paused_for_cache_) {
      ++stalls_.pauses;
      paused_since_ = Clock::now();
    } else if (!paused && paused_for_cache_) {
      stalls_.paused_seconds += std::chrono::duration<double>(Clock::now() - paused_since_).count();
    }
    paused_for_cache_ = paused;
  } else if (event.reply_userdata == kCacheState && change->format == MPV_FORMAT_NODE) {
    const bool underrun = Underrun(*static_cast<const mpv_node*>(change->data));
    if (underrun && !underrun_) ++stalls_.underruns;
    underrun_ = underrun;
  }
}

std::optional<double> MpvClock::Number(const char* property) const {
  double value = 0;
  if (!handle_ || mpv_get_property(handle_, property, MPV_FORMAT_DOUBLE, &value) < 0) return std::nullopt;
  return value;
}

std::optional<double> MpvClock::UntilRestart(Clock::time_point since, std::chrono::seconds limit) {
  const auto end = since + limit;
  while (Clock::now() < end) {
    double left = std::chrono::duration<double>(end - Clock::now()).count();
    mpv_event* event = mpv_wait_event(handle_, std::max(0.0, left));
    Note(*event);
    switch (event->event_id) {
      case MPV_EVENT_PLAYBACK_RESTART:
        return std::chrono::duration<double>(Clock::now() - since).count();
      case MPV_EVENT_END_FILE: {
        auto* ended = static_cast<mpv_event_end_file*>(event->data);
        if (ended->reason == MPV_END_FILE_REASON_ERROR) {
          problem_ = mpv_error_string(ended->error);
          return std::nullopt;
        }
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tovali::bench
