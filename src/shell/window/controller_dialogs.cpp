// Saved sources, the source dialogs the window's buttons open, and files
// and links handed to the application by the desktop. Each ends in one
// command; the core checks.
#include <QComboBox>
#include <QUrl>

#include "shell/dialogs/dialogs.h"
#include "shell/link/core_link.h"
#include "shell/ui/formats.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

using tovali::shell::SourceChoice;

void TovaliController::connect() { dialogs_->connectTo(state_.profile, state_.sourceKinds); }

void TovaliController::openTorrent() { dialogs_->openTorrent(); }

void TovaliController::selectSource(int index) {
  if (index < 1 || index > state_.hosts.size()) return;
  QJsonObject host = state_.hosts[index - 1].toObject();
  state_.profile = host;
  switch (tovali::shell::sourceChoice(host, state_.sourceKinds)) {
    case SourceChoice::Connect:
      link_->connectTo(host);
      break;
    case SourceChoice::UrlDialog:
      dialogs_->openUrl(host);
      break;
    case SourceChoice::ConnectDialog:
      connect();
      break;
  }
}

void TovaliController::rebuildSources() {
  QComboBox* popup = window_->sourcePopup();
  while (popup->count() > 1) popup->removeItem(1);
  for (const QJsonValue& host : state_.hosts) {
    popup->addItem(tovali::shell::sourceTitle(host.toObject(), state_.sourceKinds));
  }
  popup->setCurrentIndex(0);
}

void TovaliController::openFile(const QString& path) { link_->openLocal(path); }

void TovaliController::openUrls(const QStringList& urls) {
  for (const QString& text : urls) {
    QUrl url(text);
    QString scheme = url.scheme().toLower();
    if (scheme == "magnet") {
      link_->openTorrent(text);
    } else if (scheme == "http" || scheme == "https") {
      link_->connectTo({{"protocol", "http"}, {"source", url.toString()}});
    } else if (url.isLocalFile()) {
      openFile(url.toLocalFile());
    }
  }
}
