// The window's keys: the one table they come from, the keys for the next and
// previous video, and the shortcut overlay drawn from that table.
#include <QKeyEvent>
#include <QListView>
#include <QTest>

#include "shell/capture.h"
#include "shell/shortcuts/overlay.h"
#include "shell/window/controller.h"
#include "shell/window/playback_keys.h"
#include "shell/window/window.h"

Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

using namespace tovali::shell;

class ShortcutsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { controller = makeController(); }
  void cleanup() {
    delete controller;
    takeCommands();
  }

  // No row hides behind an earlier one: each is what its own key with its
  // own modifiers asks for, and the window takes it from any widget.
  void everyRowIsReachable() {
    for (const PlaybackKeyBinding& binding : playbackKeys()) {
      const PlaybackKeyAction action = playbackKeyAction(binding.key, binding.needs);
      QVERIFY2(action.key == binding.action.key && action.direction == binding.action.direction, binding.keys);
      QVERIFY2(windowTakesKey(binding.key, binding.needs), binding.keys);
    }
  }

  void keysTheWindowLeavesAlone_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("ctrl n, a menu's") << int(Qt::Key_N) << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("ctrl s") << int(Qt::Key_S) << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("ctrl left") << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("a letter of no key") << int(Qt::Key_X) << Qt::KeyboardModifiers();
    QTest::newRow("up, the list's") << int(Qt::Key_Up) << Qt::KeyboardModifiers();
  }
  void keysTheWindowLeavesAlone() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QVERIFY(!windowTakesKey(key, modifiers));
  }

  // N and P ask the core for the neighbours of the playing video, from
  // wherever the focus is; with nothing playing they ask for nothing.
  void nextAndPreviousVideo() {
    QListView* list = controller->window()->table();
    QTest::keyClick(list, Qt::Key_N);
    QVERIFY(takeCommands().isEmpty());
    playFrom(controller, "1-k", {.position = 10, .duration = 100});
    takeCommands();
    QTest::keyClick(list, Qt::Key_N);
    QTest::keyClick(list, Qt::Key_P);
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "play-next"}, {"direction", 1}},
                                                 {{"action", "play-next"}, {"direction", -1}}}));
  }

  // ? and F1 show every row of the key table, grouped; Esc closes the list
  // before it leaves full screen; F11 is full screen like F.
  void overlayShowsTheWholeTable() {
    auto* overlay = controller->window()->findChild<TovaliShortcutOverlay*>();
    QVERIFY(overlay);
    QVERIFY(!overlay->isVisible());
    QListView* list = controller->window()->table();

    QTest::keyClick(list, Qt::Key_Question, Qt::ShiftModifier);
    QVERIFY(overlay->isVisible());
    QStringList expected;
    for (const PlaybackKeyBinding& binding : playbackKeys()) expected.append(QString("%1 — %2").arg(binding.keys, binding.what));
    QCOMPARE(overlay->rows(), expected);
    QCOMPARE(overlay->geometry(), controller->window()->stage()->rect());
    for (const char* key : {"Space", "N", "P", "←", "Alt+→", "F11", "Esc", "?", "F1"}) {
      QVERIFY2(expected.filter(QString(key) + " — ").size() >= 1, key);
    }

    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(!overlay->isVisible());
    QTest::keyClick(list, Qt::Key_F1);
    QVERIFY(overlay->isVisible());
    QTest::keyClick(list, Qt::Key_F1);
    QVERIFY(!overlay->isVisible());

    QTest::keyClick(list, Qt::Key_F11);
    QVERIFY(controller->window()->videoFullscreen());
    QTest::keyClick(list, Qt::Key_F1);
    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(!overlay->isVisible());
    QVERIFY(controller->window()->videoFullscreen());
    QTest::keyClick(list, Qt::Key_F11);
    QVERIFY(!controller->window()->videoFullscreen());
  }

 private:
  TovaliController* controller = nullptr;
};

QObject* makeShortcutsTest() { return new ShortcutsTest; }

#include "shortcuts_test.moc"
