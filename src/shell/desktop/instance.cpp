#include "shell/desktop/instance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMainWindow>
#include <QUrl>


namespace {

const char* const kService = "org.tovali.Tovali";
const char* const kPath = "/org/tovali/Tovali";
const char* const kInterface = "org.tovali.Tovali";
constexpr int kAnswerTimeoutMs = 5000;

}  // namespace

bool TovaliInstance::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return true;
  // The object is in place before the name, so a caller never finds the name
  // without something to answer it.
  bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
  if (bus.registerService(kService)) return true;
  bus.unregisterObject(kPath);
  return false;
}

bool TovaliInstance::handOver(const QString& text) {
  QString target = text;
  // A relative path means something only in the folder this start ran in.
  if (!target.isEmpty() && QUrl(target).scheme().isEmpty()) target = QFileInfo(target).absoluteFilePath();
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Open");
  call << target;
  QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, kAnswerTimeoutMs);
  return answer.type() == QDBusMessage::ReplyMessage;
}

void TovaliInstance::Open(const QString& text) {
  if (handlers_.raise) handlers_.raise();
  if (text.isEmpty()) return;
  const QString scheme = QUrl(text).scheme().toLower();
  if (scheme == "file" || scheme == "magnet" || scheme == "http" || scheme == "https") {
    if (handlers_.openUrls) handlers_.openUrls({text});
  } else if (handlers_.openFile) {
    handlers_.openFile(text);
  }
}
