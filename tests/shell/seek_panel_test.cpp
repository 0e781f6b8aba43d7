// The seek cards in the window: built and updated from the core's events,
// previews decoded off the GUI thread, jumps, stepping, dismissal and the
// scene request.
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"
#include "shell/seek/panel.h"
#include "shell/capture.h"

namespace {

const QString kSession = "4-ddd";

// The twelve points of a two-minute video: 0, 10, ... 110 s.
QJsonObject seekPoints(const QString& session) {
  QJsonArray times;
  for (int i = 0; i < 12; ++i) times.append(i * 10.0);
  return {{"type", "seek-points"}, {"session", session}, {"times", times}};
}

QJsonObject seekPoint(int index, bool ready, const QString& image = {}) {
  QJsonObject event{{"type", "seek-point"}, {"session", kSession}, {"index", index}, {"time", index * 10.0},
                    {"ready", ready}};
  if (!image.isEmpty()) event["image"] = image;
  return event;
}

// Delivers every preview decode started so far.
void finishDecodes() {
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
}

QPointF windowCentre(const QWidget* widget) {
  return QPointF(widget->mapTo(widget->window(), QPoint(0, 0))) + QPointF(widget->width() / 2.0, widget->height() / 2.0);
}

}  // namespace

Q_DECLARE_METATYPE(QJsonObject)

class SeekPanelTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    controller = makeController();
    controller->receive({{"type", "play"}, {"session", kSession}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "a.mkv"}});
    playFrom(controller, {}, {.duration = 120});
    takeCommands();
    panel = controller->window()->seekPanel();
  }
  void cleanup() {
    finishDecodes();
    delete controller;
    takeCommands();
  }

  void cardsComeFromTheSessionsPoints() {
    controller->receive(seekPoints("3-old"));
    QVERIFY(panel->cards().isEmpty());
    controller->receive(seekPoints(kSession));
    QCOMPARE(panel->cards().size(), 12);
    QCOMPARE(panel->cards()[3]->moment(), 30.0);
    QCOMPARE(panel->cards()[3]->accessibleName(), QString("Jump to 0:30"));
    QCOMPARE(panel->cards()[3]->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(panel->isHidden());  // the next showing of the controls brings it
    controller->showVideoControls();
    QVERIFY(!panel->isHidden());
  }

  void panelSitsAboveTheBarWithTheUpperRowFirst() {
    controller->receive(seekPoints(kSession));
    panel->layoutIn(2000, 600);
    QCOMPARE(panel->geometry(), QRect(500, 600 - 94 - 263, 1000, 263));
    const QList<TovaliSeekCard*>& cards = panel->cards();
    QCOMPARE(cards[0]->width(), 161);
    QVERIFY(cards[0]->y() < cards[6]->y());
    QCOMPARE(cards[5]->y(), cards[0]->y());
    QCOMPARE(cards[6]->geometry().bottom(), panel->height() - 10 - 1);
    QVERIFY(panel->findChild<QLabel*>("seekHint")->y() < cards[0]->y());
  }

  // Each row: an event after the cards exist, and how many cards remain.
  void resets_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<int>("cards");
    QTest::newRow("play") << QJsonObject{{"type", "play"}, {"session", "5-eee"}, {"url", "http://x/"}, {"name", "b"}}
                          << 0;
    QTest::newRow("preparing") << QJsonObject{{"type", "preparing"}, {"session", "5-eee"}, {"name", "b"}} << 0;
    QTest::newRow("stop") << QJsonObject{{"type", "stop"}} << 0;
    QTest::newRow("seek-points again") << seekPoints(kSession) << 12;
  }
  void resets() {
    QFETCH(QJsonObject, event);
    QFETCH(int, cards);
    controller->receive(seekPoints(kSession));
    controller->receive(seekPoint(2, true));
    controller->showVideoControls();
    controller->seekTo(40);
    QVERIFY(controller->state().seekPending);
    controller->receive(event);
    QCOMPARE(panel->cards().size(), cards);
    QVERIFY(panel->isHidden());
    QVERIFY(!controller->state().seekPending);
    for (const TovaliSeekCard* card : panel->cards()) QVERIFY(!card->ready());
  }

  // Each row: a "seek-point" event and whether card 2 takes it.
  void pointUpdates_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<bool>("taken");
    QTest::newRow("ready") << seekPoint(2, true) << true;
    QJsonObject other = seekPoint(2, true);
    other["session"] = "3-old";
    QTest::newRow("other session") << other << false;
    QJsonObject noSession = seekPoint(2, true);
    noSession.remove("session");
    QTest::newRow("no session") << noSession << false;
    QJsonObject noIndex = seekPoint(2, true);
    noIndex.remove("index");
    QTest::newRow("no index") << noIndex << false;
  }
  void pointUpdates() {
    QFETCH(QJsonObject, event);
    QFETCH(bool, taken);
    controller->receive(seekPoints(kSession));
    controller->receive(event);
    TovaliSeekCard* card = panel->cards()[2];
    QCOMPARE(card->ready(), taken);
    QCOMPARE(panel->model().point(2).ready, taken);
    QCOMPARE(card->toolTip(), taken ? QString("0:20 · Buffered · click to jump") : QString());
    QCOMPARE(card->accessibleName(), taken ? QString("0:20 · Buffered · click to jump") : QString("Jump to 0:20"));
  }

  void pointsOutsideTheCardsAreIgnored() {
    controller->receive(seekPoints(kSession));
    controller->receive(seekPoint(12, true));
    controller->receive(seekPoint(-1, true));
    for (const TovaliSeekCard* card : panel->cards()) QVERIFY(!card->ready());
    // A failed preparation leaves the card clickable, now marked as preparing.
    controller->receive(seekPoint(4, false));
    QCOMPARE(panel->cards()[4]->toolTip(), QString("0:40 · Preparing · click to jump"));
    QVERIFY(!panel->cards()[4]->retrying());
  }

  // A point the core will try again says so until it is ready.
  void retryingPointsSaySo() {
    controller->receive(seekPoints(kSession));
    QJsonObject again = seekPoint(5, false);
    again["retrying"] = true;
    controller->receive(again);
    TovaliSeekCard* card = panel->cards()[5];
    QVERIFY(card->retrying());
    QCOMPARE(card->toolTip(), QString("0:50 · Preparing again · click to jump"));
    controller->receive(seekPoint(5, true));
    QVERIFY(!card->retrying());
    QVERIFY(card->ready());
    QCOMPARE(card->toolTip(), QString("0:50 · Buffered · click to jump"));
  }

  void previewsArriveOffTheGuiThread() {
    QTemporaryDir folder;
    QString good = folder.filePath("good.jpg");
    QImage frame(192, 108, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    QVERIFY(frame.save(good, "JPG"));
    QString garbage = folder.filePath("garbage.jpg");
    QFile file(garbage);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a picture") > 0);
    file.close();

    controller->receive(seekPoints(kSession));
    controller->receive(seekPoint(2, true, good));
    controller->receive(seekPoint(4, true, garbage));
    controller->receive(seekPoint(5, true, folder.filePath("missing.jpg")));
    finishDecodes();
    QCOMPARE(panel->cards()[2]->preview().size(), QSize(192, 108));
    QVERIFY(panel->cards()[4]->preview().isNull());
    QVERIFY(panel->cards()[5]->preview().isNull());

    // A decode that finishes after the next video's cards replaced these is dropped.
    controller->receive(seekPoint(6, true, good));
    controller->receive({{"type", "play"}, {"session", "5-eee"}, {"url", "http://x/"}, {"name", "b"}});
    QJsonObject next = seekPoints("5-eee");
    controller->receive(next);
    finishDecodes();
    QCOMPARE(panel->cards().size(), 12);
    QVERIFY(panel->cards()[6]->preview().isNull());
  }

  // Each row: how a card that is not ready yet is activated.
  void activatingACardJumps_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("mouse") << "mouse";
    QTest::newRow("space") << "space";
    QTest::newRow("return") << "return";
  }
  void activatingACardJumps() {
    QFETCH(QString, how);
    controller->receive(seekPoints(kSession));
    TovaliSeekCard* card = panel->cards()[7];
    if (how == "mouse") QTest::mousePress(card, Qt::LeftButton);
    else QTest::keyClick(card, how == "space" ? Qt::Key_Space : Qt::Key_Return);
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("action").toString(), QString("seek-position"));
    QCOMPARE(sent[0].value("position").toDouble(), 70.0);
    QVERIFY(!panel->isHidden());  // the jump shows the controls and the cards
  }

  void steppingVisitsReadyCardsOnly() {
    controller->receive(seekPoints(kSession));
    for (int index : {1, 2, 3}) controller->receive(seekPoint(index, true));
    controller->localPlayback()->report({.position = 23, .duration = 120});
    // A click elsewhere dismissed the cards; stepping brings them back.
    controller->pointerEvent(QEvent::MouseButtonPress, QPointF(1, 1));
    QVERIFY(panel->dismissed());

    auto step = [this](Qt::Key key) {
      QKeyEvent event(QEvent::KeyPress, key, Qt::ShiftModifier);
      controller->videoKey(&event);
      QList<QJsonObject> sent = takeCommands();
      return sent.isEmpty() ? -1.0 : sent[0].value("position").toDouble();
    };
    QCOMPARE(step(Qt::Key_Left), 20.0);
    QVERIFY(!panel->dismissed() && !panel->isHidden());
    // The seek is still in flight, so the next step starts from its target.
    QCOMPARE(step(Qt::Key_Right), 30.0);
    QCOMPARE(step(Qt::Key_Right), -1.0);
    QCOMPARE(controller->window()->status()->text(), QString("No buffered point in that direction"));
  }

  void clickOutsideDismissesUntilThePointerMovesAway() {
    controller->receive(seekPoints(kSession));
    controller->showVideoControls();
    QPointF inside = windowCentre(panel);
    controller->pointerEvent(QEvent::MouseButtonPress, inside);
    QVERIFY(!panel->isHidden() && !panel->dismissed());

    // On the video, just above the panel.
    QPointF click = QPointF(panel->mapTo(controller->window(), QPoint(0, 0))) + QPointF(40, -20);
    controller->pointerEvent(QEvent::MouseButtonPress, click);
    QVERIFY(panel->isHidden() && panel->dismissed());
    controller->pointerEvent(QEvent::MouseMove, click + QPointF(3, 4));
    controller->showVideoControls();
    QVERIFY(panel->isHidden());
    controller->pointerEvent(QEvent::MouseMove, click + QPointF(6, -6));
    QVERIFY(!panel->isHidden());
  }

  void idleHidesThePanel() {
    controller->receive(seekPoints(kSession));
    controller->showVideoControls();
    controller->metrics();
    QVERIFY(!panel->isHidden());
    QTest::qWait(1400);
    controller->metrics();
    QVERIFY(panel->isHidden());
  }

  void sceneRequestsAndTheirAnswers() {
    controller->localPlayback()->report({.position = 50, .duration = 120});
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier);
    controller->videoKey(&right);
    controller->videoKey(&left);
    QCOMPARE(takeCommands(),
             (QList<QJsonObject>{
                 {{"action", "scene"}, {"session", kSession}, {"query", 1}, {"position", 50}, {"direction", 1}},
                 {{"action", "scene"}, {"session", kSession}, {"query", 2}, {"position", 50}, {"direction", -1}}}));
    controller->receive({{"type", "scene-status"}, {"session", kSession}, {"query", 1}, {"text", "first"}});
    QVERIFY(controller->window()->status()->text() != "first");
    controller->receive({{"type", "scene-status"}, {"session", kSession}, {"query", 2}, {"text", "Searching…"}});
    QCOMPARE(controller->window()->status()->text(), QString("Searching…"));
    // Any seek makes the outstanding answer stale.
    controller->seekTo(10);
    takeCommands();
    controller->receive({{"type", "scene-seek"}, {"session", kSession}, {"query", 2}, {"time", 80}});
    QVERIFY(takeCommands().isEmpty());

    stopPlaying(controller);
    takeCommands();
    controller->videoKey(&right);
    QVERIFY(takeCommands().isEmpty());
  }

 private:
  TovaliController* controller = nullptr;
  TovaliSeekPanel* panel = nullptr;
};

QObject* makeSeekPanelTest() { return new SeekPanelTest; }

#include "seek_panel_test.moc"
