// Playback: what the player's events change, the playback bar, the
// twice-a-second metrics and seeking.
#include <QCursor>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <cstdio>

#include "shell/airplay_output.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/player.h"
#include "shell/pump.h"
#include "shell/seek_panel.h"
#include "shell/style.h"
#include "shell/video.h"

// Keeps the controller's picture of playback current and sends seeks and pauses to whichever
// output is active, the local player or AirPlay. The player's observers store position, duration,
// pause and buffer state; for AirPlay, metrics copies the same fields from the output. The
// playback bar, the label and the reports to the core are then built from those fields. seekTo
// sets a pending target that playbackNow returns in place of the observed position until metrics
// finds the seek finished or too old.
void TovaliController::createPlayer() {
  QObject::connect(player_, &TovaliPlayer::failed, this, &TovaliController::error);
  QObject::connect(player_, &TovaliPlayer::commandFailed, this,
                   [this](const QString& reason) { status->setText(QString("Player: %1").arg(reason)); });
  QObject::connect(player_, &TovaliPlayer::fileLoaded, this, &TovaliController::fileLoaded);
  QObject::connect(player_, &TovaliPlayer::fileEnded, this, &TovaliController::fileEnded);
  QObject::connect(player_, &TovaliPlayer::drained, this, &TovaliController::refreshPlaybackBar);
  player_->observeDouble("time-pos", [this](double value) {
    position = value;
    if (!smoke_.isEmpty() && seekPending) {
      std::fprintf(stderr, "Smoke seek: target=%.3f observed=%.3f elapsed=%.3fs\n", pendingSeek_, position,
                   seekRequestedAt_.isValid() ? seekRequestedAt_.elapsed() / 1000.0 : 0.0);
    }
  });
  player_->observeDouble("duration", [this](double value) { duration = value; });
  player_->observeFlag("pause", [this](bool value) { paused = value; });
  player_->observeDouble("demuxer-cache-duration", [this](double value) { buffered_ = value; });
  player_->observeText("hwdec-current", [this](const QString& value) { hwdec_ = value; });
  player_->observeFlag("eof-reached", [this](bool value) { ended = value; });
  // Opened last, with the signals and observers already in place. An empty string means success.
  if (QString failure = player_->open(video); !failure.isEmpty()) error(failure);
}

void TovaliController::fileLoaded() {
  loaded = true;
  loadingVideo = false;
  ended = false;
  emptyTitle->hide();
  emptyDetail_->hide();
}

void TovaliController::fileEnded(const QString& failure) {
  // Stopping the old file for a torrent being prepared is no end to report.
  if (preparingVideo) return;
  // An empty failure is an ordinary end: the state is reset and the core told, but no error is
  // shown.
  loadingVideo = false;
  if (!failure.isEmpty()) error(QString("Playback failed: %1").arg(failure));
  loaded = false;
  tovali_send({{"action", "metrics"}, {"buffered", 0}, {"playing", false}});
}

void TovaliController::refreshPlaybackBar() {
  playButton_->setText(paused ? "▶" : "Ⅱ");
  // While the user drags the handle it is left alone, or a refresh would pull it away from the
  // pointer.
  if (!seekSlider_->isSliderDown()) {
    // The slider counts thousandths of its maximum, which is the duration or 1.
    double maximum = duration < 1 ? 1 : duration;
    // The slider's valueChanged handler tests this property. Without it, a refresh would count as
    // a scrub and seek. At 90 s of 360 s the value becomes 250.
    seekSlider_->setProperty("refreshing", true);
    seekSlider_->setValue(static_cast<int>(std::lround(std::clamp(position / maximum, 0.0, 1.0) * 1000)));
    seekSlider_->setProperty("refreshing", false);
  }
  timeLabel_->setText(tovali::shell::timeText(position) + " / " + tovali::shell::timeText(duration));
}

void TovaliController::metrics() {
  // Runs before the fields are copied, since it can end the output; the pointer is therefore
  // tested again below.
  if (airplayOutput) airplayOutput->update();
  // The output may have stopped just now, and is then gone.
  if (usingAirPlay && airplayOutput) {
    position = airplayOutput->position;
    duration = airplayOutput->duration;
    buffered_ = airplayOutput->buffered;
    paused = airplayOutput->paused;
    ended = airplayOutput->ended;
    loaded = true;
    refreshPlaybackBar();
  }
  // A seek counts as done once the position is within 0.5 s of the target. After 2 s it is given
  // up, so a seek that never lands cannot hold playbackNow() at its target.
  if (seekPending && (std::fabs(position - pendingSeek_) < 0.5 || seekRequestedAt_.elapsed() > 2000)) seekPending = false;
  tovali_send({{"action", "metrics"},
               {"session", playbackSession},
               {"loaded", loaded},
               {"playing", loadingVideo || (loaded && !paused)},
               {"position", playbackNow()},
               {"duration", duration},
               {"buffered", buffered_}});
  if (loaded) {
    if (airplayOutput && airplayOutput->waitingForBuffer) {
      bufferLabel_->setText("Preparing this seek for AirPlay…");
    } else if (!sceneStatus_.isEmpty()) {
      bufferLabel_->setText(sceneStatus_);
    } else {
      QString decoder = hwdec_ == "no" ? QStringLiteral("Software decode") : hwdec_;
      if (usingAirPlay) decoder = QStringLiteral("AirPlay");
      bufferLabel_->setText(QString::asprintf("%.0f s buffered   ·   ", buffered_) + transferSummary + "   ·   " + decoder);
    }
  }
  // The pointer resting on the cards keeps them, and the controls, in view.
  if (!seekPanel->isHidden() && windowPointOn(window, seekPanel, window->mapFromGlobal(QCursor::pos()))) return;
  // The cards go after 1.3 s without interaction, the full-screen controls after 2.5 s. Both are
  // checked when metrics runs, so they can go a little later.
  if (lastInteraction_.elapsed() > 1300) seekPanel->hide();
  if (videoFullscreen && chromeVisible_ && lastInteraction_.elapsed() > 2500) hideChrome();
}

void TovaliController::seekTo(double target) {
  if (!loaded || !std::isfinite(target)) return;
  // Outdates any scene answer still on its way, which would otherwise move playback off this newer
  // target.
  sceneQuery += 1;
  sceneStatus_.clear();
  double t = tovali::shell::clampSeek(target, duration);
  pendingSeek_ = t;
  seekPending = true;
  seekRequestedAt_.start();
  if (usingAirPlay && airplayOutput) airplayOutput->seekTo(t);
  else player_->command({"seek", QString::asprintf("%.6f", t), "absolute+exact"});
  // Seeking back from the end resumes playback, as the user has picked a new place to watch from.
  if (ended) {
    ended = false;
    setPaused(false);
  }
  // Reports the target at once instead of waiting for the next metrics. The buffer is given as 0
  // because the old figure belonged to the previous position.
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
    // At the end, the key starts the file again from 0 instead of toggling the pause.
    seekTo(0);
    setPaused(false);
    return;
  }
  if (usingAirPlay && airplayOutput) airplayOutput->setPlaybackPaused(!paused);
  else player_->command({"cycle", "pause"});
}

void TovaliController::setPaused(bool pause) {
  if (usingAirPlay && airplayOutput) airplayOutput->setPlaybackPaused(pause);
  else player_->setOption("pause", pause ? "yes" : "no");
}

void TovaliController::scrub() {
  double maximum = duration < 1 ? 1 : duration;
  // Inverse of the sum in refreshPlaybackBar, with the same lower limit of 1 on the duration: 250
  // of 360 s gives 90 s.
  seekTo(seekSlider_->value() / 1000.0 * maximum);
}

void TovaliController::layoutControls(int x) {
  using tovali::shell::place;
  // The y values count up from the bottom edge of the bar. At a width of 800 the slider spans 58
  // to 543, the time 552 to 672, then come AirPlay at 674, screenshot at 714 and full screen at
  // 754.
  const int h = controls->height();
  place(videoTitle_, h, 16, 60, x - 32, 18);
  place(bufferLabel_, h, 16, 42, x - 32, 15);
  place(playButton_, h, 10, 8, 40, 28);
  place(seekSlider_, h, 58, 12, std::max(x - 315, 40), 20);
  place(timeLabel_, h, x - 248, 14, 120, 16);
  place(controlButtons_[2], h, x - 126, 8, 36, 28);
  place(controlButtons_[0], h, x - 86, 8, 36, 28);
  place(controlButtons_[1], h, x - 46, 8, 36, 28);
}

double TovaliController::playbackNow() const { return seekPending ? pendingSeek_ : position; }
