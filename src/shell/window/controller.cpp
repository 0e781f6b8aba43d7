#include "shell/window/controller.h"

#include <QTimer>

#include "shell/airplay/handover.h"
#include "shell/link/core_link.h"
#include "shell/player/local_playback.h"
#include "shell/player/player.h"
#include "shell/window/window.h"

namespace {
// The thumbnail cache holds at most 96 images and 12 MiB; every image costs
// the same 82,944, so one cost limit enforces both.
constexpr int kImageCountLimit = 96;
constexpr int kImageCostLimit = 12582912;
}  // namespace

TovaliController::TovaliController(TovaliCoreLink* link, Options options)
    : link_(link), options_(std::move(options)), player_(new TovaliPlayer(this)) {
  images_.setMaxCost(std::min(kImageCountLimit * kThumbnailCost, kImageCostLimit));
  lastInteraction_.start();
  addEventHandlers();
}

// The window goes first: its video surface frees the render context, which
// must not outlive the player that the QObject children destroy afterwards.
TovaliController::~TovaliController() { delete window_; }

void TovaliController::start() {
  createWindow();
  createPlayer();
  window_->show();
  window_->raise();
  window_->activateWindow();

  metricsTimer_ = new QTimer(this);
  metricsTimer_->setInterval(500);
  QObject::connect(metricsTimer_, &QTimer::timeout, this, &TovaliController::metrics);
  metricsTimer_->start();

  link_->ready();
  if (!options_.initial.isEmpty()) {
    QTimer::singleShot(300, this, [this] { openFile(options_.initial); });
  }
}

void TovaliController::receive(const QJsonObject& event) { events_.dispatch(event); }

void TovaliController::closePlayer() {
  // The core is still running: the receiver is stopped and told so, and
  // nothing is played here any more.
  if (handover_) handover_->stop();
  player_->close();
}

TovaliPlaybackTarget* TovaliController::target() const { return handover_->target(); }

double TovaliController::playbackNow() const {
  return state_.seekPending ? state_.pendingSeek : target()->position();
}
