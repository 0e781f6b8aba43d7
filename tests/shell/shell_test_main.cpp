// Runs every test class of the shell on the offscreen platform.
#include <QApplication>
#include <QJsonDocument>
#include <QMainWindow>
#include <QTest>

#include "native/bridge.h"
#include "shell/capture.h"
#include "shell/link/core_link.h"
#include "shell/link/transport.h"
#include "shell/player/player.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

namespace {

QList<QJsonObject> sent;

// Keeps every command the controller sends, as the core would read it.
class RecordingTransport : public TovaliLinkTransport {
 public:
  void send(const QByteArray& command) override {
    QJsonDocument document = QJsonDocument::fromJson(command);
    QVERIFY2(document.isObject(), command.constData());
    sent.append(document.object());
  }
};

RecordingTransport transport;
TovaliCoreLink recordedLink(&transport);

}  // namespace

// The program's entry to the core; in these tests every command goes
// through the recording transport instead.
extern "C" void tovali_action(const char* command) { QFAIL(command); }

QList<QJsonObject> takeCommands() {
  QList<QJsonObject> taken;
  taken.swap(sent);
  return taken;
}

TovaliCoreLink* testLink() { return &recordedLink; }

TovaliController* makeController() {
  auto* controller = new TovaliController(&recordedLink, {});
  controller->createWindow();
  // Shown, so its layouts place the widgets, but never on a screen: the
  // offscreen platform cannot compose the OpenGL video view, and these tests
  // never draw video.
  controller->window()->setAttribute(Qt::WA_DontShowOnScreen);
  controller->window()->resize(1180, 760);
  controller->window()->show();
  takeCommands();
  return controller;
}

void playFrom(TovaliController* controller, const QString& session, const TovaliLocalPlayback::Figures& figures) {
  if (!session.isEmpty()) {
    controller->receive({{"type", "play"}, {"session", session}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "a.mkv"}});
  }
  // libmpv's own signal and figures, as if it had opened the file.
  emit controller->findChild<TovaliPlayer*>()->fileLoaded();
  controller->localPlayback()->report(figures);
}

void stopPlaying(TovaliController* controller) { emit controller->findChild<TovaliPlayer*>()->fileEnded({}); }

QObject* makeFormatsTest();
QObject* makeEventsTest();
QObject* makeActionsTest();
QObject* makeDialogsTest();
QObject* makeEventTableTest();
QObject* makePlayerTest();
QObject* makeSeekModelTest();
QObject* makeSeekPanelTest();
QObject* makeAirPlayOutputTest();
QObject* makeAirPlayHandoverTest();
QObject* makeAirPlayReceiverTest();
QObject* makeSmokeReportTest();
QObject* makeCoreLinkTest();
QObject* makeResumeTest();
QObject* makeShortcutsTest();

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int failures = 0;
  for (auto make : {makeFormatsTest, makeEventsTest, makeActionsTest, makeDialogsTest, makeEventTableTest,
                    makePlayerTest, makeSeekModelTest, makeSeekPanelTest, makeAirPlayOutputTest,
                    makeAirPlayHandoverTest, makeAirPlayReceiverTest, makeSmokeReportTest, makeCoreLinkTest, makeResumeTest,
                    makeShortcutsTest}) {
    QObject* test = make();
    failures += QTest::qExec(test, argc, argv);
    delete test;
  }
  return failures == 0 ? 0 : 1;
}
