#include "shell/desktop/keep_awake.h"

#include <QDBusMessage>

namespace {

const char* const kService = "org.freedesktop.ScreenSaver";
const char* const kPath = "/org/freedesktop/ScreenSaver";
const char* const kInterface = "org.freedesktop.ScreenSaver";
// The screen saver answers at once when it runs; this only bounds a hung one.
constexpr int kInhibitTimeoutMs = 2000;

}  // namespace

TovaliKeepAwake::TovaliKeepAwake() : TovaliKeepAwake(QDBusConnection::sessionBus()) {}

TovaliKeepAwake::TovaliKeepAwake(const QDBusConnection& bus) : bus_(bus) {}

TovaliKeepAwake::~TovaliKeepAwake() { end(); }

void TovaliKeepAwake::begin(const QString& reason) {
  if (held_ || !bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
  call << QStringLiteral("Tovali") << reason;
  // A desktop without a screen saver service has nothing to inhibit; starting
  // one just for this would be worse than not holding anything.
  call.setAutoStartService(false);
  QDBusMessage reply = bus_.call(call, QDBus::Block, kInhibitTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
  bool ok = false;
  uint cookie = reply.arguments().first().toUInt(&ok);
  if (!ok) return;
  cookie_ = cookie;
  held_ = true;
}

void TovaliKeepAwake::end() {
  if (!held_) return;
  held_ = false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "UnInhibit");
  call << cookie_;
  call.setAutoStartService(false);
  // Nothing waits for the answer: the screen saver also drops the hold when
  // this process leaves the bus.
  bus_.send(call);
}

bool TovaliKeepAwake::held() const { return held_; }
