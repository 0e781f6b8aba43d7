// What the stage shows in place of the video while a receiver plays it:
// "Playing on AirPlay" with a line on how to control it, centred on a
// near-black background.
#pragma once

#include <QWidget>

class QLabel;

class TovaliAirPlayPlaceholder : public QWidget {
  Q_OBJECT

 public:
  explicit TovaliAirPlayPlaceholder(QWidget* parent);

  QLabel* title = nullptr;
  QLabel* detail = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};
