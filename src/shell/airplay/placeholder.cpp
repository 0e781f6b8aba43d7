#include "shell/airplay/placeholder.h"

#include <QLabel>
#include <algorithm>

#include "shell/ui/style.h"

TovaliAirPlayPlaceholder::TovaliAirPlayPlaceholder(QWidget* parent) : QWidget(parent) {
  setObjectName("airplayPlaceholder");
  tovali::shell::fill(this, 0.045);
  title = tovali::shell::label("Playing on AirPlay", 24, 0.91, this);
  title->setAlignment(Qt::AlignCenter);
  detail = tovali::shell::label("Use Tovali's controls to seek and pause. Keep this computer awake and connected.", 12,
                                0.55, this);
  detail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  detail->setWordWrap(true);
  hide();
}

void TovaliAirPlayPlaceholder::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int room = std::max(width() - 40, 0);
  // The title's centre lies 12 points below the middle, the line 12 below the title.
  int titleWidth = std::min(title->sizeHint().width(), room);
  int titleHeight = title->sizeHint().height();
  int titleTop = height() / 2 + 12 - titleHeight / 2;
  title->setGeometry((width() - titleWidth) / 2, titleTop, titleWidth, titleHeight);
  // A wrapping label's size hint is narrower than its text; one line if it fits.
  int detailWidth = std::min(detail->fontMetrics().horizontalAdvance(detail->text()) + 2, room);
  int detailHeight = detail->heightForWidth(detailWidth);
  if (detailHeight < 0) detailHeight = detail->sizeHint().height();
  detail->setGeometry((width() - detailWidth) / 2, titleTop + titleHeight + 12, detailWidth, detailHeight);
}
