/*
 * Runs a fixed-size popup that first shows a message and a turning spinner, then, after
 * showReceivers(), a list in the spinner's place. setDevices() fills that list and keeps a copy in
 * the same order, so a click or Return on a row becomes a device by its index and leaves as
 * receiverChosen. Choosing a device does not hide the popup here; hiding it, by whatever route,
 * emits closed().
 */
#include "shell/airplay/popover.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "shell/ui/style.h"

using tovali::shell::label;
using tovali::shell::place;
using tovali::shell::systemFont;

namespace {

constexpr int kWidth = 330;
constexpr int kHeight = 164;

}  // namespace

TovaliSpinner::TovaliSpinner(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    // 30 degrees every 80 ms makes a full turn in 12 steps, just under a second.
    angle_ = (angle_ + 30) % 360;
    QWidget::update();
  });
  timer_->start();
}

// Nothing here starts the timer again, so a stopped spinner keeps its last angle.
void TovaliSpinner::stop() { timer_->stop(); }

void TovaliSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(tovali::shell::grey(0.75), 2, Qt::SolidLine, Qt::RoundCap));
  // The inset keeps the 2-wide stroke inside the widget: at 20 by 20 the circle is 16 across.
  QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
  // Qt counts angles in sixteenths of a degree.
  painter.drawArc(circle, -angle_ * 16, 270 * 16);
}

TovaliAirPlayPopover::TovaliAirPlayPopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
  setObjectName("airplayPopover");
  setFrameShape(QFrame::StyledPanel);
  resize(kWidth, kHeight);
  QLabel* title = label("AirPlay", 15, 0.91, this);
  title->setFont(systemFont(15, QFont::Bold));
  place(title, kHeight, 16, 127, 298, 24);
  message = label("Checking this video's compatibility…", 12, 0.91, this);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  place(message, kHeight, 16, 74, 298, 45);
  spinner = new TovaliSpinner(this);
  place(spinner, kHeight, 18, 35, 20, 20);
  receivers = new QListWidget(this);
  receivers->setObjectName("airplayReceivers");
  receivers->setFont(systemFont(11));
  receivers->setFocusPolicy(Qt::ClickFocus);
  receivers->hide();
  // The list covers the spinner's spot (18 to 38 lies within 16 to 186, 35 to 55 within 22 to 62),
  // so the two must not show together.
  place(receivers, kHeight, 16, 22, 170, 40);
  // Focus and key events go to the list itself; the filter lets the popover see them first.
  receivers->installEventFilter(this);
  QObject::connect(receivers, &QListWidget::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
  stopButton = new QPushButton("Cancel", this);
  stopButton->setFocusPolicy(Qt::NoFocus);
  place(stopButton, kHeight, 193, 26, 121, 32);
}

void TovaliAirPlayPopover::showAbove(QWidget* anchor) {
  if (anchor) {
    // A popup is a window of its own and takes nothing from the main window by itself.
    setPalette(anchor->window()->palette());
    setStyle(anchor->window()->style());
    QPoint top = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QRect frame(top.x() - kWidth / 2, top.y() - kHeight, kWidth, kHeight);
    if (QScreen* screen = anchor->screen()) {
      QRect room = screen->availableGeometry();
      // QRect::right() is the last pixel inside, hence the + 1: on a screen spanning 0 to 1919, a
      // left edge of 1735 moves back to 1590. The inner max keeps the upper bound from falling
      // below the lower one, which std::clamp requires.
      frame.moveLeft(std::clamp(frame.left(), room.left(), std::max(room.right() - kWidth + 1, room.left())));
      frame.moveTop(std::max(frame.top(), room.top()));
    }
    setGeometry(frame);
  }
  show();
  raise();
}

void TovaliAirPlayPopover::showReceivers() {
  spinner->stop();
  spinner->hide();
  receivers->show();
}

void TovaliAirPlayPopover::setDevices(const QList<TovaliAirPlayDevice>& devices) {
  devices_ = devices;
  receivers->clear();
  for (const TovaliAirPlayDevice& device : devices) {
    auto* item = new QListWidgetItem(device.name, receivers);
    item->setToolTip(QString("%1:%2").arg(device.host).arg(device.port));
  }
}

void TovaliAirPlayPopover::choose(int row) {
  // The row is -1 when the list has no current item, for instance after a refill.
  if (row < 0 || row >= devices_.size()) return;
  emit receiverChosen(devices_[row]);
}

void TovaliAirPlayPopover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  emit closed();
}

bool TovaliAirPlayPopover::eventFilter(QObject* watched, QEvent* event) {
  if (watched == receivers) {
    if (event->type() == QEvent::FocusIn) emit listOpened();
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        choose(receivers->currentRow());
        // Return ends here, so the list does not act on it as well.
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}
