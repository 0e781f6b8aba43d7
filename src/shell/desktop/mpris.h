// Now Playing and the remote commands as an MPRIS 2 player on the session
// bus ("org.mpris.MediaPlayer2.tovali"), so desktop media keys and panels
// show and control what a receiver plays. Runs on the GUI thread.
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

class TovaliMprisPlayerAdaptor;

class TovaliMpris : public QObject {
  Q_OBJECT

 public:
  enum class Command { Play, Pause, Toggle, ChangePosition, SkipForward, SkipBackward, NextVideo, PreviousVideo };
  enum class State { Playing, Paused, Stopped };
  // Answers a command: 0 success, 110 nothing to control now, 200 command failed.
  using Handler = std::function<int(Command, std::optional<double> value)>;

  static constexpr int kSuccess = 0;
  static constexpr int kNoActionableItem = 110;
  static constexpr int kCommandFailed = 200;

  explicit TovaliMpris(Handler handler, QObject* parent = nullptr);
  TovaliMpris(Handler handler, const QDBusConnection& bus, QObject* parent = nullptr);
  ~TovaliMpris() override;  // end()

  // Registers "org.mpris.MediaPlayer2.tovali" with title (or "Video"), artist
  // "Tovali", the duration and the application's icon as artwork; false when
  // there is no bus or no name to be had. Called again while active, it
  // announces a new track.
  bool begin(const QString& title, double durationSeconds);
  // Position in seconds, playback rate, state; emits PropertiesChanged (and
  // Seeked when the position jumps).
  void publish(double positionSeconds, double rate, State state);
  // Playback state stopped, metadata cleared, name released.
  void end();
  bool active() const;

 private:
  friend class TovaliMprisRootAdaptor;
  friend class TovaliMprisPlayerAdaptor;

  int command(Command command, std::optional<double> value = std::nullopt);
  QString playbackStatus() const;
  QVariantMap metadata() const;
  QString trackId() const;
  // Where playback is now: the published position moved on by the time since
  // at the published rate while playing, within the duration.
  double currentPosition() const;
  double duration() const { return duration_; }
  // MPRIS has no rate 0 (a pause is a state), so the last positive one stands.
  double rate() const { return rate_; }
  void emitChanged(const QVariantMap& changed);

  Handler handler_;
  QDBusConnection bus_;
  TovaliMprisPlayerAdaptor* player_ = nullptr;
  QString serviceName_;  // the name held while active
  bool active_ = false;
  QString title_;
  double duration_ = 0;
  int track_ = 0;  // counts begin() calls, for a fresh track id each time
  double position_ = 0;
  double rate_ = 1;
  double movingRate_ = 0;  // the published rate, 0 included
  State state_ = State::Stopped;
  QElapsedTimer publishedAt_;
};
