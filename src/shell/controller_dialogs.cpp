// The source dialogs, the saved-sources menu, and files and links handed to
// the application by the desktop. Each ends in one command; the core checks.
// Also choosing AirPlay, and the hand-over to a receiver and back.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "shell/airplay_output.h"
#include "shell/connect_dialog.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/player.h"
#include "shell/pump.h"
#include "shell/torrent_dialog.h"
#include "shell/url_dialog.h"

using tovali::shell::SourceChoice;

namespace {

// Every dialog is window-modal, like a sheet, and never blocks the loop.
template <typename Dialog>
void showSheet(Dialog* dialog) {
  dialog->setWindowModality(Qt::WindowModal);
  // The dialog frees itself after closing. Deletion is deferred to the event loop, so the accepted
  // handlers below can still read its fields.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace

void TovaliController::connect() {
  auto* dialog = new TovaliConnectDialog(profile, sourceKinds_, window);
  // open() returns at once, so the result arrives here later, and a cancelled dialog changes
  // nothing. The profile is stored as well as sent, because the next connect() fills its dialog
  // from it.
  QObject::connect(dialog, &QDialog::accepted, this, [this, dialog] {
    profile = dialog->config();
    tovali_send({{"action", "connect"}, {"config", profile}});
  });
  showSheet(dialog);
  dialog->fields[1]->setFocus();
}

void TovaliController::openURL() { showURL({}, {}); }

// Serves three callers: openURL with nothing filled in, selectSource with a saved host, and the
// "http-auth" event with the core's config and message. The focus goes to the first field while
// the source is empty, otherwise to the second.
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
    // Accepting with an empty link closes the dialog without sending a command.
    if (QString link = dialog->link(); !link.isEmpty()) tovali_send({{"action", "torrent"}, {"path", link}});
  });
  QObject::connect(dialog, &TovaliTorrentDialog::chooseFile, this, [this] {
    // The panel belongs to the window, not to the torrent dialog, so it does not go away when that
    // dialog is deleted.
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
  // Copied now, because a new listing can replace the model's entries while the panel is open; the
  // handler must not keep the entry pointer.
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
  // Starting from the full path lets one field do both jobs: editing the last part renames,
  // editing the folders before it moves.
  dialog->setTextValue(path);
  dialog->setOkButtonText("Move");
  dialog->setCancelButtonText("Cancel");
  // Emitted on Move only, so Cancel sends nothing. The source path was copied before the dialog
  // opened and stays the same even if the selection changes meanwhile.
  QObject::connect(dialog, &QInputDialog::textValueSelected, this, [path](const QString& destination) {
    tovali_send({{"action", "move"}, {"path", path}, {"destination", destination}});
  });
  showSheet(dialog);
}

void TovaliController::selectSource(int index) {
  // Row 0 of the popup stands for no host, so row n is hosts_[n - 1]. With three hosts, rows 1 to
  // 3 pass, while -1, 0 and 4 are ignored.
  if (index < 1 || index > hosts_.size()) return;
  QJsonObject host = hosts_[index - 1].toObject();
  // Must come before the switch: connect() takes no argument and fills its dialog from profile.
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
  // Hosts are added in the order of hosts_ after the fixed row 0, which selectSource relies on to
  // turn a row back into a host.
  for (const QJsonValue& host : hosts_) sourcePopup->addItem(tovali::shell::sourceTitle(host.toObject(), sourceKinds_));
  sourcePopup->setCurrentIndex(0);
}

void TovaliController::openFile(const QString& path) { tovali_send({{"action", "local"}, {"path", path}}); }

void TovaliController::openURLs(const QStringList& urls) {
  // Entries are handled one by one in order, each sending its own command; one with an unsupported
  // scheme is skipped without a message.
  for (const QString& text : urls) {
    QUrl url(text);
    QString scheme = url.scheme().toLower();
    if (scheme == "magnet") {
      tovali_send({{"action", "torrent"}, {"path", text}});
    } else if (scheme == "http" || scheme == "https") {
      // Both schemes go out as protocol "http"; the source text still says https where the link
      // did.
      tovali_send({{"action", "connect"}, {"config", QJsonObject{{"protocol", "http"}, {"source", url.toString()}}}});
    } else if (url.isLocalFile()) {
      openFile(url.toLocalFile());
    }
  }
}

void TovaliController::airplay() {
  QPushButton* button = controlButtons_[2];
  // Only one output is current at a time. Choosing AirPlay again shows the existing one and leaves
  // its query number alone.
  if (airplayOutput) {
    airplayOutput->showFrom(button);
    return;
  }
  if (!loaded || playbackSession.isEmpty()) {
    status->setText("Open a video before choosing AirPlay");
    return;
  }
  // A new number makes airplayFor refuse late events of an earlier output: once this is 5, an
  // "airplay-ready" carrying query 4 is dropped.
  airplayQuery += 1;
  auto* output = new TovaliAirPlayOutput(this);
  output->testLocalReceiver = TovaliAirPlayOutput::testReceiverRequested(smoke_);
  output->mediaTitle = videoTitle_->text();
  output->mediaDuration = duration;
  // The callbacks outlive neither side, and belong to this session and query.
  QPointer<TovaliController> self(this);
  QPointer<TovaliAirPlayOutput> weak(output);
  const QString session = playbackSession;
  // QJsonValue has a constructor for qint64 but none for quint64, hence the cast.
  const auto query = static_cast<qint64>(airplayQuery);
  output->localPosition = [self] { return self ? self->playbackNow() : 0.0; };
  output->onConnect = [self, weak, session] {
    if (self && weak) self->airplayConnected(weak, session);
  };
  // The core is told even if the controller is already gone. The weak pointer may be null by then,
  // in which case airplayStopped only reports a failure.
  output->onStop = [self, weak, session, query](bool returning, bool pause, const QString& failure, double at) {
    tovali_send({{"action", "airplay-stop"}, {"session", session}, {"query", query}});
    if (self) self->airplayStopped(weak, session, returning, pause, failure, at);
  };
  // Set before the command goes out, so that the core's replies find the output through
  // airplayFor.
  airplayOutput = output;
  output->showFrom(button);
  tovali_send({{"action", "airplay-prepare"},
               {"session", session},
               {"query", query},
               {"enabled", resilientButton->isChecked()}});
}

void TovaliController::airplayConnected(TovaliAirPlayOutput* output, const QString& session) {
  // A connection that completes after another output was chosen or another video started must not
  // take over playback.
  if (output != airplayOutput || session != playbackSession) return;
  // Position and pause state are read before the local player is paused below; otherwise the
  // receiver could inherit that pause instead of the user's own choice.
  const double at = playbackNow();
  const bool pause = paused;
  player_->setOption("pause", "yes");
  usingAirPlay = true;
  player_->setIgnoringEvents(true);
  loadingVideo = false;
  // Moving the number on makes receiveSceneSeek drop the answer to a scene search still running,
  // which would otherwise move the receiver's playback.
  sceneQuery += 1;
  sceneStatus_.clear();
  output->setBufferSeconds(resilientButton->isChecked() ? 120 : 30);
  output->startAt(at, pause);
  layoutAirPlay();
  status->setText("Playing on AirPlay");
}

void TovaliController::airplayStopped(TovaliAirPlayOutput* output, const QString& session, bool returning, bool pause,
                                      const QString& failure, double at) {
  // A repeated or late stop skips this block but still shows its failure. The null test matters
  // because a null output would equal an airplayOutput that is already cleared.
  if (output && output == airplayOutput) {
    // Cleared before seekTo and setPaused below, so that both act on the local player again and
    // not on the output being discarded.
    usingAirPlay = false;
    player_->setIgnoringEvents(false);
    airplayOutput = nullptr;
    // It is still inside the call that stopped it.
    output->deleteLater();
    layoutAirPlay();
    // Local playback resumes only if that was asked for and the same video is still current;
    // otherwise the position belongs to another session.
    if (returning && session == playbackSession) {
      ended = false;
      seekTo(at);
      setPaused(pause);
      status->setText("Playing on this computer");
    }
  }
  if (!failure.isEmpty()) error(failure);
}
