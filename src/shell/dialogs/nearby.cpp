#include "shell/dialogs/nearby.h"

#include <QJsonObject>

#include "shell/airplay/discovery.h"

namespace {

// The announced service types a source kind opens, in the order they are listed.
struct Announced {
  const char* type;
  const char* protocol;
  const char* kind;
  bool secure;
};
const Announced kAnnounced[] = {
    {"_smb._tcp", "smb", "SMB", false},
    {"_webdavs._tcp", "webdav", "WebDAV (HTTPS)", true},
    {"_webdav._tcp", "webdav", "WebDAV", false},
    {"_sftp-ssh._tcp", "sftp", "SFTP", false},
    {"_ftp._tcp", "ftp", "FTP", false},
};

bool builtIn(const QJsonArray& kinds, const QString& protocol) {
  for (const QJsonValue& kind : kinds) {
    if (kind.toObject().value("protocol").toString() == protocol) return true;
  }
  return false;
}

}  // namespace

QString TovaliNearbyServer::address() const {
  if (protocol != "webdav") return host;
  QString folder = path.startsWith('/') ? path : "/" + path;
  if (!folder.endsWith('/')) folder += '/';
  return QString("%1://%2:%3%4").arg(secure ? "https" : "http", host).arg(port).arg(folder);
}

TovaliNearbyServers::TovaliNearbyServers(const QDBusConnection& bus, const QJsonArray& kinds, QObject* parent)
    : QObject(parent) {
  for (const Announced& announced : kAnnounced) {
    if (!builtIn(kinds, announced.protocol)) continue;
    auto* discovery = new TovaliAirPlayDiscovery(bus, this, announced.type);
    connect(discovery, &TovaliAirPlayDiscovery::devicesChanged, this, &TovaliNearbyServers::serversChanged);
    browsers_.append({discovery, announced.protocol, announced.kind, announced.secure});
  }
}

void TovaliNearbyServers::start() {
  for (const Browser& browser : browsers_) browser.discovery->start();
}

void TovaliNearbyServers::stop() {
  for (const Browser& browser : browsers_) browser.discovery->stop();
}

QList<TovaliNearbyServer> TovaliNearbyServers::servers() const {
  QList<TovaliNearbyServer> servers;
  for (const Browser& browser : browsers_) {
    for (const TovaliAirPlayDevice& device : browser.discovery->devices()) {
      // WebDAV servers say where their share is in a "path" record.
      QString path;
      for (const QByteArray& record : device.txt) {
        if (record.startsWith("path=")) path = QString::fromUtf8(record.mid(5));
      }
      servers.append({device.name, browser.protocol, browser.kind, device.host, device.port, browser.secure, path});
    }
  }
  return servers;
}
