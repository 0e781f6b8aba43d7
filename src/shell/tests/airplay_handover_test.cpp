// The window's side of AirPlay: choosing it, the core's "airplay-…" events,
// the hand-over to a receiver and back, and what the window shows and sends
// meanwhile. The receiver is driven by hand; the presentation is served over
// loopback HTTP.
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "shell/airplay_output.h"
#include "shell/airplay_placeholder.h"
#include "shell/airplay_popover.h"
#include "shell/controller.h"
#include "shell/tests/airplay_fake_receiver.h"
#include "shell/tests/airplay_receiver_double.h"
#include "shell/tests/capture.h"
#include "shell/video.h"

namespace {

const char* const kSession = "5-abc";
const TovaliAirPlayDevice kLivingRoom{"Living Room", "127.0.0.1", 7000};

QList<QJsonObject> ofAction(const QList<QJsonObject>& commands, const QString& action) {
  QList<QJsonObject> found;
  for (const QJsonObject& command : commands) {
    if (command.value("action").toString() == action) found.append(command);
  }
  return found;
}

}  // namespace

class AirPlayHandoverTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    presentation_ = new TovaliHttpDouble([](const TovaliHttpRequest& request) -> TovaliHttpResponse {
      if (request.path() == "/t/master.m3u8") return {200, "application/vnd.apple.mpegurl", "#EXTM3U\n"};
      return {200, "video/mp4", "not a real video"};
    });
    QVERIFY(presentation_->listen());
    TovaliAirPlayOutput::Services services;
    services.clock = [this] { return now_; };
    services.networkReceiver = [this](const TovaliAirPlayDevice&) -> TovaliAirPlayReceiver* {
      receiver_ = new TovaliFakeReceiver;
      return receiver_;
    };
    TovaliAirPlayOutput::setDefaults(services);
    controller = makeController();
    // A video is playing locally at 10 s of 600.
    controller->receive(
        {{"type", "play"}, {"session", kSession}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "clip.mp4"}});
    controller->loaded = true;
    controller->duration = 600;
    controller->position = 10;
    controller->paused = false;
    takeCommands();
  }
  void cleanup() {
    delete controller;
    TovaliAirPlayOutput::setDefaults(std::nullopt);
    delete presentation_;
    takeCommands();
  }

  void nothingToSendWithoutAVideo() {
    controller->receive({{"type", "stop"}});
    airplayButton()->click();
    QCOMPARE(controller->status->text(), QString("Open a video before choosing AirPlay"));
    QVERIFY(!controller->airplayOutput);
    QVERIFY(takeCommands().isEmpty());
  }

  void choosingAsksTheCoreOnce() {
    airplayButton()->click();
    QVERIFY(controller->airplayOutput);
    QCOMPARE(controller->airplayOutput->mediaTitle, QString("clip.mp4"));
    QVERIFY(controller->airplayOutput->popover()->isVisible());
    // The button again shows the same popover and asks for nothing new.
    controller->airplayOutput->routeListOpened();  // keeps the output while the popover is away
    controller->airplayOutput->popover()->hide();
    airplayButton()->click();
    QVERIFY(controller->airplayOutput->popover()->isVisible());
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "airplay-prepare"},
                                                   {"session", kSession},
                                                   {"query", 1},
                                                   {"enabled", false}}}));
  }

  void closingThePopoverWhileCheckingStops() {
    airplayButton()->click();
    controller->receive({{"type", "airplay-progress"}, {"session", kSession}, {"query", 1}, {"text", "Checking…"}});
    controller->airplayOutput->popover()->close();
    QVERIFY(!controller->airplayOutput);
    QVERIFY(!controller->usingAirPlay);
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(ofAction(sent, "airplay-stop"),
             (QList<QJsonObject>{{{"action", "airplay-stop"}, {"session", kSession}, {"query", 1}}}));
    // Local playback goes on where it was.
    QVERIFY(ofAction(sent, "seek-position").isEmpty());
    QCOMPARE(controller->position, 10.0);
    QVERIFY(!controller->paused);
  }

  // Each row: the session and query of an "airplay-progress", and whether
  // the output shows it.
  void eventsOfThisChoiceOnly_data() {
    QTest::addColumn<QString>("session");
    QTest::addColumn<int>("query");
    QTest::addColumn<bool>("shown");
    QTest::newRow("this session and query") << kSession << 2 << true;
    QTest::newRow("an older query") << kSession << 1 << false;
    QTest::newRow("another session") << "4-abc" << 2 << false;
    QTest::newRow("no query") << kSession << 0 << false;
  }
  void eventsOfThisChoiceOnly() {
    QFETCH(QString, session);
    QFETCH(int, query);
    QFETCH(bool, shown);
    airplayButton()->click();
    controller->airplayOutput->cancel();
    airplayButton()->click();
    QCOMPARE(controller->airplayQuery, quint64(2));
    QJsonObject progress{{"type", "airplay-progress"}, {"session", session}, {"text", "Remuxing…"}};
    if (query) progress["query"] = query;
    controller->receive(progress);
    QCOMPARE(controller->airplayOutput->popover()->message->text() == "Remuxing…", shown);
    QJsonObject failure{{"type", "airplay-error"}, {"session", session}, {"text", "No strategy fits."}};
    if (query) failure["query"] = query;
    controller->receive(failure);
    QCOMPARE(controller->airplayOutput.isNull(), shown);
    if (shown) QCOMPARE(controller->status->text(), QString("No strategy fits."));
  }

  void playOnThisComputerResumesWhereTheReceiverWas() {
    airplayButton()->click();
    ready("/t/video.mp4", false, 0);
    QVERIFY(QTest::qWaitFor([this] { return controller->airplayOutput->ready; }));
    controller->airplayOutput->chooseReceiver(kLivingRoom);
    QVERIFY(receiver_);
    QCOMPARE(receiver_->values("play"), QList<double>{10});
    receiver_->accept();
    receiver_->report(playingInfo(10, 600));
    QVERIFY(controller->usingAirPlay);
    QCOMPARE(controller->status->text(), QString("Playing on AirPlay"));
    QVERIFY(controller->airplayPlaceholder && !controller->airplayPlaceholder->isHidden());
    QVERIFY(controller->video->isHidden());
    QCOMPARE(controller->airplayPlaceholder->geometry(), controller->video->geometry());
    // The receiver starts where the local player was, playing.
    QCOMPARE(receiver_->values("scrub"), QList<double>{10});
    receiver_->finishScrub();
    QCOMPARE(receiver_->values("rate").last(), 1.0);

    // Space pauses the receiver; the bar follows what it reports.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    controller->videoKey(&space);
    QCOMPARE(receiver_->values("rate").last(), 0.0);
    now_ += 1;
    receiver_->report(playingInfo(123.4, 600, 0));
    controller->metrics();
    QCOMPARE(controller->position, 123.4);
    QVERIFY(controller->paused);
    QVERIFY(barShows([](const QString& text) { return text.contains(" s buffered") && text.endsWith("AirPlay"); }));
    takeCommands();

    QPointer<TovaliFakeReceiver> receiver = receiver_;
    controller->airplayOutput->popover()->stopButton->click();
    QCOMPARE(receiver->values("stop").size(), 1);
    QVERIFY(!controller->usingAirPlay);
    QVERIFY(!controller->airplayOutput);
    QCOMPARE(controller->status->text(), QString("Playing on this computer"));
    QVERIFY(controller->airplayPlaceholder->isHidden());
    QVERIFY(!controller->video->isHidden());
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(ofAction(sent, "airplay-stop"),
             (QList<QJsonObject>{{{"action", "airplay-stop"}, {"session", kSession}, {"query", 1}}}));
    QList<QJsonObject> seeks = ofAction(sent, "seek-position");
    QCOMPARE(seeks.size(), 1);
    QCOMPARE(seeks[0].value("position").toDouble(), 123.4);
    QCOMPARE(seeks[0].value("playing").toBool(), false);
  }

  void seekWaitingForTheProducedRangeShowsInTheBufferLine() {
    airplayButton()->click();
    ready("/t/master.m3u8", true, 600);
    QVERIFY(QTest::qWaitFor([this] { return controller->airplayOutput->ready; }));
    controller->airplayOutput->chooseReceiver(kLivingRoom);
    receiver_->accept();
    TovaliAirPlayPlaybackInfo info = playingInfo(10, 600);
    info.seekable = {{0, 60}};
    receiver_->report(info);
    receiver_->finishScrub();
    QVERIFY(controller->usingAirPlay);
    controller->seekTo(300);
    controller->metrics();
    QVERIFY(barShows([](const QString& text) { return text == "Preparing this seek for AirPlay…"; }));
    // "metrics" reports the target meanwhile.
    QCOMPARE(ofAction(takeCommands(), "metrics").last().value("position").toDouble(), 300.0);
    info.seekable = {{0, 310}};
    receiver_->report(info);
    QCOMPARE(receiver_->values("scrub").last(), 300.0);
    controller->metrics();
    QVERIFY(!barShows([](const QString& text) { return text == "Preparing this seek for AirPlay…"; }));
  }

  // Each row: an event that replaces the video, which ends AirPlay without
  // going back to the receiver's position.
  void newVideoEndsAirPlay_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::newRow("stop") << QJsonObject{{"type", "stop"}};
    QTest::newRow("preparing") << QJsonObject{{"type", "preparing"}, {"session", "6-def"}, {"name", "next.mkv"}};
    QTest::newRow("play") << QJsonObject{{"type", "play"}, {"session", "6-def"}, {"url", "http://127.0.0.1:1/t/n"},
                                         {"name", "next.mkv"}};
  }
  void newVideoEndsAirPlay() {
    QFETCH(QJsonObject, event);
    airplayButton()->click();
    ready("/t/video.mp4", false, 0);
    QVERIFY(QTest::qWaitFor([this] { return controller->airplayOutput->ready; }));
    controller->airplayOutput->chooseReceiver(kLivingRoom);
    receiver_->accept();
    receiver_->report(playingInfo(200, 600));
    QVERIFY(controller->usingAirPlay);
    takeCommands();
    controller->receive(event);
    QVERIFY(!controller->usingAirPlay);
    QVERIFY(!controller->airplayOutput);
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(ofAction(sent, "airplay-stop").size(), 1);
    QVERIFY(ofAction(sent, "seek-position").isEmpty());
  }

 private:
  QPushButton* airplayButton() const {
    for (QPushButton* button : controller->window->findChildren<QPushButton*>()) {
      if (button->accessibleName() == "AirPlay") return button;
    }
    return nullptr;
  }
  // Whether a line of the playback bar reads so.
  bool barShows(const std::function<bool(const QString&)>& reads) const {
    for (QLabel* label : controller->controls->findChildren<QLabel*>()) {
      if (reads(label->text())) return true;
    }
    return false;
  }
  void ready(const QString& path, bool progressive, double duration) {
    controller->receive({{"type", "airplay-ready"},
                         {"session", kSession},
                         {"query", static_cast<qint64>(controller->airplayQuery)},
                         {"url", presentation_->url(path).toString()},
                         {"content_type", progressive ? "application/vnd.apple.mpegurl" : "video/mp4"},
                         {"mode", progressive ? "hls-remux" : "direct"},
                         {"duration", duration},
                         {"progressive", progressive}});
  }

  TovaliController* controller = nullptr;
  TovaliHttpDouble* presentation_ = nullptr;
  QPointer<TovaliFakeReceiver> receiver_;
  double now_ = 1000;
};

QObject* makeAirPlayHandoverTest() { return new AirPlayHandoverTest; }

#include "airplay_handover_test.moc"
