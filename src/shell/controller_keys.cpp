// Playback keys, video-only full screen, the unstable-connection mode and
// screenshots.
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QSaveFile>
#include <QSplitter>
#include <QThreadPool>

#include "shell/airplay_output.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/player.h"
#include "shell/pump.h"
#include "shell/seek_panel.h"
#include "shell/video.h"

// Turns playback key presses into actions and carries out those that need no dialog: seeks, full
// screen, buffering modes and screenshots. videoKey picks the handler from the key and its
// modifiers. The seeking handlers end in seekTo or, for scene changes, in a request to the core.
// Full screen and the fading controls share videoFullscreen, chromeVisible_ and lastInteraction_:
// showVideoControls restarts the idle clock, and metrics calls hideChrome once it has run long
// enough. A screenshot passes from screenshot through saveScreenshot to writeScreenshot, which
// encodes on a worker and reports back on the GUI thread.
bool TovaliController::videoKey(QKeyEvent* event) {
  if (videoFullscreen) showVideoControls();
  Qt::KeyboardModifiers held = event->modifiers();
  bool command = held & Qt::ControlModifier;
  bool option = held & Qt::AltModifier;
  bool shift = held & Qt::ShiftModifier;
  // While a seek is pending this is its target, so quick presses add up: two Right presses from
  // 100 s ask for 105 s, then 110 s.
  double now = playbackNow();
  switch (event->key()) {
    case Qt::Key_Space: playPause(); return true;
    case Qt::Key_S: screenshot(); return true;
    case Qt::Key_F: fullscreen(); return true;
    case Qt::Key_Escape:
      if (videoFullscreen) restoreVideoLayout();
      else if (window->isFullScreen()) window->showNormal();
      return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
      int d = event->key() == Qt::Key_Left ? -1 : 1;
      // The combinations are tested before the single modifiers. With the plain Alt test first,
      // Alt+Shift+Right would jump 60 s instead of asking for a scene change.
      if (command && option) seekBuffered(d);
      else if (option && shift) { if (loaded) requestScene(d); }
      else if (option) seekTo(now + 60 * d);
      else if (shift) seekBuffered(d);
      else seekTo(now + 5 * d);
      return true;
    }
    default:
      return false;
  }
}

void TovaliController::seekCard(const TovaliSeekCard* card) {
  seekTo(card->moment());
  // Takes the focus off the card; eventFilter leaves Space to a focused card, so the key would not
  // pause playback otherwise.
  video->setFocus();
  showVideoControls();
}

// Steps to the next or previous buffered seek point.
void TovaliController::seekBuffered(int direction) {
  seekPanel->undismiss();
  if (const TovaliSeekCard* card = seekPanel->bufferedStep(playbackNow(), direction)) {
    seekCard(card);
    return;
  }
  status->setText("No buffered point in that direction");
  showVideoControls();
}

// Asks the core for the next or previous scene change.
void TovaliController::requestScene(int direction) {
  // A new query number makes any answer to an earlier request stale.
  sceneQuery += 1;
  // The search starts from playbackNow(), so during a pending seek it counts from the target.
  // seekTo raises sceneQuery as well, so seeking before the answer arrives outdates it.
  tovali_send({{"action", "scene"},
               {"session", playbackSession},
               {"query", static_cast<qint64>(sceneQuery)},
               {"position", playbackNow()},
               {"direction", direction}});
  showVideoControls();
}

void TovaliController::showVideoControls() {
  lastInteraction_.restart();
  chromeVisible_ = true;
  // The fade must stop first, or its next step would overwrite the full opacity set below.
  if (controlsFade_) controlsFade_->stop();
  if (controlsOpacity) controlsOpacity->setOpacity(1.0);
  controls->show();
  if (video) video->unsetCursor();
  if (loaded && seekPanel->canShow()) {
    seekPanel->show();
    seekPanel->raise();
  }
}

void TovaliController::hideChrome() {
  // Cleared before the fade starts: metrics then does not start it again on its next run, and the
  // finished handler knows the controls are still meant to go.
  chromeVisible_ = false;
  if (!controlsOpacity) {
    // The effect stays on the controls from the first fade on; at full
    // opacity it draws them as they are.
    controlsOpacity = new QGraphicsOpacityEffect(controls);
    controls->setGraphicsEffect(controlsOpacity);
    controlsFade_ = new QPropertyAnimation(controlsOpacity, "opacity", controls);
    controlsFade_->setDuration(250);
    QObject::connect(controlsFade_, &QPropertyAnimation::finished, this, [this] {
      // Both flags are read when the fade ends, so controls called back in the meantime, or a
      // window that has left full screen, are not hidden.
      if (!chromeVisible_ && videoFullscreen) controls->hide();
    });
  }
  controlsFade_->stop();
  controlsFade_->setStartValue(controlsOpacity->opacity());
  controlsFade_->setEndValue(0.0);
  controlsFade_->start();
  if (window->isActiveWindow()) video->setCursor(Qt::BlankCursor);
}

void TovaliController::fullscreen() {
  if (videoFullscreen) {
    restoreVideoLayout();
    return;
  }
  // Remembers whether the window has to be made full screen here. If it already was,
  // restoreVideoLayout leaves it so.
  videoEnteredWindowFullscreen_ = !window->isFullScreen();
  videoFullscreen = true;
  // The video fills the window: the chrome around the stage goes away and
  // the controls lie over the bottom of the picture.
  header->hide();
  sidebar->hide();
  status->hide();
  resilientButton->hide();
  window->menuBar()->hide();
  showVideoControls();
  layout();
  video->setFocus();
  if (videoEnteredWindowFullscreen_) window->showFullScreen();
}

void TovaliController::restoreVideoLayout() {
  // Cleared before layout() runs, because layout() and layoutChildren() choose their frames by
  // this flag.
  videoFullscreen = false;
  header->show();
  sidebar->show();
  status->show();
  resilientButton->show();
  window->menuBar()->show();
  showVideoControls();
  layout();
  if (videoEnteredWindowFullscreen_ && window->isFullScreen()) window->showNormal();
  videoEnteredWindowFullscreen_ = false;
}

void TovaliController::resilient() {
  bool on = resilientButton->isChecked();
  // Both outputs get the setting, whichever one is playing. Turning the mode on raises the
  // read-ahead from 30 to 120 s and the wait before resuming from 1 to 8 s.
  if (airplayOutput) airplayOutput->setBufferSeconds(on ? 120 : 30);
  player_->setOption("cache-secs", on ? "120" : "30");
  player_->setOption("demuxer-max-bytes", on ? "256MiB" : "64MiB");
  player_->setOption("cache-pause-wait", on ? "8" : "1");
  tovali_send({{"action", "buffer-mode"}, {"enabled", on}});
  status->setText(on ? "Unstable connection mode · 192 MiB read-ahead, longer recovery cushion"
                     : "Fast buffering · 64 MiB read-ahead");
}

void TovaliController::screenshot() {
  if (!loaded) return;
  QString folderPath = tovali::shell::screenshotFolder();
  if (!QDir().mkpath(folderPath)) {
    error("Could not create the folder " + folderPath + ".");
    return;
  }
  // Milliseconds keep two shots within one second from getting the same name.
  QString name = "Tovali " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss.zzz") + ".png";
  saveScreenshot(QDir(folderPath).filePath(name));
}

void TovaliController::saveScreenshot(const QString& path) {
  if (usingAirPlay && airplayOutput) {
    QPointer<TovaliController> self(this);
    // The frame arrives through a callback, possibly after the controller is gone, hence the
    // guarded pointer. The player's picture below is copied at once.
    airplayOutput->captureFrame([self, path](const QImage& frame) {
      if (!self) return;
      if (frame.isNull()) self->status->setText("Could not capture the AirPlay frame");
      else self->writeScreenshot(frame, path);
    });
    return;
  }
  QImage frame = video->copyFrame();
  if (frame.isNull()) {
    error("No video frame is available yet");
    return;
  }
  writeScreenshot(frame, path);
}

void TovaliController::writeScreenshot(const QImage& frame, const QString& path) {
  QPointer<TovaliController> self(this);
  // PNG encoding and the write take long enough to stutter playback, so they
  // run on a worker; the file appears whole or not at all.
  QThreadPool::globalInstance()->start([self, frame, path] {
    QSaveFile file(path);
    // The chain stops at the first failure. Without commit() QSaveFile discards its temporary file
    // and leaves anything already at the path untouched.
    bool saved = file.open(QIODevice::WriteOnly) && frame.save(&file, "PNG") && file.commit();
    if (!self) return;
    // Widgets may be touched on the GUI thread only, so the result is queued there and the pointer
    // is tested again on arrival.
    QMetaObject::invokeMethod(
        self, [self, saved, path] {
          if (self) self->status->setText(saved ? "Screenshot → " + path : "Could not save the screenshot");
        },
        Qt::QueuedConnection);
  });
}
