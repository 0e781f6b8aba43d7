#include "shell/airplay/discovery.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QSet>
#include <algorithm>

namespace {

const char* const kService = "org.freedesktop.Avahi";
const char* const kServerInterface = "org.freedesktop.Avahi.Server";
const char* const kBrowserInterface = "org.freedesktop.Avahi.ServiceBrowser";
const char* const kDomain = "local";
constexpr int kAnyInterface = -1;  // AVAHI_IF_UNSPEC
constexpr int kIpv4 = 0;           // AVAHI_PROTO_INET
// avahi-daemon answers requests at once; these only bound a hung daemon. A
// resolution waits for the receiver itself, which avahi gives up on in 5 s.
constexpr int kCallTimeoutMs = 3000;
constexpr int kResolveTimeoutMs = 10000;
// Where ResolveService puts the address and the port among its answers.
constexpr int kAddressArgument = 7;
constexpr int kPortArgument = 8;
constexpr int kTxtArgument = 9;

bool sameDevices(const QList<TovaliAirPlayDevice>& a, const QList<TovaliAirPlayDevice>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.host == y.host && x.port == y.port;
  });
}

}  // namespace

TovaliAirPlayDiscovery::TovaliAirPlayDiscovery(QObject* parent)
    : TovaliAirPlayDiscovery(QDBusConnection::systemBus(), parent) {}

TovaliAirPlayDiscovery::TovaliAirPlayDiscovery(const QDBusConnection& bus, QObject* parent, const QString& type)
    : QObject(parent), bus_(bus), type_(type) {}

TovaliAirPlayDiscovery::~TovaliAirPlayDiscovery() { stop(); }

void TovaliAirPlayDiscovery::start() {
  if (watcher_ || !bus_.isConnected()) return;
  watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString& oldOwner, const QString& newOwner) {
            // A daemon that went away took its browser along. One that came
            // while start() was asking may already be browsing for us.
            if (newOwner.isEmpty()) {
              forget();
            } else if (!available() || !oldOwner.isEmpty()) {
              forget();
              browse();
            }
          });
  browse();
}

void TovaliAirPlayDiscovery::stop() {
  if (!watcher_) return;
  delete watcher_;
  watcher_ = nullptr;
  if (!browser_.isEmpty()) {
    // Fire and forget: the daemon also frees the browser when we leave the bus.
    QDBusMessage free = QDBusMessage::createMethodCall(kService, browser_, kBrowserInterface, "Free");
    free.setAutoStartService(false);
    bus_.send(free);
  }
  if (subscribed_) {
    bus_.disconnect(kService, QString(), kBrowserInterface, "ItemNew", this,
                    SLOT(itemNew(int, int, QString, QString, QString, uint, QDBusMessage)));
    bus_.disconnect(kService, QString(), kBrowserInterface, "ItemRemove", this,
                    SLOT(itemRemove(int, int, QString, QString, QString, uint, QDBusMessage)));
    bus_.disconnect(kService, QString(), kBrowserInterface, "Failure", this, SLOT(failure(QString, QDBusMessage)));
    subscribed_ = false;
  }
  forget();
}

bool TovaliAirPlayDiscovery::available() const { return !browser_.isEmpty(); }

QList<TovaliAirPlayDevice> TovaliAirPlayDiscovery::devices() const {
  QList<TovaliAirPlayDevice> devices;
  QSet<QString> names;
  for (const Entry& entry : entries_) {
    if (!entry.resolved || names.contains(entry.device.name)) continue;
    names.insert(entry.device.name);
    devices.append(entry.device);
  }
  return devices;
}

void TovaliAirPlayDiscovery::browse() {
  // The daemon starts sending items as soon as the browser exists, before
  // its path reaches us, so the subscription covers every path and is in
  // place before the browser is asked for; items of other browsers are
  // dropped by path.
  if (!subscribed_) {
    bus_.connect(kService, QString(), kBrowserInterface, "ItemNew", this,
                 SLOT(itemNew(int, int, QString, QString, QString, uint, QDBusMessage)));
    bus_.connect(kService, QString(), kBrowserInterface, "ItemRemove", this,
                 SLOT(itemRemove(int, int, QString, QString, QString, uint, QDBusMessage)));
    bus_.connect(kService, QString(), kBrowserInterface, "Failure", this, SLOT(failure(QString, QDBusMessage)));
    subscribed_ = true;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, "/", kServerInterface, "ServiceBrowserNew");
  call << kAnyInterface << kIpv4 << type_ << QString(kDomain) << uint(0);
  // A daemon the user keeps stopped stays stopped; the watcher notices one
  // that starts later.
  call.setAutoStartService(false);
  QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
  QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
  if (path.isEmpty()) return;
  browser_ = path;
  generation_ += 1;
}

void TovaliAirPlayDiscovery::forget() {
  bool listed = !devices().isEmpty();
  browser_.clear();
  entries_.clear();
  generation_ += 1;
  if (listed) emit devicesChanged();
}

void TovaliAirPlayDiscovery::itemNew(int interface, int protocol, const QString& name, const QString&,
                                     const QString& domain, uint, const QDBusMessage& message) {
  if (browser_.isEmpty() || message.path() != browser_) return;
  if (find(interface, protocol, name, domain) >= 0) return;
  Entry entry;
  entry.interface = interface;
  entry.protocol = protocol;
  entry.domain = domain;
  entry.device.name = name;
  entries_.append(entry);
  resolve(entry);
}

void TovaliAirPlayDiscovery::itemRemove(int interface, int protocol, const QString& name, const QString&,
                                        const QString& domain, uint, const QDBusMessage& message) {
  if (browser_.isEmpty() || message.path() != browser_) return;
  qsizetype index = find(interface, protocol, name, domain);
  if (index < 0) return;
  QList<TovaliAirPlayDevice> before = devices();
  entries_.removeAt(index);
  if (!sameDevices(before, devices())) emit devicesChanged();
}

void TovaliAirPlayDiscovery::failure(const QString&, const QDBusMessage& message) {
  // A failed browser sends nothing more; the list would only go stale.
  if (!browser_.isEmpty() && message.path() == browser_) forget();
}

void TovaliAirPlayDiscovery::resolve(const Entry& entry) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, "/", kServerInterface, "ResolveService");
  call << entry.interface << entry.protocol << entry.device.name << type_ << entry.domain << kIpv4
       << uint(0);
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, kResolveTimeoutMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, generation = generation_, interface = entry.interface, protocol = entry.protocol,
           name = entry.device.name, domain = entry.domain](QDBusPendingCallWatcher* watcher) {
            watcher->deleteLater();
            if (generation != generation_) return;
            qsizetype index = find(interface, protocol, name, domain);
            if (index < 0 || entries_[index].resolved) return;
            QDBusMessage reply = watcher->reply();
            QList<QVariant> answers = reply.arguments();
            bool ok = reply.type() == QDBusMessage::ReplyMessage && answers.size() > kPortArgument;
            QString host = ok ? answers[kAddressArgument].toString() : QString();
            uint port = ok ? answers[kPortArgument].toUInt(&ok) : 0;
            // A receiver that cannot be reached is no choice to offer.
            if (!ok || host.isEmpty() || port == 0 || port > 65535) {
              entries_.removeAt(index);
              return;
            }
            QList<TovaliAirPlayDevice> before = devices();
            entries_[index].device.host = host;
            entries_[index].device.port = static_cast<quint16>(port);
            if (answers.size() > kTxtArgument) {
              entries_[index].device.txt = qdbus_cast<QList<QByteArray>>(answers[kTxtArgument]);
            }
            entries_[index].resolved = true;
            if (!sameDevices(before, devices())) emit devicesChanged();
          });
}

qsizetype TovaliAirPlayDiscovery::find(int interface, int protocol, const QString& name, const QString& domain) const {
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.interface == interface && entry.protocol == protocol && entry.device.name == name &&
        entry.domain == domain) {
      return i;
    }
  }
  return -1;
}
