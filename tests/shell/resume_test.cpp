// A video that starts where it was left: real libmpv opens a generated clip
// at the resumed position without a frame from before it, the note says so,
// and Start over takes the video back to its beginning. The window's wiring
// of the core's "play" event is checked on the controller.
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>

#include "shell/capture.h"
#include "shell/player/local_playback.h"
#include "shell/player/player.h"
#include "shell/resume/note.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

class ResumeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // libmpv refuses to start under a locale whose numbers it cannot parse.
    std::setlocale(LC_NUMERIC, "C");
    QVERIFY(dir_.isValid());
    clip_ = dir_.filePath("clip.mp4");
    const int made = QProcess::execute("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc2=duration=20:size=160x120:rate=10", "-c:v", "libx264",
                                                  "-g", "50", "-pix_fmt", "yuv420p", clip_});
    QCOMPARE(made, 0);
  }

  void playerOpensAtTheResumedPositionAndStartsOver() {
    TovaliPlayer player;
    TovaliLocalPlayback playback(&player, nullptr, nullptr);
    QList<double> positions;
    player.observeDouble("time-pos", [&positions](double value) { positions.append(value); });
    QCOMPARE(player.open(nullptr), QString());
    // No surface here: the picture is decoded and dropped.
    player.setOption("vo", "null");
    QSignalSpy loaded(&player, &TovaliPlayer::fileLoaded);

    // 7 s lies between keyframes (every 5 s): a start taken from a keyframe
    // before it would show 5 s first.
    playback.load(clip_, false, 7);
    QCOMPARE(playback.position(), 7.0);
    QVERIFY(loaded.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!positions.isEmpty() && positions.last() >= 7, 10000);
    for (double at : positions) QVERIFY2(at >= 6.99, qPrintable(QString::number(at)));

    QWidget stage;
    stage.resize(640, 360);
    TovaliResumeNote note(&stage, [&playback] { return &playback; });
    note.offer(7);
    QVERIFY(!note.isHidden());
    QCOMPARE(note.message()->text(), QString("Resumed at 0:07 ·"));
    QCOMPARE(note.startOverButton()->text(), QString("Start over"));
    QTest::mouseClick(note.startOverButton(), Qt::LeftButton);
    QVERIFY(note.isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(positions.last() < 1, 10000);

    // The next file does not inherit the start.
    positions.clear();
    playback.load(clip_, false, 0);
    QVERIFY(loaded.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!positions.isEmpty(), 10000);
    QVERIFY2(positions.first() < 1, qPrintable(QString::number(positions.first())));
    player.close();
  }

  // The core's "play" event, with and without a start, through the window.
  void playEventOffersTheNote_data() {
    QTest::addColumn<QJsonValue>("start");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("text");
    QTest::newRow("resumed") << QJsonValue(754.6) << true << "Resumed at 12:34 ·";
    QTest::newRow("past an hour") << QJsonValue(3725.0) << true << "Resumed at 1:02:05 ·";
    QTest::newRow("from the beginning") << QJsonValue(QJsonValue::Undefined) << false << "";
  }
  void playEventOffersTheNote() {
    QFETCH(QJsonValue, start);
    QFETCH(bool, shown);
    QFETCH(QString, text);
    TovaliController* controller = makeController();
    auto* note = controller->window()->findChild<TovaliResumeNote*>();
    QVERIFY(note);
    // A note standing from the video before goes when this one starts.
    note->offer(30);
    QJsonObject play{{"type", "play"}, {"session", "1-k"}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "a.mkv"}};
    if (!start.isUndefined()) play["start"] = start;
    controller->receive(play);
    QCOMPARE(note->isVisible(), shown);
    if (shown) {
      QCOMPARE(note->message()->text(), text);
      // Until libmpv reports, the bar and a receiver taking over see the start.
      QCOMPARE(controller->localPlayback()->position(), start.toDouble());
      // Over the stage's top edge, inside the stage.
      QVERIFY(controller->window()->stage()->rect().contains(note->geometry()));
      note->startOver();
      QCOMPARE(note->isVisible(), false);
    } else {
      QCOMPARE(controller->localPlayback()->position(), 0.0);
    }
    delete controller;
    takeCommands();
  }

 private:
  QTemporaryDir dir_;
  QString clip_;
};

QObject* makeResumeTest() { return new ResumeTest; }

#include "resume_test.moc"
