// The seek panel without its widgets: the panel's and cards' frames for a
// given stage width, the seek points with their buffered state, which point
// buffered-point stepping lands on, and whether a click has dismissed the
// strip. Nothing here needs a window.
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>

namespace tovali::shell {

// Frames of the panel, its hint and its cards. Every rectangle counts y up
// from the bottom edge of its parent, as place() takes it: the panel's frame
// inside the stage, the hint's and the cards' inside the panel.
struct SeekPanelGeometry {
  QRectF panel;
  QRectF hint;
  double cardWidth = 0;
  double cardHeight = 0;

  // Card i: two rows of six, cards 0 to 5 above, 6 to 11 below.
  QRectF card(int index) const;
};

// The panel centred in a stage this wide, at most 1000 wide, 8 above the
// 86-high playback bar; each card a 16:9 picture over a 20-high caption.
SeekPanelGeometry layoutSeekPanel(double stageWidth);

}  // namespace tovali::shell

class TovaliSeekModel {
 public:
  struct Point {
    double moment = 0;   // seconds
    bool ready = false;  // the core holds this point buffered
  };

  // The points of a new set of cards, none ready; the old ones are gone.
  void setPoints(const QList<double>& moments);
  void clear();
  int count() const { return static_cast<int>(points_.size()); }
  const Point& point(int index) const { return points_[index]; }
  // False, and nothing changed, for an index outside the points.
  bool setReady(int index, bool ready);

  // The point that stepping from `now` towards `direction` (-1 or +1) jumps
  // to, or -1 for none. Only ready points count. Backwards a point must lie
  // two seconds behind, so that "previous" just after a jump goes one point
  // further back instead of returning to the same one; forwards it must lie
  // more than a quarter second ahead. The nearest wins, the earlier one on a
  // tie.
  int bufferedStep(double now, int direction) const;

  // A click outside the strip keeps it away until the pointer has moved more
  // than 8 away from where the click happened.
  bool dismissed() const { return dismissed_; }
  void dismiss(QPointF at);
  void undismiss() { dismissed_ = false; }
  // Ends the dismissal when the pointer is far enough from the click.
  void pointerMoved(QPointF at);

 private:
  QList<Point> points_;
  bool dismissed_ = false;
  QPointF dismissedAt_;
};
