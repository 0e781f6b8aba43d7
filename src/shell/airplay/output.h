// The AirPlay output: sends the current video to a receiver on the local
// network and brings it back. The core prepares a presentation of the video
// and announces its address ("airplay-ready"); the output checks that
// address, offers the receivers found on the network in its popover, has
// the chosen one play the presentation, mirrors its position and state for
// the playback bar, publishes Now Playing and answers the desktop's media
// keys, and says where to resume locally when it stops.
//
// An output lives through checking → ready (receivers shown) → active (a
// receiver plays) → stopped, and may stop from any phase; a stopped output
// is never used again. Each phase has a deadline. Everything runs on the GUI
// thread; answers that belong to an earlier phase or seek are recognised by
// `serial`, `seekSerial` and `frameSerial` and dropped.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "shell/airplay/discovery.h"
#include "shell/desktop/mpris.h"

class QNetworkReply;
class QProcess;
class QWidget;
class TovaliAirPlayPopover;
class TovaliAirPlayReceiver;
class TovaliKeepAwake;

class TovaliAirPlayOutput : public QObject {
  Q_OBJECT

 public:
  // What an output reaches outside itself.
  struct Services {
    std::function<double()> clock;  // seconds on a monotonic clock
    std::function<TovaliAirPlayReceiver*(const TovaliAirPlayDevice&)> networkReceiver;
    std::function<TovaliAirPlayReceiver*()> localReceiver;  // the test receiver
    QDBusConnection sessionBus{QString()};  // Now Playing and keep-awake
    QDBusConnection systemBus{QString()};   // receiver discovery
    // The monotonic clock, receivers driven over HTTP, the desktop's buses.
    static Services desktop();
  };
  // What new outputs get: the desktop's services unless others were set,
  // as tests do; std::nullopt goes back to the desktop's.
  static Services defaults();
  static void setDefaults(std::optional<Services> services);

  // Whether a smoke run asked for the test receiver: `smoke` is given and
  // TOVALI_SMOKE_AIRPLAY, after leading blanks and zeros, begins with Y, T
  // or a digit from 1 to 9 (either case).
  static bool testReceiverRequested(const QString& smoke);

  explicit TovaliAirPlayOutput(QObject* parent = nullptr);
  explicit TovaliAirPlayOutput(Services services, QObject* parent = nullptr);
  // An output destroyed before it stopped stops its receiver, without a call of onStop.
  ~TovaliAirPlayOutput() override;

  // Shows the popover above this button.
  void showFrom(QWidget* anchor);
  // "airplay-ready": the subtitle to show, the announced duration and
  // whether the presentation is still being produced, then its address.
  void receiveReady(const QJsonObject& event);
  void prepareUrl(const QUrl& url);
  // A progress message of the core, shown while nothing is prepared yet.
  void preparationProgress(const QString& text);
  // Stops with this message for the user, asking for local playback back.
  void fail(const QString& text);
  // The "Cancel" / "Play on this computer" button.
  void cancel();
  void stopReturningToLocal(bool returning);

  // The state machine: runs on every metrics tick, after the receiver
  // reports and after seeks.
  void update();

  // The receivers list: the user turned to it / chose a receiver, which
  // then has its own deadline to start playing.
  void routeListOpened();
  void routeListClosed();
  void chooseReceiver(const TovaliAirPlayDevice& device);
  void popoverClosed();

  // Once active: where to play from and whether paused.
  void startAt(double seconds, bool paused);
  void seekTo(double target);
  // Whether the receiver can play from here now: always for a finished
  // presentation; for one still being produced, when a seekable range holds
  // the target and two seconds beyond it (or up to the end).
  bool canSeekTo(double target) const;
  void setBufferSeconds(double seconds);
  void setPlaybackPaused(bool pause);
  // A command of the desktop's media keys or panels; answers with the
  // codes of TovaliMpris. Runs on the GUI thread; a call from another
  // thread waits for it.
  int handleCommand(TovaliMpris::Command command, std::optional<double> value);
  // The picture at the receiver's position, for a screenshot: a null image
  // when there is none.
  void captureFrame(std::function<void(const QImage&)> completion);

  TovaliAirPlayPopover* popover() const { return popover_; }

  bool active = false;             // a receiver plays (or the test receiver was chosen)
  bool ready = false;              // the presentation can be sent; receivers are shown
  bool paused = true;              // as observed
  bool desiredPaused = true;       // as asked for
  bool ended = false;              // the presentation played to its end
  bool testLocalReceiver = false;  // smoke mode: play here through the same machinery
  bool progressive = false;        // the presentation is still being produced
  bool waitingForBuffer = false;   // a seek waits until its target is seekable
  bool stopped = false;
  bool observing = false;          // the presentation or a receiver is being watched
  bool selecting = false;          // the user is at the receivers list
  bool seeking = false;
  bool publishingNowPlaying = false;

  std::function<void()> onReady;    // the receivers are shown
  std::function<void()> onConnect;  // a receiver started playing
  // Exactly once, when the output stops: whether to return to local
  // playback, paused or not, the message for the user (empty for none) and
  // the position to resume at.
  std::function<void(bool returning, bool paused, const QString& error, double position)> onStop;
  // Where local playback is now, so a receiver starts close to it.
  std::function<double()> localPosition;
  // Asks for the next (+1) or previous (-1) video of the folder.
  std::function<void(int direction)> playOtherVideo;

  double position = 0, duration = 0, buffered = 0;
  QString mediaTitle;
  // The local player's duration, the length of a presentation that is the
  // file as it is (the core announces a length only for ones it produces).
  double mediaDuration = 0;
  int defaultSubtitle = -1;
  double presentationDuration = 0;
  QUrl presentationUrl;
  quint64 serial = 0, seekSerial = 0, frameSerial = 0;
  double deadline = 0;  // on the services' clock; infinite once active
  double seekTarget = 0;
  double publishedPosition = 0, publishedRate = 0, publishedAt = 0;
  TovaliMpris::State publishedState = TovaliMpris::State::Stopped;

 private:
  double now() const;
  void finishReturning(bool returning, const QString& error);
  void presentationChecked(QNetworkReply* reply, quint64 checkSerial);
  // Makes this the receiver and hands it the presentation.
  void attach(TovaliAirPlayReceiver* receiver);
  void dropReceiver();
  void pollReceiver();
  void receiverChanged();
  bool externalPlaybackActive() const;
  void activate();
  void performPreparedSeek();
  void playedToEnd();
  void beginNowPlaying();
  void publishNowPlaying(bool force);
  void endNowPlaying();

  Services services_;
  TovaliAirPlayPopover* popover_;  // a window of its own, owned here
  TovaliAirPlayDiscovery* discovery_;
  TovaliMpris* nowPlaying_;
  std::unique_ptr<TovaliKeepAwake> activity_;
  TovaliAirPlayReceiver* receiver_ = nullptr;  // a child, when one was chosen
  QPointer<QNetworkReply> check_, frameRequest_;
  QPointer<QProcess> frameDecoder_;  // a frame of a file served as it is
  bool presentationReady_ = false;  // the address answered with a playable presentation
  bool receiverAccepted_ = false;   // the receiver took the presentation
  bool receiverEnded_ = false;      // as it last said
  double bufferSeconds_ = 30;
  double lastPollAt_ = 0;
};
