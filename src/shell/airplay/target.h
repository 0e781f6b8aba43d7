// An AirPlay output as a playback target: the figures are what the receiver
// last reported to the output, and seeks, pauses and frames go through it.
#pragma once

#include <QPointer>

#include "shell/player/playback_target.h"

class TovaliAirPlayOutput;

class TovaliAirPlayTarget : public TovaliPlaybackTarget {
  Q_OBJECT

 public:
  using TovaliPlaybackTarget::TovaliPlaybackTarget;

  // The output whose receiver plays; none between receivers.
  void setOutput(TovaliAirPlayOutput* output) { output_ = output; }

  void seekTo(double seconds) override;
  void setPaused(bool pause) override;
  double position() const override;
  double duration() const override;
  double buffered() const override;
  bool paused() const override;
  bool ended() const override;
  QString decoder() const override { return QStringLiteral("AirPlay"); }
  QString waitingFor() const override;
  void captureFrame(FrameCallback completion) override;

 private:
  QPointer<TovaliAirPlayOutput> output_;
};
