#include "mpv_clock.h"

#include <mpv/client.h>

#include <algorithm>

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
    mpv_wait_event(handle_, std::max(0.0, left));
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
      case MPV_EVENT_LOG_MESSAGE: {
        auto* message = static_cast<mpv_event_log_message*>(event->data);
        problem_ = std::string(message->prefix) + ": " + message->text;
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tovali::bench
