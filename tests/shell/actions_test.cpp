// The commands each action of the window sends to the core.
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QTest>

#include "shell/dialogs/connect_dialog.h"
#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"
#include <QGraphicsOpacityEffect>
#include "shell/capture.h"
#include "shell/dialogs/url_dialog.h"
#include "shell/player/video.h"
#include "source_kinds.h"

Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

class ActionsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { controller = makeController(); }
  void cleanup() {
    delete controller;
    takeCommands();
  }

  void folderButtons_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<QString>("browsed");  // empty: nothing sent
    QTest::newRow("up from /a") << "/a" << false << "/";
    QTest::newRow("up from /") << "/" << false << "/";
    QTest::newRow("up from /a/b") << "/a/b" << false << "/a";
    QTest::newRow("up without folder") << "" << false << "";
    QTest::newRow("refresh /a") << "/a" << true << "/a";
    QTest::newRow("refresh without folder") << "" << true << "";
  }
  void folderButtons() {
    QFETCH(QString, folder);
    QFETCH(bool, refresh);
    QFETCH(QString, browsed);
    if (!folder.isEmpty()) controller->receive({{"type", "loading"}, {"path", folder}, {"generation", 1}});
    refresh ? controller->refresh() : controller->up();
    QList<QJsonObject> expected;
    if (!browsed.isEmpty()) expected.append({{"action", "browse"}, {"path", browsed}});
    QCOMPARE(takeCommands(), expected);
  }

  void checkBoxes() {
    controller->window()->preloadButton()->click();
    controller->window()->previewsButton()->click();
    controller->window()->previewsButton()->click();
    controller->window()->resilientButton()->click();
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "preload"}, {"enabled", false}},
                                                  {{"action", "previews"}, {"enabled", false}},
                                                  {{"action", "previews"}, {"enabled", true}},
                                                  {{"action", "buffer-mode"}, {"enabled", true}}}));
  }

  void openSelectedPlaysTheRow() {
    controller->receive({{"type", "loading"}, {"path", "/"}, {"generation", 1}});
    QJsonArray entries{QJsonObject{{"name", "clips"}, {"path", "/clips"}, {"dir", true}},
                       QJsonObject{{"name", "a.mkv"}, {"path", "/a.mkv"}, {"video", true}, {"size", 10}}};
    controller->receive({{"type", "listing"}, {"path", "/"}, {"entries", entries}, {"generation", 1}});
    takeCommands();
    controller->openSelected();
    QVERIFY(takeCommands().isEmpty());  // nothing selected yet
    controller->window()->table()->setCurrentIndex(controller->window()->table()->model()->index(0, 0));
    controller->openSelected();
    controller->window()->table()->setCurrentIndex(controller->window()->table()->model()->index(1, 0));
    controller->openSelected();
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "play"}, {"path", "/clips"}},
                                                  {{"action", "play"}, {"path", "/a.mkv"}}}));
  }

  void videoOnlyFullScreenFadesAndRestoresTheControls() {
    // Already in window full screen, so the hidden test window stays hidden:
    // the offscreen platform cannot show an OpenGL view.
    controller->window()->setWindowState(Qt::WindowFullScreen);
    controller->fullscreen();
    QVERIFY(controller->window()->videoFullscreen());
    QVERIFY(controller->window()->header()->isHidden());
    QVERIFY(controller->window()->sidebar()->isHidden());
    QCOMPARE(controller->window()->video()->geometry(), controller->window()->stage()->rect());

    controller->hideChrome();
    QTRY_VERIFY_WITH_TIMEOUT(controller->window()->controls()->isHidden(), 2000);
    // A key brings them back at full opacity.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    controller->videoKey(&key);
    QVERIFY(!controller->window()->controls()->isHidden());
    QCOMPARE(controller->window()->controlsOpacity()->opacity(), 1.0);

    // Leaving while a fade runs keeps the controls.
    controller->hideChrome();
    controller->fullscreen();
    QVERIFY(!controller->window()->videoFullscreen());
    QVERIFY(!controller->window()->header()->isHidden());
    QTest::qWait(400);
    QVERIFY(!controller->window()->controls()->isHidden());
    QCOMPARE(controller->window()->controlsOpacity()->opacity(), 1.0);
  }

  void metricsWithoutVideo() {
    controller->metrics();
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "metrics"},
                                                   {"session", ""},
                                                   {"loaded", false},
                                                   {"playing", false},
                                                   {"position", 0},
                                                   {"duration", 0},
                                                   {"buffered", 0}}}));
  }

  void pendingSeekIsReportedUntilSettled() {
    playFrom(controller, "3-ccc", {.position = 1, .duration = 8, .paused = false});
    controller->seekTo(10);
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("action").toString(), QString("seek-position"));
    QVERIFY(qAbs(sent[0].value("position").toDouble() - 7.95) < 1e-9);
    QCOMPARE(sent[0].value("buffered").toDouble(), 0.0);
    QCOMPARE(sent[0].value("playing").toBool(), true);
    // Still far from the target: metrics report the target.
    controller->metrics();
    QVERIFY(qAbs(takeCommands()[0].value("position").toDouble() - 7.95) < 1e-9);
    // Within half a second of it: settled, the player's position counts again.
    controller->localPlayback()->report({.position = 7.6, .duration = 8, .paused = false});
    controller->metrics();
    QCOMPARE(takeCommands()[0].value("position").toDouble(), 7.6);
    QVERIFY(!controller->state().seekPending);
  }

  void seekNeedsALoadedVideo() {
    controller->seekTo(5);
    QVERIFY(takeCommands().isEmpty());
  }

  // Each row: a key with its modifiers, the command it sends and the position
  // that command carries; no command for stepping without buffered points.
  void arrowKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("target");
    QTest::newRow("right") << int(Qt::Key_Right) << Qt::KeyboardModifiers() << "seek-position" << 105.0;
    QTest::newRow("left") << int(Qt::Key_Left) << Qt::KeyboardModifiers() << "seek-position" << 95.0;
    QTest::newRow("alt right") << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::AltModifier) << "seek-position"
                               << 160.0;
    QTest::newRow("alt left") << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::AltModifier) << "seek-position"
                              << 40.0;
    QTest::newRow("ctrl right ignores ctrl")
        << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::ControlModifier) << "seek-position" << 105.0;
    QTest::newRow("meta right ignores meta")
        << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::MetaModifier) << "seek-position" << 105.0;
    QTest::newRow("alt shift right asks for a scene")
        << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::AltModifier | Qt::ShiftModifier) << "scene" << 100.0;
    QTest::newRow("shift right steps buffered points")
        << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::ShiftModifier) << "" << 0.0;
    QTest::newRow("ctrl alt right steps buffered points")
        << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier) << "" << 0.0;
  }
  void arrowKeys() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, action);
    QFETCH(double, target);
    playFrom(controller, {}, {.position = 100, .duration = 1000});
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QVERIFY(controller->videoKey(&event));
    QList<QJsonObject> sent = takeCommands();
    if (action.isEmpty()) {
      QVERIFY(sent.isEmpty());
      QCOMPARE(controller->window()->status()->text(), QString("No buffered point in that direction"));
      return;
    }
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("action").toString(), action);
    QCOMPARE(sent[0].value("position").toDouble(), target);
  }

  void spaceAfterTheEndRestartsFromZero() {
    playFrom(controller, {}, {.position = 30, .duration = 30, .ended = true});
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    controller->videoKey(&space);
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("position").toDouble(), 0.0);
    QVERIFY(!controller->target()->ended());
  }

  void handedOverLinks() {
    controller->openUrls({"magnet:?xt=urn:btih:abc", "MAGNET:?xt=urn:btih:def", "https://media.example.net/a.mp4",
                          "file:///home/ana/a.mkv", "ftp://elsewhere/x"});
    controller->openFile("/home/ana/b.mkv");
    QCOMPARE(takeCommands(),
             (QList<QJsonObject>{
                 {{"action", "torrent"}, {"path", "magnet:?xt=urn:btih:abc"}},
                 {{"action", "torrent"}, {"path", "MAGNET:?xt=urn:btih:def"}},
                 {{"action", "connect"},
                  {"config", QJsonObject{{"protocol", "http"}, {"source", "https://media.example.net/a.mp4"}}}},
                 {{"action", "local"}, {"path", "/home/ana/a.mkv"}},
                 {{"action", "local"}, {"path", "/home/ana/b.mkv"}},
             }));
  }

  void savedSources() {
    QJsonObject remembered{{"protocol", "sftp"}, {"host", "nas"}, {"port", 2222}, {"user", "ana"},
                           {"password", "pw"},   {"path", "/v"},  {"remember", true}};
    QJsonObject forgotten{{"protocol", "sftp"}, {"host", "nas"}, {"port", 2222}, {"user", "ana"}, {"path", "/v"}};
    QJsonObject login{{"protocol", "http"}, {"source", "https://media.example.net/a.mp4"}, {"user", "ana"}};
    controller->receive(
        {{"type", "hosts"}, {"hosts", QJsonArray{remembered, forgotten, login}}, {"kinds", testSourceKinds()}});

    controller->selectSource(0);  // the title does nothing
    controller->selectSource(4);  // nor does an item past the list
    QVERIFY(takeCommands().isEmpty());

    controller->selectSource(1);
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "connect"}, {"config", remembered}}}));

    controller->selectSource(2);
    QVERIFY(takeCommands().isEmpty());
    auto* connectDialog = controller->window()->findChild<TovaliConnectDialog*>();
    QVERIFY(connectDialog);
    QCOMPARE(connectDialog->protocol->currentIndex(), 0);
    QCOMPARE(connectDialog->fields[1]->text(), QString("nas"));
    QCOMPARE(connectDialog->fields[2]->text(), QString("2222"));
    QCOMPARE(connectDialog->fields[3]->text(), QString("ana"));
    QCOMPARE(connectDialog->fields[5]->text(), QString("/v"));
    connectDialog->fields[4]->setText("secret");
    connectDialog->accept();
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("config").toObject().value("password").toString(), QString("secret"));
    QCOMPARE(controller->state().profile, sent[0].value("config").toObject());

    controller->selectSource(3);
    QVERIFY(takeCommands().isEmpty());
    auto* urlDialog = controller->window()->findChild<TovaliUrlDialog*>();
    QVERIFY(urlDialog);
    QCOMPARE(urlDialog->fields[0]->text(), QString("https://media.example.net/a.mp4"));
    QCOMPARE(urlDialog->fields[1]->text(), QString("ana"));
    QTRY_COMPARE(QApplication::focusWidget(), urlDialog->fields[1]);
    urlDialog->reject();
    QVERIFY(takeCommands().isEmpty());
  }

 private:
  TovaliController* controller = nullptr;
};

QObject* makeActionsTest() { return new ActionsTest; }

#include "actions_test.moc"
