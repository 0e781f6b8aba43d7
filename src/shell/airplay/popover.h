// The AirPlay popover above the AirPlay button: the title, what the
// hand-over is doing, a spinner while the video is being checked, the
// receivers found on the network once it can be sent, and the button that
// cancels or brings playback back to this computer. It is a popup, so a
// click anywhere outside closes it.
#pragma once

#include <QFrame>
#include <QList>

#include "shell/airplay/discovery.h"

class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

// A small spinning arc, drawn while something is under way.
class TovaliSpinner : public QWidget {
  Q_OBJECT

 public:
  explicit TovaliSpinner(QWidget* parent = nullptr);
  void stop();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer* timer_;
  int angle_ = 0;
};

class TovaliAirPlayPopover : public QFrame {
  Q_OBJECT

 public:
  explicit TovaliAirPlayPopover(QWidget* parent = nullptr);

  // Shows the popover with its lower edge on the anchor's upper edge, in
  // the anchor's window's look.
  void showAbove(QWidget* anchor);
  // Stops and hides the spinner and shows the list of receivers.
  void showReceivers();
  void setDevices(const QList<TovaliAirPlayDevice>& devices);

  QLabel* message = nullptr;
  TovaliSpinner* spinner = nullptr;
  QListWidget* receivers = nullptr;  // hidden until the video can be sent
  QPushButton* stopButton = nullptr;

 signals:
  void closed();
  // The user turned to the list of receivers.
  void listOpened();
  void receiverChosen(const TovaliAirPlayDevice& device);

 protected:
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void choose(int row);

  QList<TovaliAirPlayDevice> devices_;
};
