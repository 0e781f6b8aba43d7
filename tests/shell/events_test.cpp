// Events from the core, with the checks that keep stale results out.
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"
#include "shell/browse/list_model.h"
#include "shell/app/pump.h"
#include "shell/capture.h"

namespace {

QJsonObject entry(const QString& name, bool dir = false) {
  return {{"name", name}, {"path", "/media/" + name}, {"size", 1048576}, {"modified", 0}, {"dir", dir}, {"video", !dir}};
}

QJsonArray entriesNamed(std::initializer_list<const char*> names) {
  QJsonArray list;
  for (const char* name : names) list.append(entry(name));
  return list;
}

}  // namespace

class EventsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { controller = makeController(); }
  void cleanup() {
    delete controller;
    takeCommands();
  }

  // Each row: the generation announced by "loading", then the generation of
  // the "listing" that follows, and whether the list takes its entries.
  void listingGenerations_data() {
    QTest::addColumn<int>("announced");
    QTest::addColumn<int>("listed");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("same generation") << 5 << 5 << true;
    QTest::newRow("older generation") << 5 << 4 << false;
    QTest::newRow("newer generation") << 5 << 6 << false;
    QTest::newRow("missing generation") << 5 << 0 << false;
  }
  void listingGenerations() {
    QFETCH(int, announced);
    QFETCH(int, listed);
    QFETCH(bool, accepted);
    controller->receive({{"type", "loading"}, {"path", "/media"}, {"generation", announced}});
    QCOMPARE(controller->state().folder, QString("/media"));
    QCOMPARE(controller->window()->pathLabel()->text(), QString("/media"));
    QJsonObject listing{{"type", "listing"}, {"path", "/media"}, {"entries", entriesNamed({"a.mkv", "b.mp4"})}};
    if (listed) listing["generation"] = listed;
    controller->receive(listing);
    QCOMPARE(controller->model()->entries().size(), accepted ? 2 : 0);
    QCOMPARE(controller->window()->table()->model()->rowCount(), accepted ? 2 : 0);
    // An accepted listing reports its rows on screen to the core.
    QList<QJsonObject> sent = takeCommands();
    if (accepted) {
      QCOMPARE(sent.size(), 1);
      QCOMPARE(sent[0], (QJsonObject{{"action", "visible"}, {"paths", QJsonArray{"/media/a.mkv", "/media/b.mp4"}}}));
    } else {
      QVERIFY(sent.isEmpty());
    }
  }

  void emptyListingShowsNothing() {
    controller->receive({{"type", "loading"}, {"path", "/"}, {"generation", 1}});
    controller->receive({{"type", "listing"}, {"path", "/"}, {"entries", entriesNamed({"a.mkv"})}, {"generation", 1}});
    controller->receive({{"type", "loading"}, {"path", "/empty"}, {"generation", 2}});
    controller->receive({{"type", "listing"}, {"path", "/empty"}, {"entries", QJsonValue::Null}, {"generation", 2}});
    QCOMPARE(controller->model()->entries().size(), 0);
    QVERIFY(takeCommands().size() == 1);  // only the first listing had rows to report
  }

  void thumbnailsFollowGenerationAndPreviews() {
    controller->receive({{"type", "loading"}, {"path", "/media"}, {"generation", 3}});
    controller->receive({{"type", "listing"}, {"path", "/media"}, {"entries", entriesNamed({"a.mkv"})}, {"generation", 3}});
    controller->receive({{"type", "thumbnail"}, {"path", "/media/old.mkv"}, {"image", "/tmp/x.jpg"}, {"generation", 2}});
    QVERIFY(!controller->state().thumbnailPaths.contains("/media/old.mkv"));
    controller->receive({{"type", "thumbnail"}, {"path", "/media/a.mkv"}, {"image", "/nonexistent.jpg"}, {"generation", 3}});
    QCOMPARE(controller->state().thumbnailPaths.value("/media/a.mkv"), QString("/nonexistent.jpg"));
    // A file that cannot be decoded leaves the symbol and frees the path for a later try.
    QTRY_VERIFY(!controller->state().imageLoads.contains("/media/a.mkv"));
    QVERIFY(!controller->images().contains("/media/a.mkv"));
    controller->window()->previewsButton()->click();
    controller->receive({{"type", "thumbnail"}, {"path", "/media/b.mkv"}, {"image", "/tmp/b.jpg"}, {"generation", 3}});
    QVERIFY(!controller->state().thumbnailPaths.contains("/media/b.mkv"));
    // A new "loading" forgets the announced thumbnails.
    controller->receive({{"type", "loading"}, {"path", "/other"}, {"generation", 4}});
    QVERIFY(controller->state().thumbnailPaths.isEmpty());
  }

  void thumbnailFillsItsRowOnly() {
    QTemporaryDir folder;
    QString picture = folder.filePath("b.jpg");
    QImage frame(160, 90, QImage::Format_RGB32);
    frame.fill(Qt::darkRed);
    QVERIFY(frame.save(picture, "JPG"));
    controller->receive({{"type", "loading"}, {"path", "/media"}, {"generation", 7}});
    controller->receive(
        {{"type", "listing"}, {"path", "/media"}, {"entries", entriesNamed({"a.mkv", "b.mkv", "c.mkv"})}, {"generation", 7}});
    QAbstractItemModel* rows = controller->window()->table()->model();
    QStyleOptionViewItem option;
    QSize placeholderCell = controller->window()->table()->itemDelegate()->sizeHint(option, rows->index(1, 0));

    controller->receive({{"type", "thumbnail"}, {"path", "/media/b.mkv"}, {"image", picture}, {"generation", 7}});
    QTRY_VERIFY(!rows->index(1, 0).data(TovaliListModel::ImageRole).isNull());
    QCOMPARE(rows->index(1, 0).data(TovaliListModel::ImageRole).value<QImage>().size(), QSize(160, 90));
    QVERIFY(rows->index(0, 0).data(TovaliListModel::ImageRole).isNull());
    QVERIFY(rows->index(2, 0).data(TovaliListModel::ImageRole).isNull());
    QVERIFY(controller->state().imageLoads.isEmpty());
    // The picture takes the placeholder's place: the row keeps its height.
    QCOMPARE(controller->window()->table()->itemDelegate()->sizeHint(option, rows->index(1, 0)), placeholderCell);
  }

  // Each row: an event of the current session or of another one, and whether
  // the shell acted on it.
  void sessionGuards_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("acts");
    QTest::newRow("prepare-error, same session") << "prepare-error" << "7-abc" << true;
    QTest::newRow("prepare-error, other session") << "prepare-error" << "6-abc" << false;
    QTest::newRow("prepare-error, no session") << "prepare-error" << "" << false;
    QTest::newRow("torrent-buffering, same session") << "torrent-buffering" << "7-abc" << true;
    QTest::newRow("torrent-buffering, other session") << "torrent-buffering" << "8-abc" << false;
  }
  void sessionGuards() {
    QFETCH(QString, type);
    QFETCH(QString, session);
    QFETCH(bool, acts);
    controller->receive({{"type", "preparing"}, {"session", "7-abc"}, {"name", "movie.mkv"}});
    QCOMPARE(controller->state().playbackSession, QString("7-abc"));
    QVERIFY(controller->state().preparingVideo && controller->state().loadingVideo);
    QCOMPARE(controller->window()->emptyTitle()->text(), QString("Preparing video…"));
    QJsonObject event{{"type", type}, {"text", "Peers 3 · 12%"}, {"peers", 3}, {"seeders", 2}, {"downloaded", 1048576}};
    if (!session.isEmpty()) event["session"] = session;
    controller->receive(event);
    if (type == "prepare-error") {
      QCOMPARE(controller->state().preparingVideo, !acts);
      QCOMPARE(controller->window()->emptyTitle()->text(), acts ? QString("Video could not be prepared") : QString("Preparing video…"));
    } else {
      // The status line shows the swarm's figures; the window keeps the core's sentence.
      QCOMPARE(controller->window()->status()->text() == "3 peers · 2 seeders · 1.0 MiB received", acts);
    }
  }

  // While a torrent plays its figures keep the status line current, but a
  // message the user has not had time to read stays.
  void torrentFiguresLeaveFreshMessages() {
    controller->receive({{"type", "play"}, {"session", "3-ccc"}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "t.mkv"}});
    controller->window()->status()->setText("Playing t.mkv");
    QJsonObject figures{{"type", "torrent-status"}, {"session", "3-ccc"}, {"peers", 4}, {"seeders", 1}, {"downloaded", 0}};
    controller->receive(figures);
    QCOMPARE(controller->window()->status()->text(), QString("Playing t.mkv"));
    controller->window()->status()->clear();
    controller->receive(figures);
    QCOMPARE(controller->window()->status()->text(), QString("4 peers · 1 seeder · 0.0 MiB received"));
    figures["peers"] = 5;
    controller->receive(figures);
    QCOMPARE(controller->window()->status()->text(), QString("5 peers · 1 seeder · 0.0 MiB received"));
    figures["session"] = "2-old";
    figures["peers"] = 9;
    controller->receive(figures);
    QCOMPARE(controller->window()->status()->text(), QString("5 peers · 1 seeder · 0.0 MiB received"));
  }

  void playOfAnotherSessionAfterStopIsIgnored() {
    controller->receive({{"type", "play"}, {"session", "1-aaa"}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "one.mkv"}});
    QCOMPARE(controller->state().playbackSession, QString("1-aaa"));
    QCOMPARE(controller->window()->windowTitle(), QString("Tovali — one.mkv"));
    QVERIFY(controller->state().loadingVideo);
    controller->receive({{"type", "stop"}});
    QVERIFY(controller->state().playbackSession.isEmpty());
    QVERIFY(!controller->state().loadingVideo && !controller->state().loaded);
    controller->receive({{"type", "prepare-error"}, {"session", "1-aaa"}, {"text", "late"}});
    QCOMPARE(controller->window()->status()->text() == "late", false);
  }

  void sceneResultsNeedTheLatestQuery() {
    controller->receive({{"type", "play"}, {"session", "2-bbb"}, {"url", "http://127.0.0.1:1/t/k"}, {"name", "two.mkv"}});
    playFrom(controller, {}, {.duration = 100});
    // Three scene requests: only the answer to the third counts.
    QKeyEvent scene(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
    for (int i = 0; i < 3; ++i) controller->videoKey(&scene);
    takeCommands();
    controller->receive({{"type", "scene-seek"}, {"session", "2-bbb"}, {"query", 2}, {"time", 40}});
    QVERIFY(takeCommands().isEmpty());
    controller->receive({{"type", "scene-seek"}, {"session", "2-bbb"}, {"query", 3}, {"time", 40}});
    QList<QJsonObject> sent = takeCommands();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].value("action").toString(), QString("seek-position"));
    QCOMPARE(sent[0].value("position").toDouble(), 40.0);
    QCOMPARE(controller->window()->status()->text(), QString("Jumped to detected scene change"));
  }

  void statusTransferHostsAndConnected() {
    controller->receive({{"type", "status"}, {"text", "12 items · 3.1 GB"}});
    QCOMPARE(controller->window()->status()->text(), QString("12 items · 3.1 GB"));
    controller->receive({{"type", "transfer"}, {"rate", 2.34}, {"active", 3}});
    QCOMPARE(controller->state().transferSummary, QString("2.3 MiB/s · 3 parallel reads"));
    controller->receive({{"type", "hosts"}, {"hosts", QJsonValue::Null}, {"preload", false}});
    QCOMPARE(controller->window()->sourcePopup()->count(), 1);
    QVERIFY(!controller->window()->preloadButton()->isChecked());
    controller->receive({{"type", "hosts"},
                         {"hosts", QJsonArray{QJsonObject{{"protocol", "sftp"}, {"user", "ana"}, {"host", "nas"}}}}});
    QCOMPARE(controller->window()->sourcePopup()->count(), 2);
    QCOMPARE(controller->window()->sourcePopup()->itemText(1), QString("SFTP · ana@nas"));
    QVERIFY(!controller->window()->preloadButton()->isChecked());  // no "preload" key leaves the box alone
    controller->receive({{"type", "connected"}, {"label", "ana@nas"}, {"readonly", true}});
    QCOMPARE(controller->window()->connectionLabel()->text(), QString("ana@nas"));
    QVERIFY(controller->state().readOnly);
  }

  void trustSendsTheFingerprintOnlyWhenAccepted_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("sends");
    QTest::newRow("trust") << "Trust and Connect" << true;
    QTest::newRow("cancel") << "Cancel" << false;
  }
  void trustSendsTheFingerprintOnlyWhenAccepted() {
    QFETCH(QString, button);
    QFETCH(bool, sends);
    QJsonObject config{{"protocol", "sftp"}, {"host", "nas"}, {"port", 22}, {"user", "ana"}};
    controller->receive({{"type", "trust"}, {"host", "nas:22"}, {"fingerprint", "SHA256:abc"}, {"config", config}});
    auto* alert = controller->window()->findChild<QMessageBox*>("trustAlert");
    QVERIFY(alert);
    QCOMPARE(alert->text(), QString("Trust this SSH server?"));
    QVERIFY(alert->informativeText().startsWith("nas:22\n\nSHA256:abc\n\n"));
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* candidate : alert->buttons()) {
      if (candidate->text() == button) chosen = candidate;
    }
    QVERIFY(chosen);
    chosen->click();
    QList<QJsonObject> sent = takeCommands();
    if (!sends) {
      QVERIFY(sent.isEmpty());
      return;
    }
    QJsonObject trusted = config;
    trusted["trust"] = "SHA256:abc";
    QCOMPARE(sent, (QList<QJsonObject>{{{"action", "connect"}, {"config", trusted}}}));
  }

  // Events queued from another thread arrive in order; text that is not JSON
  // is dropped without stopping the ones after it.
  void deliveryKeepsOrderAndDropsGarbage() {
    installController(controller);
    std::thread emitter([] {
      for (int generation = 1; generation <= 50; ++generation) {
        deliverEvent("{not json");
        QByteArray text = QJsonDocument(QJsonObject{{"type", "loading"}, {"path", QString("/f%1").arg(generation)},
                                                    {"generation", generation}})
                              .toJson(QJsonDocument::Compact);
        deliverEvent(text.constData());
      }
    });
    emitter.join();
    QTRY_COMPARE(controller->state().generation, quint64(50));
    QCOMPARE(controller->state().folder, QString("/f50"));
    installController(nullptr);
  }

 private:
  TovaliController* controller = nullptr;
};

QObject* makeEventsTest() { return new EventsTest; }

#include "events_test.moc"
