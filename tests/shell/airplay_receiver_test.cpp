// The two receivers: the HTTP one against a receiver double written from
// the AirPlay HTTP video protocol, over loopback, and the test receiver with
// real libmpv on a video ffmpeg makes for the test.
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cmath>

#include "shell/airplay/http_receiver.h"
#include "shell/airplay/local_receiver.h"
#include "shell/airplay_receiver_double.h"

namespace {

// Whether done was called, and with what.
struct Answer {
  // Tells an answer still to come from a refusal: both leave accepted false, but only a refusal
  // sets called. The callback holds a pointer to this object, so the object must stay in place
  // until the callback can no longer run.
  bool called = false;
  bool accepted = false;
  TovaliAirPlayReceiver::Done done() {
    return [this](bool took) {
      called = true;
      accepted = took;
    };
  }
};

QByteArray plist(const QByteArray& dict) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
         dict + "</plist>\n";
}

}  // namespace

// Qt Test runs the private slots in order, initTestCase first, and a slot ending in _data fills
// the rows for the slot it is named after. The doubles live on the test's own thread, so they
// answer only while the event loop runs; that is why results of requests are awaited with QTRY_
// macros or qWaitFor rather than checked at once.
class AirPlayReceiverTest : public QObject {
  Q_OBJECT

 private slots:
  // libmpv refuses to start under a locale whose numbers it cannot parse.
  void initTestCase() { std::setlocale(LC_NUMERIC, "C"); }

  // Each row: a /playback-info body and what it says.
  void playbackInfo_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<double>("position");  // NaN for none
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("seekableRanges");
    QTest::addColumn<double>("seekableEnd");  // of the last range
    const double none = std::nan("");
    // The duration key occurs at three levels here. The 51 inside loadedTimeRanges must not
    // replace the outer 1801.5, and the seekable end is its start plus its duration, 0 + 1801.5.
    QTest::newRow("playing") << plist("<dict><key>duration</key><real>1801.5</real><key>loadedTimeRanges</key><array>"
                                      "<dict><key>duration</key><real>51</real><key>start</key><real>18</real></dict>"
                                      "</array><key>position</key><real>18.5</real><key>rate</key><real>1</real>"
                                      "<key>readyToPlay</key><true/><key>seekableTimeRanges</key><array><dict>"
                                      "<key>duration</key><real>1801.5</real><key>start</key><real>0.0</real>"
                                      "</dict></array></dict>")
                             << true << 18.5 << 1801.5 << 1.0 << 1 << 1801.5;
    QTest::newRow("nothing playing") << plist("<dict/>") << false << none << 0.0 << 0.0 << 0 << 0.0;
    // Integers must be read like the booleans and reals of the other rows, and a rate of 0 does
    // not make the receiver unready.
    QTest::newRow("ready as a number, paused")
        << plist("<dict><key>readyToPlay</key><integer>1</integer><key>duration</key><integer>60</integer>"
                 "<key>position</key><real>3</real><key>rate</key><real>0.0</real></dict>")
        << true << 3.0 << 60.0 << 0.0 << 0 << 0.0;
    // An explicit false wins over the presence of a duration, unlike the next row, where the key
    // is absent and a duration alone counts as ready.
    QTest::newRow("not ready yet") << plist("<dict><key>readyToPlay</key><false/><key>duration</key><real>60</real>"
                                            "</dict>")
                                   << false << none << 60.0 << 0.0 << 0 << 0.0;
    QTest::newRow("no readyToPlay, a duration") << plist("<dict><key>duration</key><real>60</real><key>position</key>"
                                                         "<real>7</real></dict>")
                                                << true << 7.0 << 60.0 << 0.0 << 0 << 0.0;
    // The middle range has no duration and is dropped, which leaves two of the three; the last one
    // ends at 40 + 20 = 60.
    QTest::newRow("two ranges, one broken")
        << plist("<dict><key>duration</key><real>90</real><key>seekableTimeRanges</key><array><dict><key>start</key>"
                 "<real>0</real><key>duration</key><real>30</real></dict><dict><key>start</key><real>40</real></dict>"
                 "<dict><key>start</key><real>40</real><key>duration</key><real>20</real></dict></array></dict>")
        << true << none << 90.0 << 0.0 << 2 << 60.0;
    // Plain "key: value" text is not parsed for its numbers: duration stays 0 and the position
    // stays unset.
    QTest::newRow("not a property list") << QByteArray("duration: 83.124794\nposition: 14.467000\n") << false << none
                                         << 0.0 << 0.0 << 0 << 0.0;
    // The first 120 bytes end inside the DOCTYPE line, before the dictionary begins, so the result
    // must equal that of an empty report.
    QTest::newRow("cut short") << plist("<dict><key>duration</key><real>60</real>").left(120) << false << none << 0.0
                               << 0.0 << 0 << 0.0;
  }
  void playbackInfo() {
    QFETCH(QByteArray, body);
    QFETCH(bool, ready);
    QFETCH(double, position);
    QFETCH(double, duration);
    QFETCH(double, rate);
    QFETCH(int, seekableRanges);
    QFETCH(double, seekableEnd);
    TovaliAirPlayPlaybackInfo info = TovaliAirPlayHttpReceiver::parsePlaybackInfo(body);
    QCOMPARE(info.readyToPlay, ready);
    // Whether there is a position is compared first, and its value only when one is expected.
    QCOMPARE(std::isnan(info.position), std::isnan(position));
    if (!std::isnan(position)) QCOMPARE(info.position, position);
    QCOMPARE(info.duration, duration);
    QCOMPARE(info.rate, rate);
    QCOMPARE(info.seekable.size(), seekableRanges);
    // The last range may be read only when there is one, as last() needs a non-empty list.
    if (seekableRanges) QCOMPARE(info.seekable.last().end(), seekableEnd);
  }

  // Three parties take part: the receiver under test sends commands to the device double, which
  // fetches the video from the presentation server. The test checks both ends after each command,
  // then the full list of requests at the end.
  void httpReceiverDrivesTheReceiver() {
    TovaliHttpDouble presentation([](const TovaliHttpRequest&) -> TovaliHttpResponse {
      return {200, "video/mp4", "the presentation's bytes"};
    });
    QVERIFY(presentation.listen());
    TovaliAirPlayReceiverDouble device(120);
    QVERIFY(device.listen());
    TovaliAirPlayHttpReceiver receiver("127.0.0.1", device.port());
    QSignalSpy changed(&receiver, &TovaliAirPlayReceiver::infoChanged);

    Answer played;
    const QUrl url = presentation.url("/4d2f/video.mp4");
    // The start goes in as seconds and arrives as a fraction of the duration: 30 of 120 is the
    // 0.25 checked below.
    receiver.play(url, 30, 120, played.done());
    QTRY_VERIFY(played.called);
    QVERIFY(played.accepted);
    QCOMPARE(device.contentLocation, url);
    QCOMPARE(device.startPosition, 0.25);
    // The receiver fetched the presentation from its own address.
    QTRY_VERIFY(device.fetched);
    QCOMPARE(device.fetchStatus, 200);
    QCOMPARE(device.fetchedBody, QByteArray("the presentation's bytes"));
    QCOMPARE(presentation.requests.last().path(), QString("/4d2f/video.mp4"));

    receiver.poll();
    QTRY_VERIFY(receiver.info().readyToPlay);
    // The device turned the fraction back into seconds, 0.25 * 120, and the poll brought that
    // value here.
    QCOMPARE(receiver.info().position, 30.0);
    QCOMPARE(receiver.info().duration, 120.0);
    QCOMPARE(receiver.info().rate, 1.0);
    QCOMPARE(receiver.info().seekable.size(), 1);
    QCOMPARE(receiver.info().seekable[0].end(), 120.0);
    QCOMPARE(receiver.info().loaded[0].start, 30.0);

    Answer scrubbed;
    receiver.scrub(64.5, scrubbed.done());
    // The position asked for shows as soon as the receiver took it.
    QTRY_VERIFY(scrubbed.called);
    QVERIFY(scrubbed.accepted);
    QCOMPARE(receiver.info().position, 64.5);
    // No wait is needed: the device sets its position before it sends the answer that scrubbed
    // waited for.
    QCOMPARE(device.position, 64.5);
    receiver.rate(0);
    // Checked without running the event loop, so the new rate must show before the device has even
    // received it.
    QCOMPARE(receiver.info().rate, 0.0);
    QTRY_COMPARE(device.rate, 0.0);
    // Polls wait until the receiver has answered the rate.
    int reports = changed.count();
    // The count is looked at before polling again, so no further request goes out once a report
    // has come in. The list of requests below allows just one /playback-info at this point.
    QVERIFY(QTest::qWaitFor([&] {
      if (changed.count() > reports) return true;
      receiver.poll();
      return false;
    }));
    QCOMPARE(receiver.info().rate, 0.0);
    QCOMPARE(receiver.info().position, 64.5);

    receiver.stop();
    // The device lists a request before acting on it, so once playing is false POST /stop is
    // certain to be among the requests read next.
    QTRY_VERIFY(!device.playing);
    // One sender throughout, in the protocol's own words.
    QStringList seen;
    QSet<QByteArray> sessions;
    for (const TovaliHttpRequest& request : device.requests()) {
      seen.append(QString::fromUtf8(request.method + " " + request.target));
      sessions.insert(request.headers.value("x-apple-session-id"));
      if (request.target == "/play") QCOMPARE(request.headers.value("content-type"), QByteArray("text/parameters"));
    }
    // Equal ids collapse in the set, while a request without the header would add an empty entry.
    // One entry equal to the receiver's id therefore covers each request, and the next check rules
    // out that the id itself is empty.
    QCOMPARE(sessions, QSet<QByteArray>{receiver.sessionId()});
    QVERIFY(!receiver.sessionId().isEmpty());
    // The inner parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(seen, (QStringList{"POST /play", "GET /playback-info", "POST /scrub?position=64.500000",
                                "POST /rate?value=0.000000", "GET /playback-info", "POST /stop"}));
  }

  // Each row: what stands at the receiver's address, which refuses the presentation.
  void httpReceiverRefused_data() {
    QTest::addColumn<bool>("listening");
    QTest::newRow("refused with 403") << true;
    QTest::newRow("nobody listening") << false;
  }
  void httpReceiverRefused() {
    QFETCH(bool, listening);
    TovaliAirPlayReceiverDouble device(120);
    device.playStatus = 403;
    QVERIFY(device.listen());
    // Read before closing, since a closed server no longer reports its port. In the second row the
    // receiver is thus aimed at a port where nobody listens any more.
    quint16 port = device.port();
    if (!listening) device.close();
    TovaliAirPlayHttpReceiver receiver("127.0.0.1", port);
    Answer played;
    // The address only has to be well formed: with 403 the device returns before fetching, and
    // with nobody listening it never gets the request.
    receiver.play(QUrl("http://127.0.0.1:1/x/video.mp4"), 0, 60, played.done());
    QTRY_VERIFY(played.called);
    QVERIFY(!played.accepted);
    QVERIFY(receiver.info().failed);
    QVERIFY(!device.fetched);
  }

  void httpReceiverNoticesAReceiverThatWentAway() {
    TovaliHttpDouble presentation(
        [](const TovaliHttpRequest&) -> TovaliHttpResponse { return {200, "video/mp4", "x"}; });
    QVERIFY(presentation.listen());
    TovaliAirPlayReceiverDouble device(60);
    QVERIFY(device.listen());
    TovaliAirPlayHttpReceiver receiver("127.0.0.1", device.port());
    // Passed without a callback; the test waits for the device's playing instead, which turns true
    // only after the fetch has succeeded.
    receiver.play(presentation.url("/v.mp4"), 0, 60, {});
    QTRY_VERIFY(device.playing);
    receiver.poll();
    QTRY_VERIFY(receiver.info().readyToPlay);
    // Closed on the receiver itself: a short gap is tolerated, a lasting one is not.
    device.playing = false;
    // Created after the first good report, so it counts only the changes that follow the end of
    // playback.
    QSignalSpy changed(&receiver, &TovaliAirPlayReceiver::infoChanged);
    auto infos = [&device] {
      int count = 0;
      for (const TovaliHttpRequest& request : device.requests()) count += request.target == "/playback-info";
      return count;
    };
    const int before = infos();
    // A poll while one is out is dropped, so this asks once after each answer.
    QVERIFY(QTest::qWaitFor([&receiver] {
      if (!receiver.info().readyToPlay) return true;
      receiver.poll();
      return false;
    }));
    // Three empty reports in a row leave the receiver ready, and it gives up by the fourth. Over
    // all four, infoChanged comes only once, so the tolerated gap causes no extra signals.
    QCOMPARE(infos() - before, 4);
    QCOMPARE(changed.count(), 1);
  }

  void localReceiverPlaysWithLibmpv() {
    QTemporaryDir folder;
    const QString video = folder.filePath("clip.mp4");
    // Blocks until ffmpeg ends and returns its exit code, or a negative value if it could not
    // start, so a machine without ffmpeg fails here. The clip has 10 frames a second for 4 s, 40
    // in all.
    QCOMPARE(QProcess::execute("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-t",
                                          "4", "-c:v", "mpeg4", "-y", video}),
             0);
    TovaliAirPlayLocalReceiver receiver;
    Answer played;
    receiver.play(QUrl::fromLocalFile(video), 1, 4, played.done());
    QTRY_VERIFY(played.called);
    QVERIFY(played.accepted);
    QTRY_VERIFY(receiver.info().readyToPlay);
    QTRY_VERIFY(std::fabs(receiver.info().duration - 4) < 0.2);
    QTRY_VERIFY(receiver.info().position >= 1);
    QTRY_VERIFY(!receiver.info().seekable.isEmpty());

    // Paused before the scrub so that the position holds still for the narrow comparison that
    // follows.
    receiver.rate(0);
    QTRY_COMPARE(receiver.info().rate, 0.0);
    Answer scrubbed;
    receiver.scrub(2.5, scrubbed.done());
    QTRY_VERIFY(scrubbed.called);
    QVERIFY(scrubbed.accepted);
    // At 10 frames a second 2.5 s falls on a frame, and 0.05 s is half the distance to the next
    // one, so landing on a neighbouring frame would not pass.
    QTRY_VERIFY(std::fabs(receiver.info().position - 2.5) < 0.05);
    QVERIFY(!receiver.info().ended);

    // Played on from 3.5 s, the 4-second video reaches its end.
    receiver.scrub(3.5, {});
    receiver.rate(1);
    // Half a second is left to play, well within the default wait of five seconds.
    QTRY_VERIFY(receiver.info().ended);
    QVERIFY(!receiver.info().failed);
  }

  // Both scrubs follow play directly, with no wait in the test between them, so the targets have
  // to be kept until the file is loaded.
  void localReceiverScrubBeforeTheFileIsThere() {
    QTemporaryDir folder;
    const QString video = folder.filePath("clip.mp4");
    QCOMPARE(QProcess::execute("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-t",
                                          "4", "-c:v", "mpeg4", "-y", video}),
             0);
    TovaliAirPlayLocalReceiver receiver;
    receiver.play(QUrl::fromLocalFile(video), 0, 4, {});
    Answer first, second;
    receiver.scrub(1, first.done());
    receiver.scrub(3, second.done());
    // Only the latest target is taken once the file is loaded.
    QVERIFY(first.called && !first.accepted);
    QTRY_VERIFY(second.called);
    QVERIFY(second.accepted);
    QTRY_VERIFY(std::fabs(receiver.info().position - 3) < 0.05);
  }

  // The failure has to come through info, as no callback is passed, and it must not leave the
  // receiver marked ready.
  void localReceiverFailsOnAMissingFile() {
    TovaliAirPlayLocalReceiver receiver;
    receiver.play(QUrl::fromLocalFile("/nonexistent/clip.mp4"), 0, 4, {});
    QTRY_VERIFY(receiver.info().failed);
    QVERIFY(!receiver.info().readyToPlay);
  }
};

// The class exists only in this source file, so a runner gets it as a plain QObject. It has no
// parent, which leaves deleting it to the caller.
QObject* makeAirPlayReceiverTest() { return new AirPlayReceiverTest; }

#include "airplay_receiver_test.moc"
