// Hands the playing video to an AirPlay receiver and back. From the moment
// AirPlay is chosen until the output stops, it owns the output; once a
// receiver plays, the receiver is the window's playback target and the
// local player waits, paused and deaf to its own events; when the receiver
// stops, the local player takes over where the receiver was.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QWidget;
class TovaliAirPlayOutput;
class TovaliAirPlayTarget;
class TovaliCoreLink;
class TovaliLocalPlayback;
class TovaliPlaybackTarget;
class TovaliPlayer;

class TovaliAirPlayHandover : public QObject {
  Q_OBJECT

 public:
  // What the window knows of the video when AirPlay is chosen.
  struct Offer {
    QString session;
    QString title;
    double duration = 0;
    bool unstable = false;  // the unstable-connection mode is on
  };

  TovaliAirPlayHandover(TovaliLocalPlayback* local, TovaliPlayer* player, TovaliCoreLink* link, QObject* parent);

  // A smoke run plays on the test receiver instead of one on the network.
  bool testReceiver = false;
  // Where the window's playback is now, a seek in flight included.
  std::function<double()> localPosition;
  // The playback session the window shows now.
  std::function<QString()> currentSession;

  // The AirPlay button: shows the popover of the output in use, or starts
  // an output for this video and asks the core to prepare it.
  void choose(QWidget* anchor, const Offer& offer);
  // The metrics tick: the output follows its receiver, and the window
  // hears of the receiver's figures.
  void tick();
  // Stops the output, if any, without coming back to local playback: the
  // window is about to play something else, or to close.
  void stop();
  void setUnstableConnection(bool on);

  // The receiver while one plays, else the local player.
  TovaliPlaybackTarget* target() const;
  bool receiverPlaying() const { return receiverPlaying_; }
  // The receiver's side of the target, whether or not one plays now.
  TovaliPlaybackTarget* remoteTarget() const;
  TovaliAirPlayOutput* output() const;
  quint64 query() const { return query_; }
  // The output an "airplay-…" event is for: none unless it is of the
  // session shown and of the latest AirPlay query.
  TovaliAirPlayOutput* outputFor(const QJsonObject& event) const;

 signals:
  // A receiver took over, or the local player did.
  void targetChanged();
  // The video came back to this computer: go on at `at`, paused or not.
  void returned(double at, bool pause);
  void failed(const QString& text);

 private:
  void receiverConnected(TovaliAirPlayOutput* output, const QString& session);
  void outputStopped(TovaliAirPlayOutput* output, const QString& session, bool returning, bool pause,
                     const QString& failure, double at);

  TovaliLocalPlayback* local_;
  TovaliPlayer* player_;
  TovaliCoreLink* link_;
  TovaliAirPlayTarget* remote_;
  QPointer<TovaliAirPlayOutput> output_;
  bool receiverPlaying_ = false;
  bool unstable_ = false;
  quint64 query_ = 0;
};
