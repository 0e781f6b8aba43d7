// What the shell does with each event of the core. Results of superseded
// work are recognised by their generation, session or query and dropped.
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/list_model.h"
#include "shell/pump.h"
#include "shell/video.h"

namespace {

quint64 unsignedField(const QJsonObject& event, const char* key) {
  double value = event.value(key).toDouble();
  return value > 0 ? static_cast<quint64>(value) : 0;
}

QJsonArray listField(const QJsonObject& event, const char* key) {
  QJsonValue value = event.value(key);
  return value.isArray() ? value.toArray() : QJsonArray();
}

}  // namespace

void TovaliController::receive(const QJsonObject& event) {
  QString type = event.value("type").toString();
  QString session = event.value("session").toString();
  // A missing session reads as no text, which never equals a live session.
  bool sameSession = !session.isEmpty() && session == playbackSession;

  if (type == "status") {
    status->setText(event.value("text").toString());
  } else if (type == "transfer") {
    transferSummary = QString::asprintf("%.1f MiB/s · ", event.value("rate").toDouble()) +
                      event.value("active").toVariant().toString() + " parallel reads";
  } else if (type == "error") {
    error(event.value("text").toString());
  } else if (type == "hosts") {
    hosts = listField(event, "hosts");
    rebuildSources();
    if (event.contains("preload")) preloadButton->setChecked(event.value("preload").toBool());
  } else if (type == "http-auth") {
    showURL(event.value("config").toObject(), event.value("text").toString());
  } else if (type == "profile") {
    profile = event.value("config").toObject();
  } else if (type == "connected") {
    connectionLabel->setText(event.value("label").toString());
    readOnly = event.value("readonly").toBool();
  } else if (type == "loading") {
    generation = unsignedField(event, "generation");
    thumbnailPaths.clear();
    imageLoads.clear();
    pathLabel->setText(event.value("path").toString());
    folder = event.value("path").toString();
  } else if (type == "listing") {
    receiveListing(event);
  } else if (type == "thumbnail") {
    receiveThumbnail(event);
  } else if (type == "scene-status") {
    if (!sameSession || unsignedField(event, "query") != sceneQuery) return;
    sceneStatus = event.value("text").toString();
    status->setText(sceneStatus);
    showVideoControls();
  } else if (type == "scene-seek") {
    if (!sameSession || unsignedField(event, "query") != sceneQuery) return;
    seekTo(event.value("time").toDouble());
    status->setText("Jumped to detected scene change");
  } else if (type == "seek-points" || type == "seek-point") {
    // The seek panel takes these once it exists; until then they only need
    // their session check.
    if (!sameSession) return;
  } else if (type == "airplay-progress" || type == "airplay-error" || type == "airplay-ready") {
    // The AirPlay output takes these once it exists.
    if (!sameSession || unsignedField(event, "query") != airplayQuery) return;
  } else if (type == "stop") {
    receiveStop();
  } else if (type == "preparing") {
    receivePreparing(event);
  } else if (type == "torrent-buffering") {
    if (!sameSession || !preparingVideo) return;
    QString text = event.value("text").toString();
    emptyDetail->setText(text);
    bufferLabel->setText(text);
    status->setText(text);
  } else if (type == "prepare-error") {
    if (!sameSession) return;
    preparingVideo = false;
    loadingVideo = false;
    emptyTitle->setText("Video could not be prepared");
    emptyDetail->setText("Select the video to retry.");
    error(event.value("text").toString());
  } else if (type == "play") {
    receivePlay(event);
  } else if (type == "trust") {
    receiveTrust(event);
  }
}

void TovaliController::receiveListing(const QJsonObject& event) {
  if (unsignedField(event, "generation") != generation) return;
  entries.clear();
  for (const QJsonValue& entry : listField(event, "entries")) entries.append(entry.toObject());
  images.clear();
  clickedRow = -1;
  model->reload();
  scrolled();
}

void TovaliController::receiveThumbnail(const QJsonObject& event) {
  if (unsignedField(event, "generation") != generation || !previewsButton->isChecked()) return;
  QString path = event.value("path").toString();
  thumbnailPaths.insert(path, event.value("image").toString());
  // Only rows on screen now are decoded; others wait until they are drawn.
  QModelIndex first = table->indexAt(QPoint(1, 0));
  QModelIndex last = table->indexAt(QPoint(1, table->viewport()->height() - 1));
  if (!first.isValid()) return;
  int end = last.isValid() ? last.row() : static_cast<int>(entries.size()) - 1;
  for (int row = first.row(); row <= end && row < entries.size(); ++row) {
    if (entries[row].value("path").toString() == path) {
      loadThumbnail(path);
      return;
    }
  }
}

void TovaliController::receiveStop() {
  loadingVideo = false;
  preparingVideo = false;
  playbackSession.clear();
  resetSeekPanel();
  command({"stop"});
  loaded = false;
}

void TovaliController::receivePreparing(const QJsonObject& event) {
  command({"stop"});
  preparingVideo = true;
  loadingVideo = true;
  loaded = false;
  ended = false;
  playbackSession = event.value("session").toString();
  buffered = position = duration = 0;
  resetSeekPanel();
  videoTitle->setText(event.value("name").toString());
  emptyTitle->setText("Preparing video…");
  emptyDetail->setText("Connecting to peers and buffering the video.");
  emptyTitle->show();
  emptyDetail->show();
}

void TovaliController::receivePlay(const QJsonObject& event) {
  preparingVideo = false;
  loadingVideo = true;
  ended = false;
  previewDismissed = false;
  playbackSession = event.value("session").toString();
  sceneQuery = 0;
  sceneStatus.clear();
  resetSeekPanel();
  loaded = false;
  buffered = duration = position = 0;
  QString name = event.value("name").toString();
  videoTitle->setText(name);
  window->setWindowTitle("Tovali — " + name);
  setOption("network-timeout", event.value("torrent").toBool() ? "120" : "20");
  command({"loadfile", event.value("url").toString()});
  setOption("pause", "no");
  video->setFocus();
}

void TovaliController::receiveTrust(const QJsonObject& event) {
  QString host = event.value("host").toString();
  QString fingerprint = event.value("fingerprint").toString();
  QJsonObject config = event.value("config").toObject();
  auto* alert = new QMessageBox(window);
  alert->setObjectName("trustAlert");
  alert->setText("Trust this SSH server?");
  alert->setInformativeText(host + "\n\n" + fingerprint +
                            "\n\nCompare this fingerprint with your server administrator. Tovali will remember the "
                            "key for future connections.");
  QPushButton* trust = alert->addButton("Trust and Connect", QMessageBox::AcceptRole);
  alert->addButton("Cancel", QMessageBox::RejectRole);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(alert, &QMessageBox::buttonClicked, this, [trust, config, fingerprint](QAbstractButton* clicked) {
    if (clicked != trust) return;
    QJsonObject trusted = config;
    trusted["trust"] = fingerprint;
    tovali_send({{"action", "connect"}, {"config", trusted}});
  });
  alert->open();
}
