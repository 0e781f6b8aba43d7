#include "shell/link/core_link.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "shell/link/transport.h"

namespace {

QJsonObject figuresCommand(const char* action, const TovaliPlaybackFigures& figures) {
  return {{"action", action},
          {"session", figures.session},
          {"loaded", figures.loaded},
          {"playing", figures.playing},
          {"position", figures.position},
          {"duration", figures.duration},
          {"buffered", figures.buffered}};
}

}  // namespace

void TovaliCoreLink::send(const QJsonObject& command) {
  QByteArray text = QJsonDocument(command).toJson(QJsonDocument::Compact);
  if (!text.isEmpty()) transport_->send(text);
}

void TovaliCoreLink::ready() { send({{"action", "ready"}}); }

void TovaliCoreLink::openLocal(const QString& path) { send({{"action", "local"}, {"path", path}}); }

void TovaliCoreLink::connectTo(const QJsonObject& config) { send({{"action", "connect"}, {"config", config}}); }

void TovaliCoreLink::openTorrent(const QString& linkOrPath) { send({{"action", "torrent"}, {"path", linkOrPath}}); }

void TovaliCoreLink::browse(const QString& folder) { send({{"action", "browse"}, {"path", folder}}); }

void TovaliCoreLink::play(const QString& path) { send({{"action", "play"}, {"path", path}}); }

void TovaliCoreLink::download(const QString& path, const QString& destination) {
  send({{"action", "download"}, {"path", path}, {"destination", destination}});
}

void TovaliCoreLink::move(const QString& path, const QString& destination) {
  send({{"action", "move"}, {"path", path}, {"destination", destination}});
}

void TovaliCoreLink::setPreload(bool enabled) { send({{"action", "preload"}, {"enabled", enabled}}); }

void TovaliCoreLink::setPreviews(bool enabled) { send({{"action", "previews"}, {"enabled", enabled}}); }

void TovaliCoreLink::setBufferMode(bool resilient) { send({{"action", "buffer-mode"}, {"enabled", resilient}}); }

void TovaliCoreLink::visible(const QStringList& paths) {
  send({{"action", "visible"}, {"paths", QJsonArray::fromStringList(paths)}});
}

void TovaliCoreLink::scene(const QString& session, quint64 query, double position, int direction) {
  send({{"action", "scene"},
        {"session", session},
        {"query", static_cast<qint64>(query)},
        {"position", position},
        {"direction", direction}});
}

void TovaliCoreLink::metrics(const TovaliPlaybackFigures& figures) { send(figuresCommand("metrics", figures)); }

void TovaliCoreLink::playNext(int direction) { send({{"action", "play-next"}, {"direction", direction}}); }

void TovaliCoreLink::playbackEnded() { send({{"action", "metrics"}, {"buffered", 0}, {"playing", false}}); }

void TovaliCoreLink::seekPosition(const TovaliPlaybackFigures& figures) {
  send(figuresCommand("seek-position", figures));
}

void TovaliCoreLink::airplayPrepare(const QString& session, quint64 query, bool resilient) {
  send({{"action", "airplay-prepare"},
        {"session", session},
        {"query", static_cast<qint64>(query)},
        {"enabled", resilient}});
}

void TovaliCoreLink::airplayStop(const QString& session, quint64 query) {
  send({{"action", "airplay-stop"}, {"session", session}, {"query", static_cast<qint64>(query)}});
}
