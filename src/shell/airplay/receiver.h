// A device that plays an AirPlay presentation for the AirPlay output: a
// receiver on the local network, or the test receiver that plays it here.
// Every call returns at once; answers come back on the GUI thread, through
// the callback given with a request and through infoChanged().
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>
#include <functional>
#include <limits>

class QNetworkAccessManager;

// One span of the presentation, in seconds.
struct TovaliAirPlayTimeRange {
  double start = 0;
  double duration = 0;
  double end() const { return start + duration; }
};

// What the receiver last reported about its playback.
struct TovaliAirPlayPlaybackInfo {
  bool readyToPlay = false;  // it has the presentation and plays it, or can
  bool failed = false;       // it refused the presentation or could not be reached
  bool ended = false;        // it played to the end, where it says so
  double position = std::numeric_limits<double>::quiet_NaN();  // NaN until known
  double duration = 0;
  double rate = 0;  // 0 paused, 1 playing
  QList<TovaliAirPlayTimeRange> loaded;
  QList<TovaliAirPlayTimeRange> seekable;
};

class TovaliAirPlayReceiver : public QObject {
  Q_OBJECT

 public:
  // Called once, with whether the receiver took the request.
  using Done = std::function<void(bool accepted)>;

  explicit TovaliAirPlayReceiver(QObject* parent = nullptr) : QObject(parent) {}

  // Hands the presentation over, to start `startSeconds` into it;
  // `durationSeconds` is its length, which some receivers need to place the start.
  virtual void play(const QUrl& url, double startSeconds, double durationSeconds, Done done) = 0;
  // Moves playback to this position; done follows once the receiver took it.
  virtual void scrub(double seconds, Done done) = 0;
  // 0 pauses, 1 plays. info() shows the new rate at once.
  virtual void rate(double value) = 0;
  // Asks for a fresh report; infoChanged() follows when it comes. A poll
  // while the previous one is still out is dropped.
  virtual void poll() = 0;
  // Ends playback on the receiver; nothing is reported afterwards.
  virtual void stop() = 0;
  // How far ahead to buffer, where the receiver lets the sender choose.
  virtual void setBufferSeconds(double seconds) { (void)seconds; }
  // The subtitle option to show first (-1 for none), where the receiver
  // lets the sender choose. Given before play().
  virtual void setSubtitle(int index) { (void)index; }

  const TovaliAirPlayPlaybackInfo& info() const { return info_; }

 signals:
  void infoChanged();

 protected:
  TovaliAirPlayPlaybackInfo info_;
};

// The shell's one network access manager, made on first use and kept for
// the run, so that a request can finish after the object that sent it is
// gone (the stop of a receiver being let go). It never uses a proxy: every
// peer it talks to is on the local network.
QNetworkAccessManager* tovaliNetwork();
