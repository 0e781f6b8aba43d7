// A D-Bus daemon of the test's own, so the shell's bus clients meet real
// buses without touching the user's, and a stand-in for a desktop service
// that cannot run here.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

class TovaliPrivateBus {
 public:
  TovaliPrivateBus() = default;
  ~TovaliPrivateBus();  // closes the connections, then stops the daemon

  TovaliPrivateBus(const TovaliPrivateBus&) = delete;
  TovaliPrivateBus& operator=(const TovaliPrivateBus&) = delete;

  // Starts dbus-daemon on a socket in a temporary folder. Returns the reason
  // when it could not, else an empty text.
  QString start();
  // A new connection of its own to the bus, under this name in the process.
  QDBusConnection connect(const QString& name);

 private:
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
  QStringList connections_;
};

// Answers every call to the paths it is registered at with its handler, which
// sends the replies itself. It may be called off the GUI thread, so the
// handler only reads what it was built with, and calls are reported through
// the queued signal `received`.
class TovaliFakeService : public QDBusVirtualObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QDBusMessage& call, const QDBusConnection& bus)>;

  explicit TovaliFakeService(Handler handler) : handler_(std::move(handler)) {}

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString&) const override { return {}; }

 signals:
  void received(const QDBusMessage& call);

 private:
  const Handler handler_;
};

// Waits up to ten seconds, handling events, for `done` to hold.
bool waitFor(const std::function<bool()>& done);
