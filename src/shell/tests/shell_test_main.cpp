// Runs every test class of the shell on the offscreen platform.
#include <QApplication>
#include <QJsonDocument>
#include <QMainWindow>
#include <QTest>

#include "native/bridge.h"
#include "shell/controller.h"
#include "shell/tests/capture.h"

namespace {
QList<QJsonObject> sent;
}

extern "C" void tovali_action(const char* command) {
  QJsonDocument document = QJsonDocument::fromJson(QByteArray(command));
  QVERIFY2(document.isObject(), command);
  sent.append(document.object());
}

QList<QJsonObject> takeCommands() {
  QList<QJsonObject> taken;
  taken.swap(sent);
  return taken;
}

TovaliController* makeController() {
  auto* controller = new TovaliController({}, {}, {}, {});
  controller->createWindow();
  // The window stays hidden: the offscreen platform cannot compose the
  // OpenGL video view, and these tests never draw video.
  controller->window->resize(1180, 760);
  takeCommands();
  return controller;
}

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

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int failures = 0;
  for (auto make : {makeFormatsTest, makeEventsTest, makeActionsTest, makeDialogsTest, makeEventTableTest,
                    makePlayerTest, makeSeekModelTest, makeSeekPanelTest, makeAirPlayOutputTest,
                    makeAirPlayHandoverTest, makeAirPlayReceiverTest, makeSmokeReportTest}) {
    QObject* test = make();
    failures += QTest::qExec(test, argc, argv);
    delete test;
  }
  return failures == 0 ? 0 : 1;
}
