// Playback keys, video-only full screen, the unstable-connection mode and
// screenshots.
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>

#include "shell/airplay/handover.h"
#include "shell/link/core_link.h"
#include "shell/player/local_playback.h"
#include "shell/player/video.h"
#include "shell/seek/panel.h"
#include "shell/shortcuts/overlay.h"
#include "shell/ui/formats.h"
#include "shell/window/controller.h"
#include "shell/window/playback_keys.h"
#include "shell/window/window.h"

using tovali::shell::PlaybackKey;

bool TovaliController::videoKey(QKeyEvent* event) {
  if (window_->videoFullscreen()) showVideoControls();
  const tovali::shell::PlaybackKeyAction action = tovali::shell::playbackKeyAction(event->key(), event->modifiers());
  const double now = playbackNow();
  switch (action.key) {
    case PlaybackKey::None: return false;
    case PlaybackKey::PlayPause: playPause(); break;
    case PlaybackKey::Screenshot: screenshot(); break;
    case PlaybackKey::Fullscreen: fullscreen(); break;
    case PlaybackKey::Leave:
      if (shortcuts_->isVisible()) shortcuts_->toggle();
      else if (window_->videoFullscreen()) restoreVideoLayout();
      else if (window_->isFullScreen()) window_->showNormal();
      break;
    case PlaybackKey::Seek: seekTo(now + 5 * action.direction); break;
    case PlaybackKey::SeekMinute: seekTo(now + 60 * action.direction); break;
    case PlaybackKey::BufferedStep: seekBuffered(action.direction); break;
    case PlaybackKey::SceneStep:
      if (state_.loaded) requestScene(action.direction);
      break;
    case PlaybackKey::OtherVideo:
      if (!state_.playbackSession.isEmpty()) link_->playNext(action.direction);
      break;
    case PlaybackKey::Shortcuts: shortcuts_->toggle(); break;
  }
  return true;
}

void TovaliController::seekCard(const TovaliSeekCard* card) {
  seekTo(card->moment());
  window_->video()->setFocus();
  showVideoControls();
}

// Steps to the next or previous buffered seek point.
void TovaliController::seekBuffered(int direction) {
  TovaliSeekPanel* panel = window_->seekPanel();
  panel->undismiss();
  if (const TovaliSeekCard* card = panel->bufferedStep(playbackNow(), direction)) {
    seekCard(card);
    return;
  }
  window_->status()->setText("No buffered point in that direction");
  showVideoControls();
}

// Asks the core for the next or previous scene change.
void TovaliController::requestScene(int direction) {
  // A new query number makes any answer to an earlier request stale.
  state_.sceneQuery += 1;
  link_->scene(state_.playbackSession, state_.sceneQuery, playbackNow(), direction);
  showVideoControls();
}

void TovaliController::showVideoControls() {
  lastInteraction_.restart();
  window_->showChrome();
  TovaliSeekPanel* panel = window_->seekPanel();
  if (state_.loaded && panel->canShow()) {
    panel->show();
    panel->raise();
  }
}

void TovaliController::hideChrome() { window_->fadeChrome(); }

void TovaliController::fullscreen() {
  if (window_->videoFullscreen()) {
    restoreVideoLayout();
    return;
  }
  videoEnteredWindowFullscreen_ = !window_->isFullScreen();
  // The video fills the window: the chrome around the stage goes away and
  // the controls lie over the bottom of the picture.
  window_->setVideoFullscreen(true);
  showVideoControls();
  window_->video()->setFocus();
  if (videoEnteredWindowFullscreen_) window_->showFullScreen();
}

void TovaliController::restoreVideoLayout() {
  window_->setVideoFullscreen(false);
  showVideoControls();
  if (videoEnteredWindowFullscreen_ && window_->isFullScreen()) window_->showNormal();
  videoEnteredWindowFullscreen_ = false;
}

void TovaliController::resilient() {
  const bool on = window_->resilientButton()->isChecked();
  handover_->setUnstableConnection(on);
  local_->setUnstableConnection(on);
  link_->setBufferMode(on);
  window_->status()->setText(on ? "Unstable connection mode · 192 MiB read-ahead, longer recovery cushion"
                                : "Fast buffering · 64 MiB read-ahead");
}

void TovaliController::screenshot() {
  if (!state_.loaded) return;
  QString folderPath = tovali::shell::screenshotFolder();
  if (!QDir().mkpath(folderPath)) {
    error("Could not create the folder " + folderPath + ".");
    return;
  }
  QString name = "Tovali " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss.zzz") + ".png";
  const QString path = QDir(folderPath).filePath(name);
  QPointer<TovaliController> self(this);
  target()->captureFrame([self, path](const QImage& frame, const QString& failure) {
    if (!self) return;
    if (frame.isNull()) self->error(failure);
    else self->writeScreenshot(frame, path);
  });
}

void TovaliController::writeScreenshot(const QImage& frame, const QString& path) {
  QPointer<TovaliController> self(this);
  // PNG encoding and the write take long enough to stutter playback, so they
  // run on a worker; the file appears whole or not at all.
  QThreadPool::globalInstance()->start([self, frame, path] {
    QSaveFile file(path);
    bool saved = file.open(QIODevice::WriteOnly) && frame.save(&file, "PNG") && file.commit();
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, saved, path] {
          if (self) self->window_->status()->setText(saved ? "Screenshot → " + path : "Could not save the screenshot");
        },
        Qt::QueuedConnection);
  });
}
