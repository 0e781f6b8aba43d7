// The source dialogs, the saved-sources menu, and files and links handed to
// the application by the desktop. Each ends in one command; the core checks.
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QUrl>

#include "shell/connect_dialog.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/pump.h"
#include "shell/torrent_dialog.h"
#include "shell/url_dialog.h"

using tovali::shell::SourceChoice;

namespace {

// Every dialog is window-modal, like a sheet, and never blocks the loop.
template <typename Dialog>
void showSheet(Dialog* dialog) {
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace

void TovaliController::connect() {
  auto* dialog = new TovaliConnectDialog(profile, sourceKinds_, window);
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    profile = dialog->config();
    tovali_send({{"action", "connect"}, {"config", profile}});
  });
  showSheet(dialog);
  dialog->fields[1]->setFocus();
}

void TovaliController::openURL() { showURL({}, {}); }

void TovaliController::showURL(const QJsonObject& config, const QString& message) {
  auto* dialog = new TovaliURLDialog(config, message, window);
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    profile = dialog->config();
    tovali_send({{"action", "connect"}, {"config", profile}});
  });
  showSheet(dialog);
  (config.value("source").toString().isEmpty() ? dialog->fields[0] : dialog->fields[1])->setFocus();
}

void TovaliController::openTorrent() {
  auto* dialog = new TovaliTorrentDialog(window);
  QObject::connect(dialog, &QDialog::accepted, this, [dialog] {
    if (QString link = dialog->link(); !link.isEmpty()) tovali_send({{"action", "torrent"}, {"path", link}});
  });
  QObject::connect(dialog, &TovaliTorrentDialog::chooseFile, this, [this] {
    auto* panel = new QFileDialog(window, "Choose .torrent", QString(), "Torrent files (*.torrent)");
    panel->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(panel, &QFileDialog::fileSelected, this,
                     [](const QString& path) { tovali_send({{"action", "torrent"}, {"path", path}}); });
    showSheet(panel);
  });
  showSheet(dialog);
  dialog->linkField->setFocus();
}

void TovaliController::openLocal() {
  // One file or one folder: the panel accepts either.
  auto* panel = new QFileDialog(window, "Open File or Folder");
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setLabelText(QFileDialog::Accept, "Open");
  QObject::connect(panel, &QFileDialog::fileSelected, this,
                   [](const QString& path) { tovali_send({{"action", "local"}, {"path", path}}); });
  showSheet(panel);
}

void TovaliController::download() {
  const QJsonObject* entry = selected();
  if (!entry || entry->value("dir").toBool()) return;
  QString path = entry->value("path").toString();
  auto* panel = new QFileDialog(window, "Download", entry->value("name").toString());
  panel->setAcceptMode(QFileDialog::AcceptSave);
  // Downloads never replace a file, so offering to replace one would mislead.
  panel->setOption(QFileDialog::DontConfirmOverwrite);
  panel->selectFile(entry->value("name").toString());
  QObject::connect(panel, &QFileDialog::fileSelected, this, [path](const QString& destination) {
    tovali_send({{"action", "download"}, {"path", path}, {"destination", destination}});
  });
  showSheet(panel);
}

void TovaliController::move() {
  const QJsonObject* entry = selected();
  if (!entry) return;
  QString path = entry->value("path").toString();
  auto* dialog = new QInputDialog(window);
  dialog->setObjectName("moveDialog");
  dialog->setWindowTitle("Move or rename");
  dialog->setLabelText("Enter a new name or an absolute destination path on this server. Existing files will not be "
                       "replaced.");
  dialog->setTextValue(path);
  dialog->setOkButtonText("Move");
  dialog->setCancelButtonText("Cancel");
  QObject::connect(dialog, &QInputDialog::textValueSelected, this, [path](const QString& destination) {
    tovali_send({{"action", "move"}, {"path", path}, {"destination", destination}});
  });
  showSheet(dialog);
}

void TovaliController::selectSource(int index) {
  if (index < 1 || index > hosts_.size()) return;
  QJsonObject host = hosts_[index - 1].toObject();
  profile = host;
  switch (tovali::shell::sourceChoice(host, sourceKinds_)) {
    case SourceChoice::Connect:
      tovali_send({{"action", "connect"}, {"config", host}});
      break;
    case SourceChoice::URLDialog:
      showURL(host, {});
      break;
    case SourceChoice::ConnectDialog:
      connect();
      break;
  }
}

void TovaliController::rebuildSources() {
  while (sourcePopup->count() > 1) sourcePopup->removeItem(1);
  for (const QJsonValue& host : hosts_) sourcePopup->addItem(tovali::shell::sourceTitle(host.toObject(), sourceKinds_));
  sourcePopup->setCurrentIndex(0);
}

void TovaliController::openFile(const QString& path) { tovali_send({{"action", "local"}, {"path", path}}); }

void TovaliController::openURLs(const QStringList& urls) {
  for (const QString& text : urls) {
    QUrl url(text);
    QString scheme = url.scheme().toLower();
    if (scheme == "magnet") {
      tovali_send({{"action", "torrent"}, {"path", text}});
    } else if (scheme == "http" || scheme == "https") {
      tovali_send({{"action", "connect"}, {"config", QJsonObject{{"protocol", "http"}, {"source", url.toString()}}}});
    } else if (url.isLocalFile()) {
      openFile(url.toLocalFile());
    }
  }
}

// The AirPlay button and menu item only say that this build cannot play there.
void TovaliController::airplay() { status->setText("AirPlay is not available yet"); }
