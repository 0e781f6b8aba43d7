#include "shell/app/pump.h"

#include <QApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>
#include <atomic>

#include "native/bridge.h"
#include "shell/airplay/output.h"
#include "shell/app/smoke_view.h"
#include "shell/desktop/instance.h"
#include "shell/link/core_link.h"
#include "shell/smoke/runner.h"
#include "shell/ui/style.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

namespace {
// Written once by runShell before the loop starts and read by emitting
// threads; never cleared, because core tasks may still emit while closing.
std::atomic<TovaliController*> receiver{nullptr};

// A -smoke start: the self-test opens the video and drives the window.
void startSelfTest(TovaliController* controller, const QString& video, const QString& report,
                   const QString& snapshot) {
  auto* view = new TovaliControllerSmokeView(controller);
  auto* runner = new TovaliSmokeRunner(view, video, report, snapshot, controller);
  QObject::connect(runner, &QObject::destroyed, [view] { delete view; });
  QObject::connect(controller, &TovaliController::listingShown, runner, &TovaliSmokeRunner::listingShown);
  runner->schedule();
  QTimer::singleShot(300, runner, [controller, runner, video] {
    if (!runner->openThroughDialog()) controller->openFile(video);
  });
}

}  // namespace

void TovaliBridgeTransport::send(const QByteArray& command) { tovali_action(command.constData()); }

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
  // The application, the link and the controller outlive the loop: events
  // may still be queued for the controller while the core closes.
  auto* application = new QApplication(argc, argv);
  application->setApplicationName("Tovali");
  application->setDesktopFileName("tovali");
  application->setWindowIcon(tovali::shell::applicationIcon());
  const QString video = QString::fromUtf8(smoke);
  const bool selfTest = !video.isEmpty();
  auto* link = new TovaliCoreLink(new TovaliBridgeTransport);
  TovaliController::Options options;
  options.initial = selfTest ? QString() : QString::fromUtf8(open);
  options.selfTest = selfTest;
  options.testReceiver = TovaliAirPlayOutput::testReceiverRequested(video);
  auto* controller = new TovaliController(link, options);
  // A second start hands its -open value to the Tovali already running and
  // ends; if that one does not answer, this start runs on its own.
  auto* instance = new TovaliInstance(
      {[controller] {
         if (!controller->window()) return;
         controller->window()->raise();
         controller->window()->activateWindow();
       },
       [controller](const QStringList& urls) { controller->openUrls(urls); },
       [controller](const QString& path) { controller->openFile(path); }},
      controller);
  if (!instance->claim() && TovaliInstance::handOver(QString::fromUtf8(open))) return;
  installController(controller);
  QTimer::singleShot(0, controller,
                     [controller, selfTest, video, report = QString::fromUtf8(report), snapshot = QString::fromUtf8(snapshot)] {
                       controller->start();
                       if (selfTest) startSelfTest(controller, video, report, snapshot);
                     });
  application->exec();
  // Playback ends with the window, while the core still serves the stream
  // libmpv may be reading; the controller itself stays for late events.
  controller->closePlayer();
}
