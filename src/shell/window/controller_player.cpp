// Playback: what the player's events change, the playback bar, the
// twice-a-second metrics, seeking and the AirPlay hand-over's moments.
#include <QCursor>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <cstdio>

#include "shell/airplay/handover.h"
#include "shell/link/core_link.h"
#include "shell/player/local_playback.h"
#include "shell/player/player.h"
#include "shell/seek/panel.h"
#include "shell/ui/formats.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

void TovaliController::createPlayer() {
  if (QString failure = player_->open(window_->video()); !failure.isEmpty()) error(failure);
}

void TovaliController::followTargets() {
  QObject::connect(player_, &TovaliPlayer::failed, this, &TovaliController::error);
  QObject::connect(player_, &TovaliPlayer::commandFailed, this,
                   [this](const QString& reason) { window_->status()->setText(QString("Player: %1").arg(reason)); });
  QObject::connect(player_, &TovaliPlayer::fileLoaded, this, &TovaliController::fileLoaded);
  QObject::connect(player_, &TovaliPlayer::fileEnded, this, &TovaliController::fileEnded);
  for (TovaliPlaybackTarget* playback : {static_cast<TovaliPlaybackTarget*>(local_), handover_->remoteTarget()}) {
    QObject::connect(playback, &TovaliPlaybackTarget::changed, this, [this, playback] {
      // A target that is not playing now has nothing to show.
      if (playback != target()) return;
      if (options_.selfTest && state_.seekPending) {
        std::fprintf(stderr, "Smoke seek: target=%.3f observed=%.3f elapsed=%.3fs\n", state_.pendingSeek,
                     playback->position(), seekRequestedAt_.isValid() ? seekRequestedAt_.elapsed() / 1000.0 : 0.0);
      }
      refreshPlaybackBar();
    });
  }
}

void TovaliController::fileLoaded() {
  state_.loaded = true;
  state_.loadingVideo = false;
  window_->showEmptyMessage(false);
}

void TovaliController::fileEnded(const QString& failure) {
  // Stopping the old file for a torrent being prepared is no end to report.
  if (state_.preparingVideo) return;
  state_.loadingVideo = false;
  if (!failure.isEmpty()) error(QString("Playback failed: %1").arg(failure));
  state_.loaded = false;
  link_->playbackEnded();
}

void TovaliController::refreshPlaybackBar() {
  const TovaliPlaybackTarget* playing = target();
  const double position = playing->position(), duration = playing->duration();
  window_->playButton()->setText(playing->paused() ? "▶" : "Ⅱ");
  QSlider* slider = window_->seekSlider();
  if (!slider->isSliderDown()) {
    // The slider counts thousandths of its maximum, which is the duration or 1.
    double maximum = duration < 1 ? 1 : duration;
    slider->setProperty("refreshing", true);
    slider->setValue(static_cast<int>(std::lround(std::clamp(position / maximum, 0.0, 1.0) * 1000)));
    slider->setProperty("refreshing", false);
  }
  window_->timeLabel()->setText(tovali::shell::timeText(position) + " / " + tovali::shell::timeText(duration));
}

void TovaliController::metrics() {
  handover_->tick();
  const TovaliPlaybackTarget* playing = target();
  if (state_.seekPending &&
      (std::fabs(playing->position() - state_.pendingSeek) < 0.5 || seekRequestedAt_.elapsed() > 2000)) {
    state_.seekPending = false;
  }
  link_->metrics({state_.playbackSession, state_.loaded, state_.loadingVideo || (state_.loaded && !playing->paused()),
                  playbackNow(), playing->duration(), playing->buffered()});
  if (state_.loaded) {
    QLabel* line = window_->bufferLabel();
    if (const QString waiting = playing->waitingFor(); !waiting.isEmpty()) {
      line->setText(waiting);
    } else if (!state_.sceneStatus.isEmpty()) {
      line->setText(state_.sceneStatus);
    } else {
      line->setText(QString::asprintf("%.0f s buffered   ·   ", playing->buffered()) + state_.transferSummary +
                    "   ·   " + playing->decoder());
    }
  }
  // The pointer resting on the cards keeps them, and the controls, in view.
  TovaliSeekPanel* panel = window_->seekPanel();
  if (!panel->isHidden() && windowPointOn(window_, panel, window_->mapFromGlobal(QCursor::pos()))) return;
  if (lastInteraction_.elapsed() > 1300) panel->hide();
  if (window_->videoFullscreen() && window_->chromeVisible() && lastInteraction_.elapsed() > 2500) hideChrome();
}

void TovaliController::seekTo(double target) {
  if (!state_.loaded || !std::isfinite(target)) return;
  state_.sceneQuery += 1;
  state_.sceneStatus.clear();
  TovaliPlaybackTarget* playing = this->target();
  double t = tovali::shell::clampSeek(target, playing->duration());
  state_.pendingSeek = t;
  state_.seekPending = true;
  seekRequestedAt_.start();
  const bool ended = playing->ended();
  playing->seekTo(t);
  if (ended) playing->setPaused(false);
  link_->seekPosition({state_.playbackSession, true, !playing->paused(), t, playing->duration(), 0});
}

void TovaliController::playPause() {
  TovaliPlaybackTarget* playing = target();
  if (playing->ended()) {
    seekTo(0);
    playing->setPaused(false);
    return;
  }
  playing->togglePause();
}

void TovaliController::scrub() {
  const double duration = target()->duration();
  double maximum = duration < 1 ? 1 : duration;
  seekTo(window_->seekSlider()->value() / 1000.0 * maximum);
}

void TovaliController::chooseAirPlay() {
  if (!handover_->output() && (!state_.loaded || state_.playbackSession.isEmpty())) {
    window_->status()->setText("Open a video before choosing AirPlay");
    return;
  }
  handover_->choose(window_->airplayButton(), {state_.playbackSession, window_->videoTitle()->text(),
                                               target()->duration(), window_->resilientButton()->isChecked()});
}

void TovaliController::airplayTargetChanged() {
  const bool remote = handover_->receiverPlaying();
  window_->showAirPlayPlaceholder(remote);
  if (remote) {
    state_.loadingVideo = false;
    state_.sceneQuery += 1;
    state_.sceneStatus.clear();
    window_->status()->setText("Playing on AirPlay");
  }
  refreshPlaybackBar();
}
