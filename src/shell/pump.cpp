#include "shell/pump.h"

#include <QApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>
#include <atomic>

#include "native/bridge.h"
#include "shell/controller.h"
#include "shell/instance.h"
#include "shell/style.h"

namespace {
// Written once by runShell before the loop starts and read by emitting
// threads; never cleared, because core tasks may still emit while closing.
std::atomic<TovaliController*> receiver{nullptr};
}  // namespace

void tovali_send(const QJsonObject& command) {
  QByteArray text = QJsonDocument(command).toJson(QJsonDocument::Compact);
  if (text.isEmpty()) return;
  tovali_action(text.constData());
}

void installController(TovaliController* controller) { receiver.store(controller); }

void deliverEvent(const char* text) {
  if (!text) return;
  QJsonParseError problem{};
  QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &problem);
  if (problem.error != QJsonParseError::NoError || !document.isObject()) return;
  TovaliController* controller = receiver.load();
  if (!controller) return;
  QJsonObject event = document.object();
  // Queued calls run first in, first out, so one task's events keep their order.
  QMetaObject::invokeMethod(controller, [controller, event] { controller->receive(event); }, Qt::QueuedConnection);
}

void runShell(const char* open, const char* smoke, const char* report, const char* snapshot) {
  static int argc = 1;
  static char name[] = "tovali";
  static char* argv[] = {name, nullptr};
  // The application and the controller outlive the loop: events may still be
  // queued for the controller while the core closes.
  auto* application = new QApplication(argc, argv);
  application->setApplicationName("Tovali");
  application->setDesktopFileName("tovali");
  application->setWindowIcon(tovali::shell::applicationIcon());
  auto* controller = new TovaliController(QString::fromUtf8(open), QString::fromUtf8(smoke), QString::fromUtf8(report),
                                          QString::fromUtf8(snapshot));
  // A second start hands its -open value to the Tovali already running and
  // ends; if that one does not answer, this start runs on its own.
  auto* instance = new TovaliInstance(controller);
  if (!instance->claim() && TovaliInstance::handOver(QString::fromUtf8(open))) return;
  installController(controller);
  QTimer::singleShot(0, controller, [controller] { controller->start(); });
  application->exec();
  // Playback ends with the window, while the core still serves the stream
  // libmpv may be reading; the controller itself stays for late events.
  controller->closePlayer();
}
