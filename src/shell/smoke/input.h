// Synthetic input for the smoke run: key presses, typing, pointer moves,
// clicks and slider drags. Mouse events go to the window that holds the
// widget, as the window system's do, so the application's event filters and
// the window's own routing (popups, modality, the widget under the pointer)
// handle them exactly as they handle real ones.
#pragma once

#include <QPoint>
#include <QString>
#include <Qt>

class QSlider;
class QWidget;

namespace tovali::shell {

// A key press and its release, sent to `target` through the application,
// whose event filters see it first.
void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {});
// Types `text` into `target` one character at a time.
void typeText(QWidget* target, const QString& text);

// The pointer moves to `at`, in `widget`'s coordinates, without a button held.
void movePointer(QWidget* widget, QPoint at);
// A left click (press and release) at `at`, or at the widget's centre.
void clickAt(QWidget* widget, QPoint at);
void click(QWidget* widget);
// Press, release, double click and release at `at`.
void doubleClickAt(QWidget* widget, QPoint at);
// Drags a horizontal slider's knob to where it reads `value`, or as close as
// its pixels allow, and lets go. False when the knob could not be grabbed.
bool dragSlider(QSlider* slider, int value);

}  // namespace tovali::shell
