// File servers that announce themselves on the local network, for the
// Connect dialog's "Nearby" list: Windows and Samba shares, WebDAV (plain
// and over TLS), SFTP and FTP servers, found through avahi-daemon as the
// AirPlay receivers are. Only kinds this build can open are browsed for.
#pragma once

#include <QDBusConnection>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

class TovaliAirPlayDiscovery;

struct TovaliNearbyServer {
  QString name;      // as announced
  QString protocol;  // the source kind that opens it: "smb", "webdav", "sftp", "ftp"
  QString kind;      // how the user sees the kind: "SFTP", "WebDAV (HTTPS)"
  QString host;      // an IPv4 address
  quint16 port = 0;
  bool secure = false;  // WebDAV over TLS
  QString path;         // the share's folder on a WebDAV server, as announced

  // What the Connect dialog fills in: the server's address for kinds opened
  // by URL ("https://host:port/path/"), else the host alone.
  QString address() const;
};

class TovaliNearbyServers : public QObject {
  Q_OBJECT

 public:
  // `kinds`: the table of source kinds the core sent; `bus`: where
  // avahi-daemon is, the system bus outside tests.
  TovaliNearbyServers(const QDBusConnection& bus, const QJsonArray& kinds, QObject* parent = nullptr);

  // Starts browsing; the list follows the network until stop() or the end.
  void start();
  void stop();
  // Every server announced and resolved, grouped by kind in a fixed order.
  QList<TovaliNearbyServer> servers() const;

 signals:
  void serversChanged();

 private:
  struct Browser {
    TovaliAirPlayDiscovery* discovery;
    QString protocol;
    QString kind;
    bool secure;
  };
  QList<Browser> browsers_;
};
