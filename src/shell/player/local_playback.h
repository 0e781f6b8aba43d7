// Playback in the window: the libmpv player and the surface it draws on, as
// a playback target. It follows libmpv's figures (position, duration, pause,
// buffer, end, decoder) and loads and stops the files the core hands over.
#pragma once

#include <QString>

#include "shell/player/playback_target.h"

class TovaliPlayer;
class TovaliVideo;

class TovaliLocalPlayback : public TovaliPlaybackTarget {
  Q_OBJECT

 public:
  // Observes the player's figures; call before the player opens.
  TovaliLocalPlayback(TovaliPlayer* player, TovaliVideo* video, QObject* parent);

  void seekTo(double seconds) override;
  void setPaused(bool pause) override;
  void togglePause() override;
  double position() const override { return figures_.position; }
  double duration() const override { return figures_.duration; }
  double buffered() const override { return figures_.buffered; }
  bool paused() const override { return figures_.paused; }
  bool ended() const override { return figures_.ended; }
  QString decoder() const override;
  void captureFrame(FrameCallback completion) override;

  // The figures as libmpv last reported them.
  struct Figures {
    double position = 0, duration = 0, buffered = 0;
    bool paused = true, ended = false;
  };
  // What libmpv reports, all at once: the observers report one figure at a
  // time, tests a whole state they play from.
  void report(const Figures& figures);

  // libmpv's own name of the decoder in use ("no" for software).
  QString hwdec() const { return hwdec_; }
  // Plays this address from `start` seconds (its beginning for 0), so no
  // frame from before it shows; a torrent gets a longer network timeout.
  void load(const QString& url, bool torrent, double start = 0);
  void stop();
  // Forgets the figures of the file before, for a new one.
  void forget();
  // A longer buffer and recovery cushion for an unstable connection.
  void setUnstableConnection(bool on);

 private:
  TovaliPlayer* player_;
  TovaliVideo* video_;
  Figures figures_;
  QString hwdec_ = "none";
};
