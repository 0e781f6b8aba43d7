// What the shell does with each event of the core. Results of superseded
// work are recognised by their generation, session or query and dropped.
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "shell/airplay_output.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/list_model.h"
#include "shell/player.h"
#include "shell/pump.h"
#include "shell/seek_panel.h"
#include "shell/smoke_runner.h"
#include "shell/video.h"

namespace {

// JSON numbers arrive as doubles, and converting a negative one to an unsigned type is undefined,
// so only positive values are cast. 7 gives 7, while -1, a missing key and text all give 0.
quint64 unsignedField(const QJsonObject& event, const char* key) {
  double value = event.value(key).toDouble();
  return value > 0 ? static_cast<quint64>(value) : 0;
}

// A missing key or another type reads as an empty list, so callers can loop over the result
// without checking.
QJsonArray listField(const QJsonObject& event, const char* key) {
  QJsonValue value = event.value(key);
  return value.isArray() ? value.toArray() : QJsonArray();
}

}  // namespace

// Runs in the constructor, while the widget pointers are still null. The handlers read them only
// when an event arrives, so no event may be dispatched before createWindow has run.
void TovaliController::addEventHandlers() {
  events_.on("status", [this](const QJsonObject& event) { status->setText(event.value("text").toString()); });
  events_.on("transfer", [this](const QJsonObject& event) {
    // A rate of 12.34 with 4 active reads becomes "12.3 MiB/s · 4 parallel reads".
    transferSummary = QString::asprintf("%.1f MiB/s · ", event.value("rate").toDouble()) +
                      event.value("active").toVariant().toString() + " parallel reads";
  });
  events_.on("error", [this](const QJsonObject& event) { error(event.value("text").toString()); });
  events_.on("hosts", [this](const QJsonObject& event) {
    hosts_ = listField(event, "hosts");
    // Replaced before rebuildSources, which builds the titles from both lists. An event without
    // kinds keeps those received earlier.
    if (event.contains("kinds")) sourceKinds_ = listField(event, "kinds");
    rebuildSources();
    if (event.contains("preload")) preloadButton->setChecked(event.value("preload").toBool());
  });
  events_.on("http-auth", [this](const QJsonObject& event) {
    showURL(event.value("config").toObject(), event.value("text").toString());
  });
  events_.on("profile", [this](const QJsonObject& event) { profile = event.value("config").toObject(); });
  events_.on("connected", [this](const QJsonObject& event) {
    connectionLabel->setText(event.value("label").toString());
    readOnly = event.value("readonly").toBool();
  });
  events_.on("loading", [this](const QJsonObject& event) { receiveLoading(event); });
  events_.on("listing", [this](const QJsonObject& event) { receiveListing(event); });
  events_.on("thumbnail", [this](const QJsonObject& event) { receiveThumbnail(event); });
  events_.on("scene-status", [this](const QJsonObject& event) { receiveSceneStatus(event); });
  events_.on("scene-seek", [this](const QJsonObject& event) { receiveSceneSeek(event); });
  events_.on("seek-points", [this](const QJsonObject& event) { receiveSeekPoints(event); });
  events_.on("seek-point", [this](const QJsonObject& event) { receiveSeekPoint(event); });
  // "seek-window" needs nothing from the shell: the core follows the position
  // through "metrics" and "seek-position" on its own.
  events_.on("stop", [this](const QJsonObject&) { receiveStop(); });
  events_.on("preparing", [this](const QJsonObject& event) { receivePreparing(event); });
  events_.on("torrent-buffering", [this](const QJsonObject& event) { receiveTorrentBuffering(event); });
  events_.on("torrent-status", [this](const QJsonObject& event) { receiveTorrentStatus(event); });
  events_.on("prepare-error", [this](const QJsonObject& event) { receivePrepareError(event); });
  events_.on("play", [this](const QJsonObject& event) { receivePlay(event); });
  events_.on("trust", [this](const QJsonObject& event) { receiveTrust(event); });
  events_.on("airplay-progress", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = airplayFor(event)) output->preparationProgress(event.value("text").toString());
  });
  events_.on("airplay-error", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = airplayFor(event)) output->fail(event.value("text").toString());
  });
  events_.on("airplay-ready", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = airplayFor(event)) output->receiveReady(event);
  });
}

bool TovaliController::sameSession(const QJsonObject& event) const {
  QString session = event.value("session").toString();
  // A missing session reads as no text, which never equals a live session.
  return !session.isEmpty() && session == playbackSession;
}

// The result may be null even for a matching event, because the output may have stopped meanwhile;
// callers test it before use.
TovaliAirPlayOutput* TovaliController::airplayFor(const QJsonObject& event) const {
  if (!sameSession(event) || unsignedField(event, "query") != airplayQuery) return nullptr;
  return airplayOutput;
}

// Opens a new generation, which the listing and thumbnails that follow must carry. The old rows
// stay in the model until receiveListing replaces them.
void TovaliController::receiveLoading(const QJsonObject& event) {
  generation = unsignedField(event, "generation");
  thumbnailPaths.clear();
  imageLoads.clear();
  pathLabel->setText(event.value("path").toString());
  folder = event.value("path").toString();
}

void TovaliController::receiveListing(const QJsonObject& event) {
  // If another folder was opened meanwhile, generation has moved on, say from 7 to 8, and the late
  // listing of 7 must not fill the new folder's list.
  if (unsignedField(event, "generation") != generation) return;
  QList<QJsonObject> entries;
  for (const QJsonValue& entry : listField(event, "entries")) entries.append(entry.toObject());
  images.clear();
  // The remembered row would point at a different entry in the new list.
  clickedRow_ = -1;
  model->setEntries(std::move(entries));
  scrolled();
  if (smokeRunner_) smokeRunner_->listingShown();
}

void TovaliController::receiveThumbnail(const QJsonObject& event) {
  if (unsignedField(event, "generation") != generation || !previewsButton->isChecked()) return;
  QString path = event.value("path").toString();
  // Stored even when the row is off screen, so the picture can still be found once that row is
  // drawn.
  thumbnailPaths.insert(path, event.value("image").toString());
  // Only rows on screen now are decoded; others wait until they are drawn.
  QModelIndex first = table->indexAt(QPoint(1, 0));
  // Pixels count from 0, so a viewport 560 high is probed at 559. A short list has no row there,
  // and the model's last row is taken instead: with three rows, end is 2.
  QModelIndex last = table->indexAt(QPoint(1, table->viewport()->height() - 1));
  if (!first.isValid()) return;
  int end = last.isValid() ? last.row() : model->rowCount() - 1;
  int row = model->rowOf(path);
  // A path that is not in the listing gives row -1, which fails the first comparison.
  if (row >= first.row() && row <= end) loadThumbnail(path);
}

void TovaliController::receiveSceneStatus(const QJsonObject& event) {
  if (!sameSession(event) || unsignedField(event, "query") != sceneQuery) return;
  sceneStatus_ = event.value("text").toString();
  status->setText(sceneStatus_);
  showVideoControls();
}

void TovaliController::receiveSceneSeek(const QJsonObject& event) {
  if (!sameSession(event) || unsignedField(event, "query") != sceneQuery) return;
  seekTo(event.value("time").toDouble());
  status->setText("Jumped to detected scene change");
}

void TovaliController::receiveTorrentBuffering(const QJsonObject& event) {
  // Once the video plays, fails or is stopped, preparingVideo is false, and a late buffering text
  // must not overwrite the labels.
  if (!sameSession(event) || !preparingVideo) return;
  QString text = event.value("text").toString();
  emptyDetail_->setText(text);
  bufferLabel_->setText(text);
  status->setText(tovali::shell::torrentCounts(event));
}

void TovaliController::receiveTorrentStatus(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The figures replace themselves at once, another message only once it has
  // stood for five seconds, so the user gets to read it.
  const QString shown = status->text();
  // The clock starts when a message is first noticed here, not when it was set. If "Jumped to
  // detected scene change" is noticed at 0 s, events at 2 s and 4 s leave it standing, and one at
  // 5 s replaces it.
  if (shown != torrentCounts_ && shown != statusSeen_) {
    statusSeen_ = shown;
    statusSeenFor_.start();
  }
  // Must be worked out before torrentCounts_ changes on the next statement; compared with the new
  // figures, the old ones would look like another message and be held back.
  const bool read = shown.isEmpty() || shown == torrentCounts_ || statusSeenFor_.elapsed() >= 5000;
  torrentCounts_ = tovali::shell::torrentCounts(event);
  if (read) status->setText(torrentCounts_);
}

void TovaliController::receivePrepareError(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // Ends the state receivePreparing began. The session is kept, so further events of this session
  // are still accepted.
  preparingVideo = false;
  loadingVideo = false;
  emptyTitle->setText("Video could not be prepared");
  emptyDetail_->setText("Select the video to retry.");
  error(event.value("text").toString());
}

void TovaliController::resetSeekPanel() {
  seekPanel->reset();
  seekPending = false;
}

void TovaliController::receiveSeekPoints(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The old cards go first, because receiveSeekPoint addresses cards by index and an index must
  // refer to the new set.
  resetSeekPanel();
  seekPanel->setPoints(event.value("times").toArray());
  seekPanel->layoutInStage();
}

void TovaliController::receiveSeekPoint(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The panel ignores an index outside its cards; a missing one reads as such.
  seekPanel->updatePoint(event.value("index").toInt(-1), event.value("ready").toBool(), event.value("image").toString(),
                         event.value("retrying").toBool());
}

void TovaliController::receiveStop() {
  // The output goes first, with no return to local playback, since the video it would return to is
  // ending too.
  if (airplayOutput) airplayOutput->stopReturningToLocal(false);
  loadingVideo = false;
  preparingVideo = false;
  // With no session, sameSession refuses events still on their way for the stopped video, such as
  // scene results and seek points.
  playbackSession.clear();
  resetSeekPanel();
  player_->command({"stop"});
  loaded = false;
}

void TovaliController::receivePreparing(const QJsonObject& event) {
  if (airplayOutput) airplayOutput->stopReturningToLocal(false);
  // The old video stops now, as the address of the new one arrives only later with the "play"
  // event.
  player_->command({"stop"});
  preparingVideo = true;
  loadingVideo = true;
  loaded = false;
  ended = false;
  // Set this early so that buffering, status and error events pass sameSession before playback
  // starts.
  playbackSession = event.value("session").toString();
  buffered_ = position = duration = 0;
  resetSeekPanel();
  videoTitle_->setText(event.value("name").toString());
  emptyTitle->setText("Preparing video…");
  emptyDetail_->setText("Connecting to peers and buffering the video.");
  emptyTitle->show();
  emptyDetail_->show();
}

// Works with or without a preceding "preparing" event, so it sets the session, title and counters
// again itself.
void TovaliController::receivePlay(const QJsonObject& event) {
  if (airplayOutput) airplayOutput->stopReturningToLocal(false);
  preparingVideo = false;
  loadingVideo = true;
  ended = false;
  seekPanel->undismiss();
  playbackSession = event.value("session").toString();
  // Numbering can start over for each video because results are checked against the session too:
  // query 3 of the last video does not match query 3 of this one.
  sceneQuery = 0;
  sceneStatus_.clear();
  resetSeekPanel();
  // Stays false until the player has opened the file; airplay() refuses to start before then.
  loaded = false;
  buffered_ = duration = position = 0;
  QString name = event.value("name").toString();
  videoTitle_->setText(name);
  window->setWindowTitle("Tovali — " + name);
  // In seconds, and set before loadfile so that it applies to this file. A torrent gets 120
  // instead of 20, because its data may have to wait for peers.
  player_->setOption("network-timeout", event.value("torrent").toBool() ? "120" : "20");
  player_->command({"loadfile", event.value("url").toString()});
  // mpv keeps its pause state from one file to the next, so a video opened after a paused one
  // would otherwise stand still.
  player_->setOption("pause", "no");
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
  // The config and fingerprint are captured by value, so what is accepted is exactly what this
  // alert showed, even if another event arrives while it is open.
  QObject::connect(alert, &QMessageBox::buttonClicked, this, [trust, config, fingerprint](QAbstractButton* clicked) {
    if (clicked != trust) return;
    QJsonObject trusted = config;
    // Accepting repeats the connect command with the fingerprint added to a copy of the config.
    // Other buttons send nothing.
    trusted["trust"] = fingerprint;
    tovali_send({{"action", "connect"}, {"config", trusted}});
  });
  alert->open();
}
