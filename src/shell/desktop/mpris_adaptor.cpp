#include "shell/desktop/mpris_adaptor.h"

#include <cmath>

namespace {

// Positions and offsets travel in microseconds.
constexpr double kMicroseconds = 1e6;

}  // namespace

TovaliMprisPlayerAdaptor::TovaliMprisPlayerAdaptor(TovaliMpris* mpris) : QDBusAbstractAdaptor(mpris), mpris_(mpris) {}

qlonglong TovaliMprisPlayerAdaptor::position() const {
  return std::llround(mpris_->currentPosition() * kMicroseconds);
}

void TovaliMprisPlayerAdaptor::Play(const QDBusMessage& message) { run(message, TovaliMpris::Command::Play); }

void TovaliMprisPlayerAdaptor::Pause(const QDBusMessage& message) { run(message, TovaliMpris::Command::Pause); }

void TovaliMprisPlayerAdaptor::PlayPause(const QDBusMessage& message) {
  run(message, TovaliMpris::Command::Toggle);
}

// One video plays at a time and there is no stop short of leaving the
// receiver, which the window's own button does (and brings playback back).
void TovaliMprisPlayerAdaptor::Stop(const QDBusMessage& message) { answer(message, TovaliMpris::kCommandFailed); }

// The videos of the folder the playing one came from.
void TovaliMprisPlayerAdaptor::Next(const QDBusMessage& message) { run(message, TovaliMpris::Command::NextVideo); }

void TovaliMprisPlayerAdaptor::Previous(const QDBusMessage& message) {
  run(message, TovaliMpris::Command::PreviousVideo);
}

void TovaliMprisPlayerAdaptor::OpenUri(const QString&, const QDBusMessage& message) {
  answer(message, TovaliMpris::kCommandFailed);
}

void TovaliMprisPlayerAdaptor::Seek(qlonglong offset, const QDBusMessage& message) {
  if (offset == 0) return;
  double seconds = std::abs(static_cast<double>(offset)) / kMicroseconds;
  run(message, offset > 0 ? TovaliMpris::Command::SkipForward : TovaliMpris::Command::SkipBackward, seconds);
}

void TovaliMprisPlayerAdaptor::SetPosition(const QDBusObjectPath& trackId, qlonglong position,
                                           const QDBusMessage& message) {
  // A position for another track is stale, and one outside the track is
  // ignored: both are no-ops by the interface's rules, not failures.
  if (!mpris_->active() || trackId.path() != mpris_->trackId()) return;
  double seconds = static_cast<double>(position) / kMicroseconds;
  if (seconds < 0 || (mpris_->duration() > 0 && seconds > mpris_->duration())) return;
  run(message, TovaliMpris::Command::ChangePosition, seconds);
}

void TovaliMprisPlayerAdaptor::run(const QDBusMessage& message, TovaliMpris::Command command,
                                   std::optional<double> value) {
  answer(message, mpris_->command(command, value));
}

void TovaliMprisPlayerAdaptor::answer(const QDBusMessage& message, int status) {
  if (status == TovaliMpris::kSuccess) return;  // Qt sends the empty reply
  message.setDelayedReply(true);
  if (status == TovaliMpris::kNoActionableItem) {
    mpris_->bus_.send(message.createErrorReply(QStringLiteral("org.mpris.MediaPlayer2.tovali.Error.NothingPlaying"),
                                               QStringLiteral("Nothing is playing")));
  } else {
    mpris_->bus_.send(message.createErrorReply(QStringLiteral("org.mpris.MediaPlayer2.tovali.Error.CommandFailed"),
                                               QStringLiteral("The player cannot do this now")));
  }
}
