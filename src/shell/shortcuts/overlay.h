// The list of every key the window understands, over the whole stage,
// grouped as the key table groups them. ? or F1 opens it; Esc or a click
// closes it.
#pragma once

#include <QWidget>

class TovaliShortcutOverlay : public QWidget {
  Q_OBJECT

 public:
  // A child of the stage, hidden until toggled.
  explicit TovaliShortcutOverlay(QWidget* stage);

  // Shows it over the stage, or hides it when shown.
  void toggle();

  // The words of each row, "keys — what", in the order shown; for tests.
  QStringList rows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};
