// The strip of seek cards above the playback bar: one clickable card per seek
// point the core announces for the playing video, with its preview frame and
// whether the point is buffered. The controller decides when the strip shows;
// the panel keeps its cards, their frames and the stepping between them.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

#include "shell/seek/model.h"

class QLabel;

// Whether a point in `window`'s coordinates falls on `widget`, which must be
// shown within that window.
bool windowPointOn(const QWidget* window, const QWidget* widget, QPointF at);

// One seek point. Clicking it, or Space or Return while it has the focus,
// emits clicked().
class TovaliSeekCard : public QAbstractButton {
  Q_OBJECT

 public:
  TovaliSeekCard(double moment, QWidget* parent);

  double moment() const { return moment_; }
  bool ready() const { return ready_; }
  // Not ready yet, and the core has said it will try this point again.
  bool retrying() const { return retrying_; }
  // The preview frame, or a null image while the placeholder shows.
  const QImage& preview() const { return preview_; }
  void setReady(bool ready, bool retrying = false);
  void setPreview(const QImage& preview);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  double moment_;
  bool ready_ = false;
  bool retrying_ = false;
  QImage preview_;
};

class TovaliSeekPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TovaliSeekPanel(QWidget* parent);

  const QList<TovaliSeekCard*>& cards() const { return cards_; }
  const TovaliSeekModel& model() const { return model_; }

  // Replaces every card with one per moment, in order, and lays them out. The
  // panel stays hidden until it is shown.
  void setPoints(const QList<double>& moments);
  // The same from the seconds of a "seek-points" event.
  void setPoints(const QJsonArray& times);
  // Removes every card and hides the panel.
  void reset();
  // A point became buffered or failed. A non-empty image path starts loading
  // the preview off the GUI thread. False, and nothing changed, for an index
  // outside the cards.
  bool updatePoint(int index, bool ready, const QString& image, bool retrying = false);
  // Frames the panel and its cards for a stage of this size.
  void layoutIn(int stageWidth, int stageHeight);
  // Frames the panel for the stage it lives in and keeps it above the video.
  void layoutInStage();
  // The card that buffered-point stepping lands on, or null.
  TovaliSeekCard* bufferedStep(double now, int direction) const;

  // Whether there is something to show and no click has dismissed it.
  bool canShow() const { return !cards_.isEmpty() && !model_.dismissed(); }
  bool dismissed() const { return model_.dismissed(); }
  void dismiss(QPointF at) { model_.dismiss(at); }
  void undismiss() { model_.undismiss(); }
  void pointerMoved(QPointF at) { model_.pointerMoved(at); }
  // A click at a point of `window`: one on the shown panel is the card's
  // business; any other hides the panel until the pointer moves away.
  void pressedAt(const QWidget* window, QPointF at);

 signals:
  void cardChosen(TovaliSeekCard* card);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void previewLoaded(quint64 forCards, int index, const QImage& image);

  TovaliSeekModel model_;
  QList<TovaliSeekCard*> cards_;
  QLabel* hint_ = nullptr;
  // Counts the sets of cards, so a preview decoded for cards that were
  // replaced meanwhile is dropped. Every change of session replaces them.
  quint64 cardsGeneration_ = 0;
};
