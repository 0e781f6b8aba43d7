#include "shell/controller.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include "shell/airplay_output.h"
#include "shell/player.h"
#include "shell/pump.h"
#include "shell/smoke_runner.h"

namespace {
// The thumbnail cache holds at most 96 images and 12 MiB; every image costs
// the same 82,944, so one cost limit enforces both.
constexpr int kImageCountLimit = 96;
constexpr int kImageCostLimit = 12582912;
}  // namespace

TovaliController::TovaliController(QString initial, QString smoke, QString report, QString snapshot)
    : initial_(std::move(initial)),
      smoke_(std::move(smoke)),
      report_(std::move(report)),
      snapshot_(std::move(snapshot)),
      player_(new TovaliPlayer(this)) {
  images.setMaxCost(std::min(kImageCountLimit * kThumbnailCost, kImageCostLimit));
  lastInteraction_.start();
  addEventHandlers();
}

// The window goes first: its video surface frees the render context, which
// must not outlive the player that the QObject children destroy afterwards.
TovaliController::~TovaliController() { delete window; }

void TovaliController::start() {
  createWindow();
  createPlayer();
  window->show();
  window->raise();
  window->activateWindow();

  metricsTimer_ = new QTimer(this);
  metricsTimer_->setInterval(500);
  QObject::connect(metricsTimer_, &QTimer::timeout, this, &TovaliController::metrics);
  metricsTimer_->start();

  tovali_send({{"action", "ready"}});

  if (!smoke_.isEmpty()) {
    smokeRunner_ = new TovaliSmokeRunner(this);
    smokeRunner_->schedule();
  }
  QString chosen = smoke_.isEmpty() ? initial_ : smoke_;
  if (!chosen.isEmpty()) {
    QTimer::singleShot(300, this, [this, chosen] {
      if (smokeRunner_ && smokeRunner_->openThroughDialog()) return;
      tovali_send({{"action", "local"}, {"path", chosen}});
    });
  }
}

void TovaliController::receive(const QJsonObject& event) { events_.dispatch(event); }

void TovaliController::closePlayer() {
  // The core is still running: the receiver is stopped and told so, and
  // nothing is played here any more.
  if (airplayOutput) airplayOutput->stopReturningToLocal(false);
  player_->close();
}
