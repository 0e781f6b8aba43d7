// The player: libmpv's creation and options, its events, the playback bar,
// the twice-a-second metrics and seeking.
#include <mpv/client.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <cstdio>

#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/pump.h"
#include "shell/style.h"
#include "shell/video.h"

namespace {

enum Observed : uint64_t { TimePos = 1, Duration, Pause, CacheDuration, HwdecCurrent, EofReached };

// libmpv calls this on its own threads; it only queues a drain on the GUI thread.
void wakeup(void* context) {
  auto* controller = static_cast<TovaliController*>(context);
  QMetaObject::invokeMethod(controller, [controller] { controller->drainEvents(); }, Qt::QueuedConnection);
}

}  // namespace

void TovaliController::createPlayer() {
  mpv = mpv_create();
  if (!mpv) {
    error("Could not create the playback engine");
    return;
  }
  const char* options[][2] = {
      {"vo", "libmpv"},           {"hwdec", "auto"},
      {"config", "no"},           {"terminal", "no"},
      {"input-default-bindings", "no"}, {"osc", "no"},
      {"ytdl", "no"},             {"keep-open", "yes"},
      {"cache", "yes"},           {"cache-secs", "30"},
      {"demuxer-max-bytes", "64MiB"}, {"demuxer-max-back-bytes", "16MiB"},
      {"network-timeout", "20"},  {"screenshot-format", "png"},
      {"screenshot-png-compression", "2"}, {"screenshot-sw", "yes"},
  };
  for (auto& option : options) mpv_set_option_string(mpv, option[0], option[1]);
  if (int result = mpv_initialize(mpv); result < 0) {
    error(QString("Playback initialization: %1").arg(mpv_error_string(result)));
    mpv = nullptr;
    return;
  }
  mpv_request_log_messages(mpv, "warn");
  video->setPlayer(mpv);
  mpv_observe_property(mpv, TimePos, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv, Duration, "duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv, Pause, "pause", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv, CacheDuration, "demuxer-cache-duration", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv, HwdecCurrent, "hwdec-current", MPV_FORMAT_STRING);
  mpv_observe_property(mpv, EofReached, "eof-reached", MPV_FORMAT_FLAG);
  mpv_set_wakeup_callback(mpv, wakeup, this);
}

void TovaliController::command(const QStringList& args) {
  if (!mpv) return;
  QList<QByteArray> texts;
  for (const QString& arg : args) texts.append(arg.toUtf8());
  std::vector<const char*> list;
  for (const QByteArray& text : texts) list.push_back(text.constData());
  list.push_back(nullptr);
  if (int result = mpv_command_async(mpv, 0, list.data()); result < 0) error(mpv_error_string(result));
}

void TovaliController::setOption(const QString& name, const QString& value) {
  // While AirPlay plays, "pause" goes to the AirPlay output instead.
  command({"set", name, value});
}

void TovaliController::drainEvents() {
  if (!mpv) return;
  for (;;) {
    mpv_event* event = mpv_wait_event(mpv, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    if (event->event_id == MPV_EVENT_LOG_MESSAGE) {
      auto* message = static_cast<mpv_event_log_message*>(event->data);
      std::fprintf(stderr, "mpv [%s]: %s", message->prefix, message->text);
      continue;
    }
    if (airplayInUse()) continue;
    switch (event->event_id) {
      case MPV_EVENT_FILE_LOADED:
        loaded = true;
        loadingVideo = false;
        ended = false;
        emptyTitle->hide();
        emptyDetail->hide();
        break;
      case MPV_EVENT_END_FILE: {
        if (preparingVideo) break;
        loadingVideo = false;
        auto* end = static_cast<mpv_event_end_file*>(event->data);
        if (end->reason == MPV_END_FILE_REASON_ERROR) error(QString("Playback failed: %1").arg(mpv_error_string(end->error)));
        loaded = false;
        tovali_send({{"action", "metrics"}, {"buffered", 0}, {"playing", false}});
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* property = static_cast<mpv_event_property*>(event->data);
        if (property->format == MPV_FORMAT_NONE || !property->data) break;
        switch (event->reply_userdata) {
          case TimePos:
            position = *static_cast<double*>(property->data);
            if (!smoke.isEmpty() && seekPending) {
              std::fprintf(stderr, "Smoke seek: target=%.3f observed=%.3f elapsed=%.3fs\n", pendingSeek, position,
                           seekRequestedAt.isValid() ? seekRequestedAt.elapsed() / 1000.0 : 0.0);
            }
            break;
          case Duration: duration = *static_cast<double*>(property->data); break;
          case EofReached: ended = *static_cast<int*>(property->data) != 0; break;
          case Pause: paused = *static_cast<int*>(property->data) != 0; break;
          case CacheDuration: buffered = *static_cast<double*>(property->data); break;
          case HwdecCurrent:
            if (auto* text = *static_cast<char**>(property->data)) hwdec = QString::fromUtf8(text);
            break;
        }
        break;
      }
      case MPV_EVENT_COMMAND_REPLY:
        if (event->error < 0) status->setText(QString("Player: %1").arg(mpv_error_string(event->error)));
        break;
      default:
        break;
    }
  }
  refreshPlaybackBar();
}

void TovaliController::refreshPlaybackBar() {
  playButton->setText(paused ? "▶" : "Ⅱ");
  if (!seekSlider->isSliderDown()) {
    // The slider counts thousandths of its maximum, which is the duration or 1.
    double maximum = duration < 1 ? 1 : duration;
    seekSlider->setProperty("refreshing", true);
    seekSlider->setValue(static_cast<int>(std::lround(std::clamp(position / maximum, 0.0, 1.0) * 1000)));
    seekSlider->setProperty("refreshing", false);
  }
  timeLabel->setText(tovali::shell::timeText(position) + " / " + tovali::shell::timeText(duration));
}

void TovaliController::metrics() {
  if (seekPending && (std::fabs(position - pendingSeek) < 0.5 || seekRequestedAt.elapsed() > 2000)) seekPending = false;
  tovali_send({{"action", "metrics"},
               {"session", playbackSession},
               {"loaded", loaded},
               {"playing", loadingVideo || (loaded && !paused)},
               {"position", seekPending ? pendingSeek : position},
               {"duration", duration},
               {"buffered", buffered}});
  if (loaded) {
    if (!sceneStatus.isEmpty()) {
      bufferLabel->setText(sceneStatus);
    } else {
      QString decoder = hwdec == "no" ? QStringLiteral("Software decode") : hwdec;
      bufferLabel->setText(QString::asprintf("%.0f s buffered   ·   ", buffered) + transferSummary + "   ·   " + decoder);
    }
  }
  if (videoFullscreen && chromeVisible && lastInteraction.elapsed() > 2500) hideChrome();
}

void TovaliController::seekTo(double target) {
  if (!loaded || !std::isfinite(target)) return;
  sceneQuery += 1;
  sceneStatus.clear();
  double t = tovali::shell::clampSeek(target, duration);
  pendingSeek = t;
  lastSeekTarget = t;
  seekPending = true;
  seekRequestedAt.start();
  command({"seek", QString::asprintf("%.6f", t), "absolute+exact"});
  if (ended) {
    ended = false;
    setOption("pause", "no");
  }
  tovali_send({{"action", "seek-position"},
               {"session", playbackSession},
               {"loaded", true},
               {"playing", !paused},
               {"position", t},
               {"duration", duration},
               {"buffered", 0}});
}

void TovaliController::playPause() {
  if (ended) {
    seekTo(0);
    setOption("pause", "no");
    return;
  }
  command({"cycle", "pause"});
}

void TovaliController::scrub() {
  double maximum = duration < 1 ? 1 : duration;
  seekTo(seekSlider->value() / 1000.0 * maximum);
}

void TovaliController::layoutControls(int x) {
  using tovali::shell::place;
  const int h = controls->height();
  place(videoTitle, h, 16, 60, x - 32, 18);
  place(bufferLabel, h, 16, 42, x - 32, 15);
  place(playButton, h, 10, 8, 40, 28);
  place(seekSlider, h, 58, 12, std::max(x - 315, 40), 20);
  place(timeLabel, h, x - 248, 14, 120, 16);
  place(controlButtons[2], h, x - 126, 8, 36, 28);
  place(controlButtons[0], h, x - 86, 8, 36, 28);
  place(controlButtons[1], h, x - 46, 8, 36, 28);
}

void TovaliController::resetSeekPanel() { seekPending = false; }
