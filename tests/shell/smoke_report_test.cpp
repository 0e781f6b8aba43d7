// The smoke run's report: its keys and their types, what the checks of a
// mode that did not run read, and the file it is written to.
#include "shell/smoke/report.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using tovali::shell::SmokeChecks;
using tovali::shell::SmokeState;

namespace {

const QStringList kAirPlayKeys = {"airplay_native_ready", "airplay_handoff", "airplay_controls",
                                  "airplay_local_return"};
const QStringList kFileBrowserKeys = {"filebrowser_dialog_submitted", "filebrowser_folder_opened",
                                      "filebrowser_video_selected"};

}  // namespace

class SmokeReportTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row: the modes that ran, whether their checks passed, and what the
  // AirPlay and the File Browser keys then read.
  void modeChecks_data() {
    QTest::addColumn<bool>("airPlay");
    QTest::addColumn<bool>("fileBrowser");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<int>("airPlayKeys");
    QTest::addColumn<int>("fileBrowserKeys");
    QTest::newRow("neither mode") << false << false << false << 1 << 1;
    QTest::newRow("AirPlay failed") << true << false << false << 0 << 1;
    QTest::newRow("AirPlay passed") << true << false << true << 1 << 1;
    QTest::newRow("File Browser failed") << false << true << false << 1 << 0;
    QTest::newRow("both failed") << true << true << false << 0 << 0;
  }
  void modeChecks() {
    QFETCH(bool, airPlay);
    QFETCH(bool, fileBrowser);
    QFETCH(bool, passed);
    QFETCH(int, airPlayKeys);
    QFETCH(int, fileBrowserKeys);
    SmokeChecks checks;
    checks.airPlay = airPlay;
    checks.fileBrowser = fileBrowser;
    checks.airPlayReady = checks.airPlayActive = checks.airPlayControls = checks.airPlayReturned = passed;
    checks.serverSubmitted = checks.folderOpened = checks.browserPlayed = passed;
    const QJsonObject report = tovali::shell::smokeReport(checks, {});
    for (const QString& key : kAirPlayKeys) QCOMPARE(report.value(key), QJsonValue(airPlayKeys));
    for (const QString& key : kFileBrowserKeys) QCOMPARE(report.value(key), QJsonValue(fileBrowserKeys));
  }

  void keysAndTypes() {
    SmokeChecks checks;
    checks.cardClicked = true;
    SmokeState state;
    state.loaded = true;
    state.position = 12.5;
    state.hwdec = "vaapi";
    state.renderer = true;
    state.seekPoints = 12;
    const QJsonObject report = tovali::shell::smokeReport(checks, state);
    QCOMPARE(report.size(), 39);
    QCOMPARE(report.value("loaded"), QJsonValue(true));
    QCOMPARE(report.value("thumbnail_click_seek"), QJsonValue(true));
    QCOMPARE(report.value("shift_buffered_seek"), QJsonValue(false));
    QCOMPARE(report.value("position"), QJsonValue(12.5));
    QCOMPARE(report.value("hardware_decoder"), QJsonValue("vaapi"));
    QCOMPARE(report.value("renderer"), QJsonValue(1));
    QCOMPARE(report.value("seek_strip_visible"), QJsonValue(0));
    QCOMPARE(report.value("seek_points"), QJsonValue(12));
  }

  void writtenWhole() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QJsonObject report = tovali::shell::smokeReport({}, {});
    QVERIFY(tovali::shell::writeSmokeReport(folder.filePath("report.json"), report));
    QFile file(folder.filePath("report.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QCOMPARE(QJsonDocument::fromJson(text).object(), report);
    QVERIFY(text.contains("\n    \"loaded\": false"));
    QVERIFY(!tovali::shell::writeSmokeReport(folder.filePath("missing/report.json"), report));
  }
};

QObject* makeSmokeReportTest() { return new SmokeReportTest; }

#include "smoke_report_test.moc"
