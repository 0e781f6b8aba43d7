// The libmpv player on its own, without a video surface: observed properties
// reach their own handlers, failures come back, and a closed player is inert.
#include <QSignalSpy>
#include <QTest>
#include <clocale>

#include "shell/player/player.h"

class PlayerTest : public QObject {
  Q_OBJECT

 private slots:
  // libmpv refuses to start under a locale whose numbers it cannot parse.
  void initTestCase() { std::setlocale(LC_NUMERIC, "C"); }

  void observationsReachTheirHandlers() {
    TovaliPlayer player;
    QList<bool> pauses;
    QList<double> volumes;
    player.observeFlag("pause", [&pauses](bool value) { pauses.append(value); });
    QCOMPARE(player.open(nullptr), QString());
    QVERIFY(player.isOpen());
    player.observeDouble("volume", [&volumes](double value) { volumes.append(value); });
    player.setOption("pause", "yes");
    player.setOption("volume", "42");
    QTRY_VERIFY(!pauses.isEmpty() && pauses.last());
    QTRY_VERIFY(!volumes.isEmpty() && volumes.last() == 42.0);
  }

  void failuresComeBack() {
    TovaliPlayer player;
    QCOMPARE(player.open(nullptr), QString());
    QSignalSpy failed(&player, &TovaliPlayer::failed);
    QSignalSpy commandFailed(&player, &TovaliPlayer::commandFailed);
    player.command({"no-such-command"});
    QCOMPARE(failed.count(), 1);
    // Nothing is loaded, so the seek is queued and then fails.
    player.command({"seek", "10", "absolute"});
    QTRY_COMPARE(commandFailed.count(), 1);
    QCOMPARE(failed.count(), 1);
  }

  void closedPlayerIsInert() {
    TovaliPlayer player;
    QCOMPARE(player.open(nullptr), QString());
    QSignalSpy failed(&player, &TovaliPlayer::failed);
    QSignalSpy drained(&player, &TovaliPlayer::drained);
    player.close();
    QVERIFY(!player.isOpen());
    player.command({"no-such-command"});
    player.drainEvents();
    player.close();
    QCOMPARE(failed.count(), 0);
    QCOMPARE(drained.count(), 0);
  }
};

QObject* makePlayerTest() { return new PlayerTest; }

#include "player_test.moc"
