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

#include "shell/airplay/output.h"
#include "shell/airplay/placeholder.h"
#include "shell/airplay/popover.h"
#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"
#include "shell/airplay_fake_receiver.h"
#include "shell/airplay_receiver_double.h"
#include "shell/capture.h"
#include "shell/player/video.h"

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
    playFrom(controller, {}, {.position = 10, .duration = 600, .paused = false});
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
    QCOMPARE(controller->window()->status()->text(), QString("Open a video before choosing AirPlay"));
    QVERIFY(!controller->airplay()->output());
    QVERIFY(takeCommands().isEmpty());
  }

  void choosingAsksTheCoreOnce() {
    airplayButton()->click();
    QVERIFY(controller->airplay()->output());
    QCOMPARE(controller->airplay()->output()->mediaTitle, QString("clip.mp4"));
    QVERIFY(controller->airplay()->output()->popover()->isVisible());
    // The button again shows the same popover and asks for nothing new.
    controller->airplay()->output()->routeListOpened();  // keeps the output while the popover is away
    controller->airplay()->output()->popover()->hide();
    airplayButton()->click();
    QVERIFY(controller->airplay()->output()->popover()->isVisible());
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "airplay-prepare"},
                                                   {"session", kSession},
                                                   {"query", 1},
                                                   {"enabled", false}}}));
  }

  void closingThePopoverWhileCheckingStops() {
    airplayButton()->click();
    controller->receive({{"type", "airplay-progress"}, {"session", kSession}, {"query", 1}, {"text", "Checking…"}});
    controller->airplay()->output()->popover()->close();
    QVERIFY(!controller->airplay()->output());
    QVERIFY(!controller->airplay()->receiverPlaying());
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(ofAction(sent, "airplay-stop"),
             (QList<QJsonObject>{{{"action", "airplay-stop"}, {"session", kSession}, {"query", 1}}}));
    // Local playback goes on where it was.
    QVERIFY(ofAction(sent, "seek-position").isEmpty());
    QCOMPARE(controller->target()->position(), 10.0);
    QVERIFY(!controller->target()->paused());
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
    controller->airplay()->output()->cancel();
    airplayButton()->click();
    QCOMPARE(controller->airplay()->query(), quint64(2));
    QJsonObject progress{{"type", "airplay-progress"}, {"session", session}, {"text", "Remuxing…"}};
    if (query) progress["query"] = query;
    controller->receive(progress);
    QCOMPARE(controller->airplay()->output()->popover()->message->text() == "Remuxing…", shown);
    QJsonObject failure{{"type", "airplay-error"}, {"session", session}, {"text", "No strategy fits."}};
    if (query) failure["query"] = query;
    controller->receive(failure);
    QCOMPARE((controller->airplay()->output() == nullptr), shown);
    if (shown) QCOMPARE(controller->window()->status()->text(), QString("No strategy fits."));
  }

  void playOnThisComputerResumesWhereTheReceiverWas() {
    airplayButton()->click();
    ready("/t/video.mp4", false, 0);
    QVERIFY(QTest::qWaitFor([this] { return controller->airplay()->output()->ready; }));
    controller->airplay()->output()->chooseReceiver(kLivingRoom);
    QVERIFY(receiver_);
    QCOMPARE(receiver_->values("play"), QList<double>{10});
    receiver_->accept();
    receiver_->report(playingInfo(10, 600));
    QVERIFY(controller->airplay()->receiverPlaying());
    QCOMPARE(controller->window()->status()->text(), QString("Playing on AirPlay"));
    QVERIFY(controller->window()->airplayPlaceholder() && !controller->window()->airplayPlaceholder()->isHidden());
    QVERIFY(controller->window()->video()->isHidden());
    QCOMPARE(controller->window()->airplayPlaceholder()->geometry(), controller->window()->video()->geometry());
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
    QCOMPARE(controller->target()->position(), 123.4);
    QVERIFY(controller->target()->paused());
    QVERIFY(barShows([](const QString& text) { return text.contains(" s buffered") && text.endsWith("AirPlay"); }));
    takeCommands();

    QPointer<TovaliFakeReceiver> receiver = receiver_;
    controller->airplay()->output()->popover()->stopButton->click();
    QCOMPARE(receiver->values("stop").size(), 1);
    QVERIFY(!controller->airplay()->receiverPlaying());
    QVERIFY(!controller->airplay()->output());
    QCOMPARE(controller->window()->status()->text(), QString("Playing on this computer"));
    QVERIFY(controller->window()->airplayPlaceholder()->isHidden());
    QVERIFY(!controller->window()->video()->isHidden());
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
    QVERIFY(QTest::qWaitFor([this] { return controller->airplay()->output()->ready; }));
    controller->airplay()->output()->chooseReceiver(kLivingRoom);
    receiver_->accept();
    TovaliAirPlayPlaybackInfo info = playingInfo(10, 600);
    info.seekable = {{0, 60}};
    receiver_->report(info);
    receiver_->finishScrub();
    QVERIFY(controller->airplay()->receiverPlaying());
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
    QVERIFY(QTest::qWaitFor([this] { return controller->airplay()->output()->ready; }));
    controller->airplay()->output()->chooseReceiver(kLivingRoom);
    receiver_->accept();
    receiver_->report(playingInfo(200, 600));
    QVERIFY(controller->airplay()->receiverPlaying());
    takeCommands();
    controller->receive(event);
    QVERIFY(!controller->airplay()->receiverPlaying());
    QVERIFY(!controller->airplay()->output());
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(ofAction(sent, "airplay-stop").size(), 1);
    QVERIFY(ofAction(sent, "seek-position").isEmpty());
  }

 private:
  QPushButton* airplayButton() const {
    for (QPushButton* button : controller->window()->findChildren<QPushButton*>()) {
      if (button->accessibleName() == "AirPlay") return button;
    }
    return nullptr;
  }
  // Whether a line of the playback bar reads so.
  bool barShows(const std::function<bool(const QString&)>& reads) const {
    for (QLabel* label : controller->window()->controls()->findChildren<QLabel*>()) {
      if (reads(label->text())) return true;
    }
    return false;
  }
  void ready(const QString& path, bool progressive, double duration) {
    controller->receive({{"type", "airplay-ready"},
                         {"session", kSession},
                         {"query", static_cast<qint64>(controller->airplay()->query())},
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
