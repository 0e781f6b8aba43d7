#include "shell/controller.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include "shell/pump.h"
#include "shell/list_model.h"

namespace {
// The thumbnail cache holds at most 96 images and 12 MiB; every image costs
// the same 82,944, so one cost limit enforces both.
constexpr int kImageCountLimit = 96;
constexpr int kImageCostLimit = 12582912;
}  // namespace

TovaliController::TovaliController(QString initial, QString smoke, QString report, QString snapshot)
    : initial(std::move(initial)), smoke(std::move(smoke)), report(std::move(report)), snapshot(std::move(snapshot)) {
  images.setMaxCost(std::min(kImageCountLimit * kThumbnailCost, kImageCostLimit));
  lastInteraction.start();
}

TovaliController::~TovaliController() { delete window; }

void TovaliController::start() {
  createMenu();
  createWindow();
  createPlayer();
  window->show();
  window->raise();
  window->activateWindow();

  metricsTimer = new QTimer(this);
  metricsTimer->setInterval(500);
  QObject::connect(metricsTimer, &QTimer::timeout, this, &TovaliController::metrics);
  metricsTimer->start();

  tovali_send({{"action", "ready"}});

  QString chosen = smoke.isEmpty() ? initial : smoke;
  if (!chosen.isEmpty()) {
    QTimer::singleShot(300, this, [this, chosen] {
      if (!smoke.isEmpty()) {
        // The smoke test drives the whole application; it comes with its own issue.
        std::fputs("Tovali: smoke mode is not available yet\n", stderr);
        return;
      }
      tovali_send({{"action", "local"}, {"path", chosen}});
    });
  }
}

