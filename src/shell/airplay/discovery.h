// AirPlay receivers announced on the local network, found through
// avahi-daemon's D-Bus API (org.freedesktop.Avahi on the system bus): a
// browser for "_airplay._tcp" in "local" over IPv4, each new item resolved to
// its host address and port. Without a daemon the list simply stays empty.
// The same browsing finds other announced services when given their type
// (the Connect dialog's nearby file servers).
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

struct TovaliAirPlayDevice {
  QString name;
  QString host;
  quint16 port = 0;
  QList<QByteArray> txt = {};  // the announcement's "key=value" records
};

class TovaliAirPlayDiscovery : public QObject {
  Q_OBJECT

 public:
  // The bus to use; the system bus when not given (tests pass a private bus).
  // `type` is the announced service type browsed for.
  explicit TovaliAirPlayDiscovery(QObject* parent = nullptr);
  TovaliAirPlayDiscovery(const QDBusConnection& bus, QObject* parent = nullptr,
                         const QString& type = QStringLiteral("_airplay._tcp"));
  ~TovaliAirPlayDiscovery() override;

  // Starts browsing, now and whenever the daemon comes (back). No daemon:
  // the list stays empty and available() false; nothing is reported.
  void start();
  // Frees the browser and forgets every device.
  void stop();
  // The daemon is browsing for us.
  bool available() const;
  // The resolved receivers, in the order they were announced; a receiver
  // seen on several network interfaces is listed once.
  QList<TovaliAirPlayDevice> devices() const;

 signals:
  void devicesChanged();

 private slots:
  // Avahi's browser signals; the message tells which browser sent them.
  void itemNew(int interface, int protocol, const QString& name, const QString& type, const QString& domain,
               uint flags, const QDBusMessage& message);
  void itemRemove(int interface, int protocol, const QString& name, const QString& type, const QString& domain,
                  uint flags, const QDBusMessage& message);
  void failure(const QString& error, const QDBusMessage& message);

 private:
  // One announcement: a service name seen on one network interface.
  struct Entry {
    int interface = -1;
    int protocol = -1;
    QString domain;
    TovaliAirPlayDevice device;
    bool resolved = false;
  };

  // Subscribes to the browser signals and asks the daemon for a browser.
  void browse();
  // Drops the browser and its entries, as when the daemon went away.
  void forget();
  void resolve(const Entry& entry);
  qsizetype find(int interface, int protocol, const QString& name, const QString& domain) const;

  QDBusConnection bus_;
  const QString type_;
  QDBusServiceWatcher* watcher_ = nullptr;  // while started
  bool subscribed_ = false;
  QString browser_;         // the browser's object path while browsing
  quint64 generation_ = 0;  // bumped with every browser, so late answers are dropped
  QList<Entry> entries_;    // in the order they were announced
};
