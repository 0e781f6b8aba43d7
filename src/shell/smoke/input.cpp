#include "shell/smoke/input.h"

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

namespace {

void sendMouse(QWidget* widget, QPoint at, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
  QWidget* top = widget->window();
  const QPointF global = widget->mapToGlobal(QPointF(at));
  // The pointer itself goes there first, as a hand on the mouse would take
  // it: Qt reads parts of a delivery from where the pointer really is.
  QCursor::setPos(global.toPoint());
  if (QWindow* handle = top->windowHandle()) {
    // Window coordinates of a widget window are those of its top-level widget.
    const QPointF local = widget->mapTo(top, QPointF(at));
    QMouseEvent event(type, local, local, global, button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &event);
    return;
  }
  QMouseEvent event(type, QPointF(at), QPointF(at), global, button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &event);
}

// The knob's frame when the slider reads `position`, as its style draws it.
QRect knobAt(const QSlider* slider, int position) {
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = position;
  option.sliderValue = slider->value();
  option.singleStep = slider->singleStep();
  option.pageStep = slider->pageStep();
  option.tickPosition = slider->tickPosition();
  option.tickInterval = slider->tickInterval();
  option.upsideDown = slider->invertedAppearance() != (option.direction == Qt::RightToLeft);
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
}

}  // namespace

namespace tovali::shell {

void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(target, &release);
}

void typeText(QWidget* target, const QString& text) {
  for (QChar c : text) {
    // Qt's key codes of printable ASCII are the characters' codes, upper case for letters.
    const char16_t upper = c.toUpper().unicode();
    const int key = upper > 0x20 && upper < 0x7f ? int(upper) : int(Qt::Key_unknown);
    const Qt::KeyboardModifiers shift = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
    pressKey(target, key, shift, QString(c));
  }
}

void movePointer(QWidget* widget, QPoint at) { sendMouse(widget, at, QEvent::MouseMove, Qt::NoButton, Qt::NoButton); }

void clickAt(QWidget* widget, QPoint at) {
  sendMouse(widget, at, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
  sendMouse(widget, at, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
}

void click(QWidget* widget) { clickAt(widget, widget->rect().center()); }

void doubleClickAt(QWidget* widget, QPoint at) {
  clickAt(widget, at);
  sendMouse(widget, at, QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton);
  sendMouse(widget, at, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
}

bool dragSlider(QSlider* slider, int value) {
  const QRect from = knobAt(slider, slider->sliderPosition());
  const QPoint grip = from.center();
  sendMouse(slider, grip, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
  if (!slider->isSliderDown()) {
    sendMouse(slider, grip, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    return false;
  }
  QPoint at = knobAt(slider, value).topLeft() + (grip - from.topLeft());
  sendMouse(slider, at, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
  // The style's rounding may land a value or two off; a few one-pixel steps
  // towards the value settle on the closest one.
  QPoint best = at;
  int bestMiss = std::abs(slider->sliderPosition() - value);
  for (int step = 0; step < 8 && bestMiss > 0; ++step) {
    at.rx() += slider->sliderPosition() < value ? 1 : -1;
    sendMouse(slider, at, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
    const int miss = std::abs(slider->sliderPosition() - value);
    if (miss >= bestMiss) break;
    best = at;
    bestMiss = miss;
  }
  if (best != at) sendMouse(slider, best, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
  sendMouse(slider, best, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
  return true;
}

}  // namespace tovali::shell
