#include "shell/airplay/handover.h"

#include "shell/airplay/output.h"
#include "shell/airplay/target.h"
#include "shell/link/core_link.h"
#include "shell/player/local_playback.h"
#include "shell/player/player.h"

TovaliAirPlayHandover::TovaliAirPlayHandover(TovaliLocalPlayback* local, TovaliPlayer* player, TovaliCoreLink* link,
                                             QObject* parent)
    : QObject(parent), local_(local), player_(player), link_(link), remote_(new TovaliAirPlayTarget(this)) {}

TovaliPlaybackTarget* TovaliAirPlayHandover::target() const {
  if (receiverPlaying_ && output_) return remote_;
  return local_;
}

TovaliPlaybackTarget* TovaliAirPlayHandover::remoteTarget() const { return remote_; }

TovaliAirPlayOutput* TovaliAirPlayHandover::output() const { return output_; }

TovaliAirPlayOutput* TovaliAirPlayHandover::outputFor(const QJsonObject& event) const {
  const QString session = event.value("session").toString();
  const double query = event.value("query").toDouble();
  // A missing session reads as no text, which never equals a live session.
  if (session.isEmpty() || !currentSession || session != currentSession()) return nullptr;
  if (query <= 0 || static_cast<quint64>(query) != query_) return nullptr;
  return output_;
}

void TovaliAirPlayHandover::choose(QWidget* anchor, const Offer& offer) {
  if (output_) {
    output_->showFrom(anchor);
    return;
  }
  query_ += 1;
  auto* output = new TovaliAirPlayOutput(this);
  output->testLocalReceiver = testReceiver;
  output->mediaTitle = offer.title;
  output->mediaDuration = offer.duration;
  unstable_ = offer.unstable;
  // The callbacks outlive neither side, and belong to this session and query.
  QPointer<TovaliAirPlayHandover> self(this);
  QPointer<TovaliAirPlayOutput> weak(output);
  const QString session = offer.session;
  const quint64 query = query_;
  output->localPosition = [self] { return self && self->localPosition ? self->localPosition() : 0.0; };
  output->playOtherVideo = [self](int direction) {
    if (self) self->link_->playNext(direction);
  };
  output->onConnect = [self, weak, session] {
    if (self && weak) self->receiverConnected(weak, session);
  };
  output->onStop = [self, weak, session, query](bool returning, bool pause, const QString& failure, double at) {
    if (!self) return;
    self->link_->airplayStop(session, query);
    self->outputStopped(weak, session, returning, pause, failure, at);
  };
  output_ = output;
  output->showFrom(anchor);
  link_->airplayPrepare(session, query, offer.unstable);
}

void TovaliAirPlayHandover::tick() {
  if (output_) output_->update();
  // The output may have stopped just now, and is then gone.
  if (receiverPlaying_ && output_) emit remote_->changed();
}

void TovaliAirPlayHandover::stop() {
  if (output_) output_->stopReturningToLocal(false);
}

void TovaliAirPlayHandover::setUnstableConnection(bool on) {
  unstable_ = on;
  if (output_) output_->setBufferSeconds(on ? 120 : 30);
}

void TovaliAirPlayHandover::receiverConnected(TovaliAirPlayOutput* output, const QString& session) {
  if (output != output_ || !currentSession || session != currentSession()) return;
  const double at = localPosition ? localPosition() : local_->position();
  const bool pause = local_->paused();
  local_->setPaused(true);
  player_->setIgnoringEvents(true);
  remote_->setOutput(output);
  receiverPlaying_ = true;
  output->setBufferSeconds(unstable_ ? 120 : 30);
  output->startAt(at, pause);
  emit targetChanged();
}

void TovaliAirPlayHandover::outputStopped(TovaliAirPlayOutput* output, const QString& session, bool returning,
                                          bool pause, const QString& failure, double at) {
  if (output && output == output_) {
    receiverPlaying_ = false;
    player_->setIgnoringEvents(false);
    remote_->setOutput(nullptr);
    output_ = nullptr;
    // It is still inside the call that stopped it.
    output->deleteLater();
    emit targetChanged();
    if (returning && currentSession && session == currentSession()) emit returned(at, pause);
  }
  if (!failure.isEmpty()) emit failed(failure);
}
