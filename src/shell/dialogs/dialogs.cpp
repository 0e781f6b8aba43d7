#include "shell/dialogs/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "shell/dialogs/connect_dialog.h"
#include "shell/dialogs/torrent_dialog.h"
#include "shell/dialogs/url_dialog.h"
#include "shell/link/core_link.h"

namespace {

template <typename Dialog>
void showSheet(Dialog* dialog) {
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace

TovaliDialogs::TovaliDialogs(QWidget* window, TovaliCoreLink* link, QObject* parent)
    : QObject(parent), window_(window), link_(link) {}

void TovaliDialogs::connectTo(const QJsonObject& profile, const QJsonArray& kinds) {
  auto* dialog = new TovaliConnectDialog(profile, kinds, window_);
  dialog->browseNearby(QDBusConnection::systemBus());
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    const QJsonObject config = dialog->config();
    emit profileChosen(config);
    link_->connectTo(config);
  });
  showSheet(dialog);
  dialog->fields[1]->setFocus();
}

void TovaliDialogs::openUrl(const QJsonObject& config, const QString& message) {
  auto* dialog = new TovaliUrlDialog(config, message, window_);
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    const QJsonObject chosen = dialog->config();
    emit profileChosen(chosen);
    link_->connectTo(chosen);
  });
  showSheet(dialog);
  (config.value("source").toString().isEmpty() ? dialog->fields[0] : dialog->fields[1])->setFocus();
}

void TovaliDialogs::openTorrent() {
  auto* dialog = new TovaliTorrentDialog(window_);
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    if (QString link = dialog->link(); !link.isEmpty()) link_->openTorrent(link);
  });
  QObject::connect(dialog, &TovaliTorrentDialog::chooseFile, this, [this] {
    auto* panel = new QFileDialog(window_, "Choose .torrent", QString(), "Torrent files (*.torrent)");
    panel->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(panel, &QFileDialog::fileSelected, this, [this](const QString& path) { link_->openTorrent(path); });
    showSheet(panel);
  });
  showSheet(dialog);
  dialog->linkField->setFocus();
}

void TovaliDialogs::openLocal() {
  // One file or one folder: the panel accepts either.
  auto* panel = new QFileDialog(window_, "Open File or Folder");
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setLabelText(QFileDialog::Accept, "Open");
  QObject::connect(panel, &QFileDialog::fileSelected, this, [this](const QString& path) { link_->openLocal(path); });
  showSheet(panel);
}

void TovaliDialogs::download(const QJsonObject& entry) {
  if (entry.value("dir").toBool()) return;
  const QString path = entry.value("path").toString();
  auto* panel = new QFileDialog(window_, "Download", entry.value("name").toString());
  panel->setAcceptMode(QFileDialog::AcceptSave);
  // Downloads never replace a file, so offering to replace one would mislead.
  panel->setOption(QFileDialog::DontConfirmOverwrite);
  panel->selectFile(entry.value("name").toString());
  QObject::connect(panel, &QFileDialog::fileSelected, this,
                   [this, path](const QString& destination) { link_->download(path, destination); });
  showSheet(panel);
}

void TovaliDialogs::move(const QJsonObject& entry) {
  const QString path = entry.value("path").toString();
  auto* dialog = new QInputDialog(window_);
  dialog->setObjectName("moveDialog");
  dialog->setWindowTitle("Move or rename");
  dialog->setLabelText("Enter a new name or an absolute destination path on this server. Existing files will not be "
                       "replaced.");
  dialog->setTextValue(path);
  dialog->setOkButtonText("Move");
  dialog->setCancelButtonText("Cancel");
  QObject::connect(dialog, &QInputDialog::textValueSelected, this,
                   [this, path](const QString& destination) { link_->move(path, destination); });
  showSheet(dialog);
}

void TovaliDialogs::trust(const QJsonObject& event) {
  const QString host = event.value("host").toString();
  const QString fingerprint = event.value("fingerprint").toString();
  const QJsonObject config = event.value("config").toObject();
  auto* alert = new QMessageBox(window_);
  alert->setObjectName("trustAlert");
  alert->setText("Trust this SSH server?");
  alert->setInformativeText(host + "\n\n" + fingerprint +
                            "\n\nCompare this fingerprint with your server administrator. Tovali will remember the "
                            "key for future connections.");
  QPushButton* trusted = alert->addButton("Trust and Connect", QMessageBox::AcceptRole);
  alert->addButton("Cancel", QMessageBox::RejectRole);
  QObject::connect(alert, &QMessageBox::buttonClicked, this,
                   [this, trusted, config, fingerprint](QAbstractButton* clicked) {
                     if (clicked != trusted) return;
                     QJsonObject accepted = config;
                     accepted["trust"] = fingerprint;
                     link_->connectTo(accepted);
                   });
  showSheet(alert);
}

void TovaliDialogs::alert(const QString& text) {
  auto* alert = new QMessageBox(QMessageBox::NoIcon, "Tovali", "Tovali", QMessageBox::Ok, window_);
  alert->setInformativeText(text);
  alert->setObjectName("errorAlert");
  showSheet(alert);
}
