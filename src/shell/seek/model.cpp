#include "shell/seek/model.h"

#include <QLineF>
#include <algorithm>

namespace {
constexpr double kPanelMaxWidth = 1000;
constexpr double kPanelBottom = 94;  // the 86-high playback bar and a gap of 8
constexpr double kMargin = 12;
constexpr double kGap = 2;
constexpr int kColumns = 6;
constexpr double kCaptionHeight = 20;
constexpr double kStepBackGrace = 2;
constexpr double kStepAheadMinimum = 0.25;
constexpr double kDismissDistance = 8;
}  // namespace

namespace tovali::shell {

QRectF SeekPanelGeometry::card(int index) const {
  int column = index % kColumns;
  int row = index / kColumns;
  return {kMargin + column * (cardWidth + kGap), 10 + (1 - row) * (cardHeight + 4), cardWidth, cardHeight};
}

SeekPanelGeometry layoutSeekPanel(double stageWidth) {
  SeekPanelGeometry geometry;
  double a = std::min(std::max(stageWidth - 2 * kMargin, 0.0), kPanelMaxWidth);
  double c = std::max((a - 34) / kColumns, 0.0);
  double d = c * 9 / 16 + kCaptionHeight;
  double e = 2 * d + 42;
  geometry.panel = QRectF((stageWidth - a) / 2, kPanelBottom, a, e);
  geometry.hint = QRectF(kMargin, e - 25, a - 2 * kMargin, 18);
  geometry.cardWidth = c;
  geometry.cardHeight = d;
  return geometry;
}

}  // namespace tovali::shell

void TovaliSeekModel::setPoints(const QList<double>& moments) {
  points_.clear();
  for (double moment : moments) points_.append({moment, false});
}

void TovaliSeekModel::clear() { points_.clear(); }

bool TovaliSeekModel::setReady(int index, bool ready) {
  if (index < 0 || index >= count()) return false;
  points_[index].ready = ready;
  return true;
}

int TovaliSeekModel::bufferedStep(double now, int direction) const {
  int best = -1;
  for (int i = 0; i < count(); ++i) {
    const Point& candidate = points_[i];
    if (!candidate.ready) continue;
    // Strict comparisons keep the earlier of two equal moments.
    if (direction < 0) {
      if (candidate.moment <= now - kStepBackGrace && (best < 0 || candidate.moment > points_[best].moment)) best = i;
    } else if (direction > 0) {
      if (candidate.moment > now + kStepAheadMinimum && (best < 0 || candidate.moment < points_[best].moment)) best = i;
    }
  }
  return best;
}

void TovaliSeekModel::dismiss(QPointF at) {
  dismissed_ = true;
  dismissedAt_ = at;
}

void TovaliSeekModel::pointerMoved(QPointF at) {
  if (dismissed_ && QLineF(dismissedAt_, at).length() > kDismissDistance) dismissed_ = false;
}
