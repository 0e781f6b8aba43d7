// What the shell does with each event of the core. Results of superseded
// work are recognised by their generation, session or query and dropped.
#include <QCheckBox>
#include <QLabel>
#include <QListView>

#include "shell/airplay/handover.h"
#include "shell/airplay/output.h"
#include "shell/browse/list_model.h"
#include "shell/dialogs/dialogs.h"
#include "shell/player/local_playback.h"
#include "shell/player/video.h"
#include "shell/resume/note.h"
#include "shell/seek/panel.h"
#include "shell/ui/formats.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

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

void TovaliController::addEventHandlers() {
  events_.on("status", [this](const QJsonObject& event) { window_->status()->setText(event.value("text").toString()); });
  events_.on("transfer", [this](const QJsonObject& event) {
    state_.transferSummary = QString::asprintf("%.1f MiB/s · ", event.value("rate").toDouble()) +
                      event.value("active").toVariant().toString() + " parallel reads";
  });
  events_.on("error", [this](const QJsonObject& event) { error(event.value("text").toString()); });
  events_.on("hosts", [this](const QJsonObject& event) {
    state_.hosts = listField(event, "hosts");
    if (event.contains("kinds")) state_.sourceKinds = listField(event, "kinds");
    rebuildSources();
    if (event.contains("preload")) window_->preloadButton()->setChecked(event.value("preload").toBool());
  });
  events_.on("http-auth", [this](const QJsonObject& event) {
    dialogs_->openUrl(event.value("config").toObject(), event.value("text").toString());
  });
  events_.on("profile", [this](const QJsonObject& event) { state_.profile = event.value("config").toObject(); });
  events_.on("connected", [this](const QJsonObject& event) {
    window_->connectionLabel()->setText(event.value("label").toString());
    state_.readOnly = event.value("readonly").toBool();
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
  events_.on("trust", [this](const QJsonObject& event) { dialogs_->trust(event); });
  events_.on("airplay-progress", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = handover_->outputFor(event)) output->preparationProgress(event.value("text").toString());
  });
  events_.on("airplay-error", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = handover_->outputFor(event)) output->fail(event.value("text").toString());
  });
  events_.on("airplay-ready", [this](const QJsonObject& event) {
    if (TovaliAirPlayOutput* output = handover_->outputFor(event)) output->receiveReady(event);
  });
}

bool TovaliController::sameSession(const QJsonObject& event) const {
  QString session = event.value("session").toString();
  // A missing session reads as no text, which never equals a live session.
  return !session.isEmpty() && session == state_.playbackSession;
}

void TovaliController::receiveLoading(const QJsonObject& event) {
  state_.generation = unsignedField(event, "generation");
  state_.thumbnailPaths.clear();
  state_.imageLoads.clear();
  window_->pathLabel()->setText(event.value("path").toString());
  state_.folder = event.value("path").toString();
}

void TovaliController::receiveListing(const QJsonObject& event) {
  if (unsignedField(event, "generation") != state_.generation) return;
  QList<QJsonObject> entries;
  for (const QJsonValue& entry : listField(event, "entries")) entries.append(entry.toObject());
  images_.clear();
  clickedRow_ = -1;
  model_->setEntries(std::move(entries));
  scrolled();
  emit listingShown();
}

void TovaliController::receiveThumbnail(const QJsonObject& event) {
  if (unsignedField(event, "generation") != state_.generation || !window_->previewsButton()->isChecked()) return;
  QString path = event.value("path").toString();
  state_.thumbnailPaths.insert(path, event.value("image").toString());
  // Only rows on screen now are decoded; others wait until they are drawn.
  QListView* table = window_->table();
  QModelIndex first = table->indexAt(QPoint(1, 0));
  QModelIndex last = table->indexAt(QPoint(1, table->viewport()->height() - 1));
  if (!first.isValid()) return;
  int end = last.isValid() ? last.row() : model_->rowCount() - 1;
  int row = model_->rowOf(path);
  if (row >= first.row() && row <= end) loadThumbnail(path);
}

void TovaliController::receiveSceneStatus(const QJsonObject& event) {
  if (!sameSession(event) || unsignedField(event, "query") != state_.sceneQuery) return;
  state_.sceneStatus = event.value("text").toString();
  window_->status()->setText(state_.sceneStatus);
  showVideoControls();
}

void TovaliController::receiveSceneSeek(const QJsonObject& event) {
  if (!sameSession(event) || unsignedField(event, "query") != state_.sceneQuery) return;
  seekTo(event.value("time").toDouble());
  window_->status()->setText("Jumped to detected scene change");
}

void TovaliController::receiveTorrentBuffering(const QJsonObject& event) {
  if (!sameSession(event) || !state_.preparingVideo) return;
  QString text = event.value("text").toString();
  window_->emptyDetail()->setText(text);
  window_->bufferLabel()->setText(text);
  window_->status()->setText(tovali::shell::torrentCounts(event));
}

void TovaliController::receiveTorrentStatus(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The figures replace themselves at once, another message only once it has
  // stood for five seconds, so the user gets to read it.
  QLabel* status = window_->status();
  const QString shown = status->text();
  if (shown != torrentCounts_ && shown != statusSeen_) {
    statusSeen_ = shown;
    statusSeenFor_.start();
  }
  const bool read = shown.isEmpty() || shown == torrentCounts_ || statusSeenFor_.elapsed() >= 5000;
  torrentCounts_ = tovali::shell::torrentCounts(event);
  if (read) status->setText(torrentCounts_);
}

void TovaliController::receivePrepareError(const QJsonObject& event) {
  if (!sameSession(event)) return;
  state_.preparingVideo = false;
  state_.loadingVideo = false;
  window_->emptyTitle()->setText("Video could not be prepared");
  window_->emptyDetail()->setText("Select the video to retry.");
  error(event.value("text").toString());
}

void TovaliController::resetSeekPanel() {
  window_->seekPanel()->reset();
  state_.seekPending = false;
}

void TovaliController::receiveSeekPoints(const QJsonObject& event) {
  if (!sameSession(event)) return;
  resetSeekPanel();
  window_->seekPanel()->setPoints(event.value("times").toArray());
  window_->seekPanel()->layoutInStage();
}

void TovaliController::receiveSeekPoint(const QJsonObject& event) {
  if (!sameSession(event)) return;
  // The panel ignores an index outside its cards; a missing one reads as such.
  window_->seekPanel()->updatePoint(event.value("index").toInt(-1), event.value("ready").toBool(),
                                    event.value("image").toString(), event.value("retrying").toBool());
}

void TovaliController::receiveStop() {
  handover_->stop();
  state_.loadingVideo = false;
  state_.preparingVideo = false;
  state_.playbackSession.clear();
  resetSeekPanel();
  local_->stop();
  state_.loaded = false;
}

void TovaliController::receivePreparing(const QJsonObject& event) {
  handover_->stop();
  local_->stop();
  state_.preparingVideo = true;
  state_.loadingVideo = true;
  state_.loaded = false;
  state_.playbackSession = event.value("session").toString();
  local_->forget();
  resetSeekPanel();
  window_->videoTitle()->setText(event.value("name").toString());
  window_->emptyTitle()->setText("Preparing video…");
  window_->emptyDetail()->setText("Connecting to peers and buffering the video.");
  window_->showEmptyMessage(true);
}

void TovaliController::receivePlay(const QJsonObject& event) {
  handover_->stop();
  state_.preparingVideo = false;
  state_.loadingVideo = true;
  window_->seekPanel()->undismiss();
  state_.playbackSession = event.value("session").toString();
  state_.sceneQuery = 0;
  state_.sceneStatus.clear();
  resetSeekPanel();
  state_.loaded = false;
  local_->forget();
  QString name = event.value("name").toString();
  window_->videoTitle()->setText(name);
  window_->setWindowTitle("Tovali — " + name);
  const double start = event.value("start").toDouble();
  local_->load(event.value("url").toString(), event.value("torrent").toBool(), start);
  resumeNote_->offer(start);
  window_->video()->setFocus();
}
