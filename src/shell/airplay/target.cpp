/*
 * Passes playback calls on to the current output and gives neutral answers while there is none:
 * times of zero, paused, not ended, seeks ignored. The output is held by a QPointer, which turns
 * null when it is deleted, so every call tests it afresh.
 */
#include "shell/airplay/target.h"

#include "shell/airplay/output.h"

void TovaliAirPlayTarget::seekTo(double seconds) {
  if (output_) output_->seekTo(seconds);
}

void TovaliAirPlayTarget::setPaused(bool pause) {
  if (output_) output_->setPlaybackPaused(pause);
}

double TovaliAirPlayTarget::position() const { return output_ ? output_->position : 0; }
double TovaliAirPlayTarget::duration() const { return output_ ? output_->duration : 0; }
double TovaliAirPlayTarget::buffered() const { return output_ ? output_->buffered : 0; }
bool TovaliAirPlayTarget::paused() const { return output_ ? output_->paused : true; }
bool TovaliAirPlayTarget::ended() const { return output_ && output_->ended; }

QString TovaliAirPlayTarget::waitingFor() const {
  // A seek into a presentation still being produced waits for its range.
  return output_ && output_->waitingForBuffer ? QStringLiteral("Preparing this seek for AirPlay…") : QString();
}

// Without an output the callback runs before this returns. A null frame from the output gets the
// same error text.
void TovaliAirPlayTarget::captureFrame(FrameCallback completion) {
  if (!output_) {
    completion({}, QStringLiteral("Could not capture the AirPlay frame"));
    return;
  }
  output_->captureFrame([completion](const QImage& frame) {
    completion(frame, frame.isNull() ? QStringLiteral("Could not capture the AirPlay frame") : QString());
  });
}
