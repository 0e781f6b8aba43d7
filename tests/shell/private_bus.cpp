#include "shell/private_bus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

namespace {

constexpr int kWaitMs = 10000;

// Anyone on this bus may own any name and call anything: only the test's
// own connections are there.
const char* const kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

TovaliPrivateBus::~TovaliPrivateBus() {
  for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(kWaitMs)) {
    daemon_.kill();
    daemon_.waitForFinished(kWaitMs);
  }
}

QString TovaliPrivateBus::start() {
  if (!folder_.isValid()) return "No temporary folder for the bus";
  QString config = folder_.filePath("bus.conf");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(QString(kConfig).arg(folder_.filePath("socket")).toUtf8()) < 0) {
    return "Could not write the bus configuration";
  }
  file.close();
  daemon_.setProgram("dbus-daemon");
  daemon_.setArguments({"--config-file=" + config, "--print-address", "--nofork", "--nopidfile"});
  daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  daemon_.start();
  if (!daemon_.waitForStarted(kWaitMs)) return "dbus-daemon did not start: " + daemon_.errorString();
  QDeadlineTimer deadline(kWaitMs);
  while (!daemon_.canReadLine() && !deadline.hasExpired() && daemon_.state() == QProcess::Running) {
    daemon_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) return "dbus-daemon printed no address";
  return {};
}

QDBusConnection TovaliPrivateBus::connect(const QString& name) {
  connections_.append(name);
  return QDBusConnection::connectToBus(address_, name);
}

bool TovaliFakeService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  emit received(message);
  handler_(message, connection);
  return true;
}

bool waitFor(const std::function<bool()>& done) {
  QDeadlineTimer deadline(kWaitMs);
  while (!done() && !deadline.hasExpired()) QTest::qWait(10);
  return done();
}
