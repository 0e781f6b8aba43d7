// The AirPlay output's state machine against a receiver driven by hand, on
// a clock the test moves: deadlines, the popover, seeking into a
// presentation still being produced, pausing, Now Playing, media keys,
// frames and the one stop. The presentation is served over loopback HTTP.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>

#include "shell/airplay/output.h"
#include "shell/airplay/placeholder.h"
#include "shell/airplay/popover.h"
#include "shell/airplay_fake_receiver.h"
#include "shell/airplay_receiver_double.h"

namespace {

const QString kTimedOut = "AirPlay preparation timed out. Check the connection and try again.";
const QString kCouldNotPrepare = "Could not prepare this video for AirPlay. Check the connection and try again.";
const QString kCannotSend =
    "This computer cannot send this video over AirPlay without conversion. Local playback is still available.";
const QString kNoDuration = "This video does not provide a seekable duration for AirPlay.";
const QString kCouldNotPlay =
    "AirPlay could not play this video. Check that the receiver is reachable and supports the file.";

const TovaliAirPlayDevice kLivingRoom{"Living Room", "127.0.0.1", 7000};

struct Stop {
  bool returning;
  bool paused;
  QString error;
  double at;
};

QByteArray jpeg() {
  QImage frame(32, 18, QImage::Format_RGB32);
  frame.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  frame.save(&buffer, "JPG");
  return bytes;
}

// A real video of two seconds at 64 by 36, small enough to be served whole;
// made once by ffmpeg.
QByteArray& clip() {
  static QByteArray bytes;
  return bytes;
}

// The presentation server's stand-in: a file served as it is, a playlist of
// one being produced, its frames, and the answers that must fail.
TovaliHttpResponse servePresentation(const TovaliHttpRequest& request) {
  const QString path = request.path();
  if (path == "/t/video.mp4") return {200, "video/mp4", clip()};
  if (path == "/t/broken.mp4") return {200, "video/mp4", "not a real video"};
  if (path == "/t/master.m3u8") return {200, "application/vnd.apple.mpegurl", "#EXTM3U\n"};
  if (path == "/t/page.html") return {200, "text/html; charset=utf-8", "<html></html>"};
  if (path == "/t/held.mp4") return {200, {}, {}, false};
  if (path.startsWith("/t/frame-")) return {200, "image/jpeg", jpeg()};
  return {404, "text/plain", "404 page not found"};
}

using Command = TovaliMpris::Command;

}  // namespace

class AirPlayOutputTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath("clip.mp4");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=2", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path});
    QVERIFY(ffmpeg.waitForFinished(30000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    clip() = file.readAll();
  }

  void init() {
    now_ = 1000;
    stops_.clear();
    connects_ = 0;
    presentation_ = new TovaliHttpDouble(servePresentation);
    QVERIFY(presentation_->listen());
    output_ = new TovaliAirPlayOutput(services());
    output_->onStop = [this](bool returning, bool paused, const QString& error, double at) {
      stops_.append({returning, paused, error, at});
    };
    output_->onConnect = [this] { connects_ += 1; };
  }
  void cleanup() {
    delete output_;
    delete presentation_;
  }

  // Each row: the phase the output is brought to, how long it may stay
  // there, and whether it then ends with the time-out message (else silently).
  void deadlines_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<double>("limit");
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("checking") << "checking" << 35.0 << true;
    QTest::newRow("progress message") << "progress" << 120.0 << true;
    QTest::newRow("address being checked") << "preparing" << 30.0 << true;
    QTest::newRow("receivers shown") << "ready" << 90.0 << false;
    QTest::newRow("list in use") << "list opened" << 90.0 << false;
    QTest::newRow("list closed without a choice") << "list closed" << 15.0 << false;
    QTest::newRow("receiver chosen, not playing") << "chosen" << 15.0 << false;
  }
  void deadlines() {
    QFETCH(QString, phase);
    QFETCH(double, limit);
    QFETCH(bool, timedOut);
    double start = now_;
    if (phase != "checking") start = now_ += 10;
    if (phase == "progress") {
      output_->preparationProgress("Preparing the AirPlay copy…");
      QCOMPARE(output_->popover()->message->text(), QString("Preparing the AirPlay copy…"));
    } else if (phase == "preparing") {
      output_->prepareUrl(presentation_->url("/t/held.mp4"));
    } else if (phase != "checking") {
      QVERIFY(makeReady());
      if (phase == "list opened" || phase == "list closed") output_->routeListOpened();
      if (phase == "list closed") output_->routeListClosed();
      if (phase == "chosen") {
        output_->chooseReceiver(kLivingRoom);
        QVERIFY(receiver_);
        receiver_->accept();
      }
    }
    now_ = start + limit - 0.1;
    output_->update();
    QVERIFY(stops_.isEmpty());
    now_ = start + limit + 0.1;
    output_->update();
    QCOMPARE(stops_.size(), 1);
    QCOMPARE(stops_[0].error, timedOut ? kTimedOut : QString());
    QVERIFY(!stops_[0].returning);
  }

  void playingHasNoDeadline() {
    QVERIFY(makeActive(false, 5));
    now_ += 100000;
    output_->update();
    QVERIFY(stops_.isEmpty());
    // Progress that arrives late changes nothing once an address is known.
    output_->preparationProgress("late");
    QVERIFY(output_->popover()->message->text() != "late");
  }

  // Each row: the phase when the popover closes, and whether that ends AirPlay.
  void closingThePopover_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("stops");
    QTest::newRow("checking") << "checking" << true;
    QTest::newRow("receivers shown") << "ready" << true;
    QTest::newRow("list in use") << "list opened" << false;
    QTest::newRow("receiver just chosen") << "chosen" << false;
    QTest::newRow("playing") << "active" << false;
  }
  void closingThePopover() {
    QFETCH(QString, phase);
    QFETCH(bool, stops);
    if (phase == "active") {
      QVERIFY(makeActive(false, 5));
    } else if (phase != "checking") {
      QVERIFY(makeReady());
      if (phase == "list opened") output_->routeListOpened();
      if (phase == "chosen") output_->chooseReceiver(kLivingRoom);
    }
    output_->showFrom(nullptr);
    QVERIFY(output_->popover()->isVisible());
    output_->popover()->close();
    QCOMPARE(stops_.size(), stops ? 1 : 0);
    if (stops) {
      QVERIFY(!stops_[0].returning);
      QVERIFY(stops_[0].error.isEmpty());
      QVERIFY(output_->stopped);
    }
  }

  void receiverChosenFromTheList() {
    QVERIFY(makeReady());
    QVERIFY(output_->popover()->receivers->isVisibleTo(output_->popover()));
    QVERIFY(!output_->popover()->spinner->isVisibleTo(output_->popover()));
    output_->popover()->setDevices({{"Kitchen", "127.0.0.1", 7001}, kLivingRoom});
    QCOMPARE(output_->popover()->receivers->count(), 2);
    output_->localPosition = [] { return 42.0; };
    emit output_->popover()->receiverChosen(kLivingRoom);
    QVERIFY(receiver_);
    // The receiver starts where local playback is, from the checked address.
    QCOMPARE(receiver_->values("play"), QList<double>{42.0});
    QCOMPARE(receiver_->played, presentation_->url("/t/video.mp4"));
    receiver_->accept();
    receiver_->report(playingInfo(42, 1000));
    QVERIFY(output_->active);
    QCOMPARE(connects_, 1);
    QCOMPARE(output_->popover()->stopButton->text(), QString("Play on this computer"));
    QVERIFY(!output_->popover()->isVisible());
  }

  void readyEventFields() {
    output_->mediaDuration = 300;
    output_->receiveReady({{"url", presentation_->url("/t/video.mp4").toString()}, {"duration", 0}});
    // Without a default subtitle the output shows none.
    QCOMPARE(output_->defaultSubtitle, -1);
    QVERIFY(!output_->progressive);
    QTRY_VERIFY(output_->ready);
    // A file served as it is lasts as long as the local player says.
    QCOMPARE(output_->duration, 300.0);

    TovaliAirPlayOutput produced(services());
    produced.mediaDuration = 300;
    produced.receiveReady({{"url", presentation_->url("/t/master.m3u8").toString()},
                           {"duration", 298.5},
                           {"progressive", true},
                           {"default_subtitle", 2}});
    QCOMPARE(produced.defaultSubtitle, 2);
    QCOMPARE(produced.presentationDuration, 298.5);
    QTRY_VERIFY(produced.ready);
    QCOMPARE(produced.duration, 298.5);
  }

  // Each row: TOVALI_SMOKE_AIRPLAY, and whether a smoke run uses the test receiver.
  void testReceiverRequested_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("requested");
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("leading zeros") << QByteArray("007") << true;
    QTest::newRow("blank then yes") << QByteArray("  yes") << true;
    QTest::newRow("True") << QByteArray("True") << true;
    QTest::newRow("no") << QByteArray("no") << false;
    QTest::newRow("only blanks") << QByteArray("   ") << false;
  }
  void testReceiverRequested() {
    QFETCH(QByteArray, value);
    QFETCH(bool, requested);
    QByteArray saved = qgetenv("TOVALI_SMOKE_AIRPLAY");
    if (value.isNull()) qunsetenv("TOVALI_SMOKE_AIRPLAY");
    else qputenv("TOVALI_SMOKE_AIRPLAY", value);
    QCOMPARE(TovaliAirPlayOutput::testReceiverRequested("/videos/clip.mp4"), requested);
    // Outside a smoke run never.
    QVERIFY(!TovaliAirPlayOutput::testReceiverRequested(QString()));
    if (saved.isNull()) qunsetenv("TOVALI_SMOKE_AIRPLAY");
    else qputenv("TOVALI_SMOKE_AIRPLAY", saved);
  }

  void placeholderCentresItsLines() {
    QWidget stage;
    TovaliAirPlayPlaceholder placeholder(&stage);
    QVERIFY(placeholder.isHidden());
    stage.resize(600, 400);
    stage.show();
    placeholder.resize(600, 400);
    placeholder.show();
    // The title's centre 12 points below the middle, the line 12 points below the title.
    QRectF title = placeholder.title->geometry();
    QVERIFY(std::fabs(title.center().y() - (200 + 12)) <= 0.5);
    QVERIFY(std::fabs(title.center().x() - 300) <= 0.5);
    QCOMPARE(placeholder.detail->geometry().top(), placeholder.title->geometry().bottom() + 1 + 12);
    placeholder.resize(200, 400);
    QVERIFY(placeholder.detail->width() <= 160);
  }

  void testReceiverPlaysAtOnce() {
    output_->testLocalReceiver = true;
    QVERIFY(makeReady());
    QVERIFY(output_->active);
    QCOMPARE(connects_, 1);
    QVERIFY(receiver_);
    QCOMPARE(receiver_->values("play").size(), 1);
  }

  // Each row: the presentation's address, the local duration, and the message.
  void presentationChecks_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("mediaDuration");
    QTest::addColumn<QString>("error");
    QTest::newRow("not found") << "/t/missing.mp4" << 600.0 << kCouldNotPrepare;
    QTest::newRow("a web page") << "/t/page.html" << 600.0 << kCannotSend;
    QTest::newRow("no duration") << "/t/video.mp4" << 0.0 << kNoDuration;
    QTest::newRow("nobody listening") << "" << 600.0 << kCouldNotPrepare;
  }
  void presentationChecks() {
    QFETCH(QString, path);
    QFETCH(double, mediaDuration);
    QFETCH(QString, error);
    output_->mediaDuration = mediaDuration;
    QUrl url = presentation_->url(path);
    if (path.isEmpty()) {
      presentation_->close();
      url = presentation_->url("/t/video.mp4");
    }
    output_->prepareUrl(url);
    QTRY_COMPARE(stops_.size(), 1);
    QCOMPARE(stops_[0].error, error);
    QVERIFY(!stops_[0].returning);
    QVERIFY(!output_->ready);
  }

  void seekWaitsUntilTheTargetIsProduced() {
    QVERIFY(makeActive(true, 0));
    TovaliAirPlayPlaybackInfo info = playingInfo(0, 1000);
    info.seekable = {{0, 500}};
    receiver_->report(info);
    receiver_->calls.clear();
    output_->seekTo(600);
    QVERIFY(output_->waitingForBuffer);
    QCOMPARE(output_->position, 600.0);
    QCOMPARE(receiver_->values("rate"), QList<double>{0});
    for (double end : {550.0, 601.8}) {
      info.seekable = {{0, end}};
      receiver_->report(info);
      output_->update();
      QVERIFY(output_->waitingForBuffer);
      QCOMPARE(output_->position, 600.0);
    }
    QVERIFY(receiver_->values("scrub").isEmpty());
    info.seekable = {{0, 602.1}};
    receiver_->report(info);
    QVERIFY(!output_->waitingForBuffer);
    output_->update();
    QCOMPARE(receiver_->values("scrub"), QList<double>{600});
    receiver_->finishScrub();
    QVERIFY(!output_->seeking);
    QCOMPARE(receiver_->values("rate").last(), 1.0);
    QCOMPARE(output_->position, 600.0);
  }

  // Each row: whether the presentation is still produced, its one seekable
  // range (none when empty), the target, and whether a seek can go there now.
  void canSeekTo_data() {
    QTest::addColumn<bool>("progressive");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("target");
    QTest::addColumn<bool>("can");
    QTest::newRow("finished, no range") << false << 0.0 << 0.0 << 600.0 << true;
    QTest::newRow("produced up to 500") << true << 0.0 << 500.0 << 600.0 << false;
    QTest::newRow("two seconds short by 0.2") << true << 0.0 << 601.8 << 600.0 << false;
    QTest::newRow("two seconds within the slack") << true << 0.0 << 601.9 << 600.0 << true;
    QTest::newRow("before the range") << true << 100.0 << 900.0 << 99.85 << false;
    QTest::newRow("at the range's start") << true << 100.0 << 900.0 << 99.95 << true;
    QTest::newRow("up to the end") << true << 0.0 << 999.85 << 999.0 << true;
    QTest::newRow("nothing produced") << true << 0.0 << 0.0 << 0.0 << false;
  }
  void canSeekTo() {
    QFETCH(bool, progressive);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(double, target);
    QFETCH(bool, can);
    QVERIFY(makeActive(progressive, 0));
    TovaliAirPlayPlaybackInfo info = playingInfo(0, 1000);
    info.seekable.clear();
    if (end > 0) info.seekable = {{start, end - start}};
    receiver_->report(info);
    QCOMPARE(output_->canSeekTo(target), can);
  }

  void skipDuringASeekCountsFromItsTarget() {
    QVERIFY(makeActive(false, 20));
    output_->seekTo(50);
    QCOMPARE(output_->handleCommand(Command::SkipForward, 10), TovaliMpris::kSuccess);
    QCOMPARE(receiver_->values("scrub"), (QList<double>{50, 60}));
    // The answer to the first scrub comes late and settles nothing.
    receiver_->finishScrub();
    QVERIFY(output_->seeking);
    receiver_->finishScrub();
    QVERIFY(!output_->seeking);
    QCOMPARE(output_->position, 60.0);
  }

  // Each row: whether the receiver is paused, a command with its value
  // (NaN for none), the answer, and the call the receiver then gets.
  void commands_data() {
    QTest::addColumn<bool>("pausedBefore");
    QTest::addColumn<int>("command");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("call");
    QTest::addColumn<double>("callValue");
    const double none = std::numeric_limits<double>::quiet_NaN();
    const int ok = TovaliMpris::kSuccess, failed = TovaliMpris::kCommandFailed;
    const int play = int(Command::Play), pause = int(Command::Pause), toggle = int(Command::Toggle);
    const int position = int(Command::ChangePosition), forward = int(Command::SkipForward);
    const int backward = int(Command::SkipBackward);
    QTest::newRow("play") << true << play << none << ok << "rate" << 1.0;
    QTest::newRow("pause") << false << pause << none << ok << "rate" << 0.0;
    QTest::newRow("toggle while playing") << false << toggle << none << ok << "rate" << 0.0;
    QTest::newRow("toggle while paused") << true << toggle << none << ok << "rate" << 1.0;
    QTest::newRow("change position") << false << position << 42.0 << ok << "scrub" << 42.0;
    QTest::newRow("change position past the end") << false << position << 5000.0 << ok << "scrub" << 999.95;
    QTest::newRow("change position without one") << false << position << none << failed << "" << 0.0;
    QTest::newRow("skip forward") << false << forward << 10.0 << ok << "scrub" << 30.0;
    QTest::newRow("skip backward") << false << backward << 5.0 << ok << "scrub" << 15.0;
    QTest::newRow("skip backward past the start") << false << backward << 50.0 << ok << "scrub" << 0.0;
    QTest::newRow("skip of nothing") << false << forward << 0.0 << failed << "" << 0.0;
    QTest::newRow("skip without interval") << false << backward << none << failed << "" << 0.0;
  }
  void commands() {
    QFETCH(bool, pausedBefore);
    QFETCH(int, command);
    QFETCH(double, value);
    QFETCH(int, answer);
    QFETCH(QString, call);
    QFETCH(double, callValue);
    QVERIFY(makeActive(false, 20, 1000, pausedBefore ? 0 : 1));
    QCOMPARE(output_->desiredPaused, pausedBefore);
    receiver_->calls.clear();
    std::optional<double> given;
    if (!std::isnan(value)) given = value;
    QCOMPARE(output_->handleCommand(static_cast<Command>(command), given), answer);
    if (call.isEmpty()) {
      QVERIFY(receiver_->calls.isEmpty());
    } else {
      QVERIFY(!receiver_->values(call).isEmpty());
      QCOMPARE(receiver_->values(call).last(), callValue);
    }
  }

  // Next and previous ask for another video of the folder; the receiver
  // hears nothing of them until that video is handed over.
  void otherVideoCommandsAskForANeighbour() {
    QVERIFY(makeActive(false, 20));
    receiver_->calls.clear();
    QCOMPARE(output_->handleCommand(Command::NextVideo, std::nullopt), TovaliMpris::kCommandFailed);
    QList<int> asked;
    output_->playOtherVideo = [&asked](int direction) { asked.append(direction); };
    QCOMPARE(output_->handleCommand(Command::NextVideo, std::nullopt), TovaliMpris::kSuccess);
    QCOMPARE(output_->handleCommand(Command::PreviousVideo, std::nullopt), TovaliMpris::kSuccess);
    QCOMPARE(asked, (QList<int>{1, -1}));
    QVERIFY(receiver_->calls.isEmpty());
  }

  void commandsNeedAPlayingOutput() {
    QCOMPARE(output_->handleCommand(Command::Play, std::nullopt), TovaliMpris::kNoActionableItem);
    QVERIFY(makeActive(false, 5));
    output_->cancel();
    QCOMPARE(output_->handleCommand(Command::Pause, std::nullopt), TovaliMpris::kNoActionableItem);
  }

  void nowPlayingFollowsTheReceiver() {
    QVERIFY(makeActive(false, 10));
    QCOMPARE(output_->publishedState, TovaliMpris::State::Playing);
    QCOMPARE(output_->publishedAt, 1000.0);
    QCOMPARE(output_->publishedPosition, 10.0);
    QCOMPARE(output_->publishedRate, 1.0);
    // Republished only once the position strays 2 s from where the last
    // report's rate would have taken it.
    struct Step {
      double at, position;
      bool published;
    };
    for (Step step : {Step{1001, 11, false}, Step{1002.5, 12.6, false}, Step{1003, 14.9, false},
                      Step{1004, 16.1, true}, Step{1006, 18.2, false}, Step{1007, 16.0, true}}) {
      now_ = step.at;
      receiver_->report(playingInfo(step.position, 1000));
      QCOMPARE(output_->publishedAt == step.at, step.published);
      if (step.published) QCOMPARE(output_->publishedPosition, step.position);
    }
    now_ = 1007.5;
    output_->setPlaybackPaused(true);
    QCOMPARE(output_->publishedState, TovaliMpris::State::Paused);
    QCOMPARE(output_->publishedRate, 0.0);
    QCOMPARE(output_->publishedAt, 1007.5);
  }

  void playingToTheEndAndAgain() {
    QVERIFY(makeActive(false, 990));
    TovaliAirPlayPlaybackInfo info = playingInfo(999.9, 1000, 0);
    info.ended = true;
    receiver_->report(info);
    QVERIFY(output_->ended);
    QVERIFY(output_->paused && output_->desiredPaused);
    QVERIFY(output_->position >= 999.9);
    QCOMPARE(output_->publishedState, TovaliMpris::State::Stopped);
    receiver_->calls.clear();
    output_->setPlaybackPaused(false);
    QVERIFY(!output_->ended);
    QCOMPARE(receiver_->values("scrub"), QList<double>{0});
    receiver_->finishScrub();
    QCOMPARE(receiver_->values("rate"), QList<double>{1});
  }

  void receiverGoingAwayReturnsHere() {
    QVERIFY(makeActive(false, 40));
    receiver_->report(playingInfo(123.4, 1000, 0));
    TovaliAirPlayPlaybackInfo gone;
    receiver_->report(gone);
    QCOMPARE(stops_.size(), 1);
    QVERIFY(stops_[0].returning);
    QVERIFY(stops_[0].paused);
    QCOMPARE(stops_[0].at, 123.4);
    QVERIFY(stops_[0].error.isEmpty());
  }

  void receiverRefusingFails() {
    QVERIFY(makeReady());
    output_->chooseReceiver(kLivingRoom);
    TovaliAirPlayPlaybackInfo refused;
    refused.failed = true;
    receiver_->report(refused);
    QCOMPARE(stops_.size(), 1);
    QCOMPARE(stops_[0].error, kCouldNotPlay);
    // It never played, so there is nothing to return to.
    QVERIFY(!stops_[0].returning);
  }

  void stopsOnceAndLetsTheReceiverGo() {
    QVERIFY(makeActive(false, 5));
    QPointer<TovaliFakeReceiver> receiver = receiver_;
    output_->cancel();
    output_->cancel();
    output_->fail("A later failure");
    QCOMPARE(stops_.size(), 1);
    QVERIFY(stops_[0].returning);
    QVERIFY(stops_[0].error.isEmpty());
    QCOMPARE(receiver->values("stop").size(), 1);
    QVERIFY(!output_->publishingNowPlaying);
    QTRY_VERIFY(!receiver);
  }

  void framesOfAProducedPresentation() {
    QVERIFY(makeActive(true, 12.3456));
    QImage frame;
    bool answered = false;
    output_->captureFrame([&](const QImage& image) {
      frame = image;
      answered = true;
    });
    QTRY_VERIFY(answered);
    QCOMPARE(frame.size(), QSize(32, 18));
    QCOMPARE(presentation_->requests.last().path(), QString("/t/frame-12345.jpg"));
  }

  // Each row: the file served as it is, and the size of the frame decoded
  // from it at the receiver's position (none for a file that is no video).
  void framesOfAFileServedAsItIs_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::newRow("a video") << "/t/video.mp4" << QSize(64, 36);
    QTest::newRow("not a video") << "/t/broken.mp4" << QSize(0, 0);
  }
  void framesOfAFileServedAsItIs() {
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QVERIFY(makeActive(false, 1, 2, 1, file));
    qsizetype asked = presentation_->requests.size();
    QImage frame;
    bool answered = false;
    output_->captureFrame([&](const QImage& image) {
      frame = image;
      answered = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return answered; }, 30000));
    QCOMPARE(frame.size(), size);
    QVERIFY(presentation_->requests.size() > asked);
    QCOMPARE(presentation_->requests.last().path(), file);
  }

 private:
  TovaliAirPlayOutput::Services services() {
    TovaliAirPlayOutput::Services services;
    services.clock = [this] { return now_; };
    services.networkReceiver = [this](const TovaliAirPlayDevice&) -> TovaliAirPlayReceiver* {
      receiver_ = new TovaliFakeReceiver;
      return receiver_;
    };
    services.localReceiver = [this]() -> TovaliAirPlayReceiver* {
      receiver_ = new TovaliFakeReceiver;
      return receiver_;
    };
    return services;
  }

  // The presentation checked and the receivers shown; the clock stands still.
  bool makeReady(bool progressive = false, double length = 1000, const QString& file = "/t/video.mp4") {
    if (progressive) {
      output_->receiveReady({{"url", presentation_->url("/t/master.m3u8").toString()},
                             {"duration", length},
                             {"progressive", true},
                             {"default_subtitle", 0}});
    } else {
      output_->mediaDuration = length;
      output_->receiveReady({{"url", presentation_->url(file).toString()}, {"duration", 0}, {"progressive", false}});
    }
    return QTest::qWaitFor([this] { return output_->ready || output_->stopped; }) && output_->ready;
  }

  // A receiver chosen and playing from `position`.
  bool makeActive(bool progressive, double position, double length = 1000, double rate = 1,
                  const QString& file = "/t/video.mp4") {
    if (!makeReady(progressive, length, file)) return false;
    output_->chooseReceiver(kLivingRoom);
    if (!receiver_) return false;
    receiver_->accept();
    receiver_->report(playingInfo(position, length, rate));
    return output_->active && output_->position == position;
  }

  double now_ = 1000;
  QPointer<TovaliFakeReceiver> receiver_;
  TovaliHttpDouble* presentation_ = nullptr;
  TovaliAirPlayOutput* output_ = nullptr;
  QList<Stop> stops_;
  int connects_ = 0;
};

QObject* makeAirPlayOutputTest() { return new AirPlayOutputTest; }

#include "airplay_output_test.moc"
