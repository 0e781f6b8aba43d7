// The seek cards as the window uses them: built and updated from the core's
// events, shown with the controls, dismissed by a click elsewhere, and the
// keys that step between buffered points or ask the core for a scene change.
#include <QCursor>
#include <QLabel>
#include <QMainWindow>

#include "shell/controller.h"
#include "shell/pump.h"
#include "shell/seek_panel.h"
#include "shell/video.h"

void TovaliController::layoutSeekPanel() {
  // The stage is laid out while the window is still being built.
  if (!seekPanel) return;
  QWidget* parent = seekPanel->parentWidget();
  seekPanel->layoutIn(parent->width(), parent->height());
  seekPanel->raise();
}

void TovaliController::hideSeekPanel() { seekPanel->hide(); }

void TovaliController::resetSeekPanel() {
  seekPanel->reset();
  seekPending = false;
}

void TovaliController::receiveSeekPoints(const QJsonObject& event) {
  if (!sameSession(event)) return;
  resetSeekPanel();
  QList<double> moments;
  for (const QJsonValue& time : event.value("times").toArray()) moments.append(time.toDouble());
  seekPanel->setPoints(moments);
  layoutSeekPanel();
}

void TovaliController::receiveSeekPoint(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The panel ignores an index outside its cards; a missing one reads as such.
  seekPanel->updatePoint(event.value("index").toInt(-1), event.value("ready").toBool(), event.value("image").toString());
}

void TovaliController::seekCard(const TovaliSeekCard* card) {
  seekTo(card->moment());
  video->setFocus();
  showVideoControls();
}

void TovaliController::seekBuffered(int direction) {
  seekPanel->undismiss();
  if (const TovaliSeekCard* card = seekPanel->bufferedStep(playbackNow(), direction)) {
    seekCard(card);
    return;
  }
  status->setText("No buffered point in that direction");
  showVideoControls();
}

void TovaliController::requestScene(int direction) {
  // A new query number makes any answer to an earlier request stale.
  sceneQuery += 1;
  tovali_send({{"action", "scene"},
               {"session", playbackSession},
               {"query", static_cast<qint64>(sceneQuery)},
               {"position", playbackNow()},
               {"direction", direction}});
  showVideoControls();
}

void TovaliController::pointerEvent(QEvent::Type type, QPointF at) {
  if (type == QEvent::MouseButtonPress) {
    if (!seekPanel->isHidden() && windowPointOn(seekPanel, at)) return;
    seekPanel->hide();
    seekPanel->dismiss(at);
    return;
  }
  if (type != QEvent::MouseMove) return;
  seekPanel->pointerMoved(at);
  if (windowPointOn(video, at) || windowPointOn(controls, at)) showVideoControls();
}

bool TovaliController::pointerOverSeekPanel() const {
  return windowPointOn(seekPanel, window->mapFromGlobal(QCursor::pos()));
}

bool TovaliController::windowPointOn(const QWidget* widget, QPointF at) const {
  if (!widget->isVisibleTo(window)) return false;
  return QRectF(widget->mapTo(window, QPointF(0, 0)), widget->size()).contains(at);
}
