// The source dialogs, the saved-sources menu, and files and links handed to
// the application by the desktop. Each ends in one command; the core checks.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "shell/connect_dialog.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/pump.h"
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
  auto* dialog = new TovaliConnectDialog(profile, window);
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
  auto* dialog = new QDialog(window);
  dialog->setObjectName("torrentDialog");
  dialog->setWindowTitle("Open torrent or magnet link");
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(new QLabel("<b>Open torrent or magnet link</b>", dialog));
  auto* informative = new QLabel(
      "Paste a magnet link, or choose a .torrent file. Its files appear in the browser and download as needed.", dialog);
  informative->setWordWrap(true);
  column->addWidget(informative);
  auto* link = new QLineEdit(dialog);
  link->setPlaceholderText("magnet:?xt=…");
  link->setFixedSize(448, 28);
  column->addWidget(link);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* open = buttons->addButton("Open Magnet", QDialogButtonBox::AcceptRole);
  QPushButton* choose = buttons->addButton("Choose .torrent…", QDialogButtonBox::ActionRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  open->setDefault(true);
  column->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(dialog, &QDialog::accepted, this, [link] {
    QString text = tovali::shell::trimmedLink(link->text());
    if (!text.isEmpty()) tovali_send({{"action", "torrent"}, {"path", text}});
  });
  QObject::connect(choose, &QPushButton::clicked, this, [this, dialog] {
    dialog->reject();
    auto* panel = new QFileDialog(window, "Choose .torrent", QString(), "Torrent files (*.torrent)");
    panel->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(panel, &QFileDialog::fileSelected, this,
                     [](const QString& path) { tovali_send({{"action", "torrent"}, {"path", path}}); });
    showSheet(panel);
  });
  showSheet(dialog);
  link->setFocus();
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
