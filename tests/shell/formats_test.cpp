// Texts and decisions that depend only on their inputs.
#include <QTest>

#include "shell/ui/formats.h"
#include "source_kinds.h"

using namespace tovali::shell;

class FormatsTest : public QObject {
  Q_OBJECT

 private slots:
  void sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 KB";
    QTest::newRow("just below a MiB") << qint64(1048575) << "1023 KB";
    QTest::newRow("one MiB") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1.5 MiB") << qint64(1572864) << "1.5 MB";
    QTest::newRow("just below a GiB") << qint64(1073741823) << "1024.0 MB";
    QTest::newRow("one GiB") << qint64(1073741824) << "1.0 GB";
    QTest::newRow("large") << qint64(5LL * 1073741824 / 2) << "2.5 GB";
  }
  void sizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(sizeText(bytes), text);
  }

  void torrentCounts_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing yet") << QJsonObject{} << "0 peers · 0 seeders · 0.0 MiB received";
    QTest::newRow("one of each") << QJsonObject{{"peers", 1}, {"seeders", 1}, {"downloaded", 1572864}}
                                 << "1 peer · 1 seeder · 1.5 MiB received";
    // Received bytes past 2^31 must not wrap.
    QTest::newRow("large") << QJsonObject{{"peers", 48}, {"seeders", 3}, {"downloaded", 5368709120.0}}
                           << "48 peers · 3 seeders · 5120.0 MiB received";
  }
  void torrentCounts() {
    QFETCH(QJsonObject, event);
    QFETCH(QString, text);
    QCOMPARE(tovali::shell::torrentCounts(event), text);
  }

  void details_data() {
    QTest::addColumn<QJsonObject>("entry");
    QTest::addColumn<QString>("text");
    QTest::newRow("folder") << QJsonObject{{"name", "clips"}, {"dir", true}, {"size", 4096}} << "Folder";
    QTest::newRow("video") << QJsonObject{{"name", "trip.mkv"}, {"size", 1048576}} << "MKV  ·  1.0 MB";
    QTest::newRow("no extension") << QJsonObject{{"name", "README"}, {"size", 2048}} << "  ·  2 KB";
  }
  void details() {
    QFETCH(QJsonObject, entry);
    QFETCH(QString, text);
    QCOMPARE(detailText(entry), text);
  }

  void times_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "0:00";
    QTest::newRow("fraction cut") << 65.9 << "1:05";
    QTest::newRow("below an hour") << 3599.99 << "59:59";
    QTest::newRow("one hour") << 3600.0 << "1:00:00";
    QTest::newRow("hours") << 3725.0 << "1:02:05";
    QTest::newRow("negative") << -4.0 << "0:00";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0:00";
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "0:00";
  }
  void times() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(timeText(seconds), text);
  }

  void rows_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("expectedFirst");
    QTest::addColumn<int>("expectedEnd");
    QTest::newRow("near the end") << 10 << 3 << 12 << 10 << 12;
    QTest::newRow("margin of eight") << 0 << 5 << 40 << 0 << 13;
    QTest::newRow("middle") << 20 << 10 << 100 << 20 << 38;
    QTest::newRow("empty list") << 0 << 0 << 0 << 0 << 0;
  }
  void rows() {
    QFETCH(int, first);
    QFETCH(int, shown);
    QFETCH(int, total);
    QFETCH(int, expectedFirst);
    QFETCH(int, expectedEnd);
    RowRange range = visibleRows(first, shown, total, 8);
    QCOMPARE(range.first, expectedFirst);
    QCOMPARE(range.end, expectedEnd);
  }

  void seeks_data() {
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("expected");
    QTest::newRow("past the end") << 10.0 << 8.0 << 7.95;
    QTest::newRow("before the start") << -3.0 << 8.0 << 0.0;
    QTest::newRow("no duration yet") << 42.0 << 0.0 << 0.0;
    QTest::newRow("inside") << 3.5 << 8.0 << 3.5;
  }
  void seeks() {
    QFETCH(double, target);
    QFETCH(double, duration);
    QFETCH(double, expected);
    QVERIFY(qAbs(clampSeek(target, duration) - expected) < 1e-9);
  }

  void parents_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("parent");
    QTest::newRow("one level") << "/a" << "/";
    QTest::newRow("root") << "/" << "/";
    QTest::newRow("two levels") << "/a/b" << "/a";
    QTest::newRow("trailing slash") << "/a/b/" << "/a";
  }
  void parents() {
    QFETCH(QString, folder);
    QFETCH(QString, parent);
    QCOMPARE(parentFolder(folder), parent);
  }

  void sourceTitles_data() {
    QTest::addColumn<QJsonObject>("host");
    QTest::addColumn<QString>("title");
    QTest::newRow("torrent with label") << QJsonObject{{"protocol", "torrent"}, {"label", "Big Buck"}} << "Torrent · Big Buck";
    QTest::newRow("torrent without label") << QJsonObject{{"protocol", "torrent"}} << "Torrent";
    QTest::newRow("https") << QJsonObject{{"protocol", "https"}, {"label", "clip.mp4"}, {"host", "media.example.net"}}
                           << "HTTPS · clip.mp4 · media.example.net";
    QTest::newRow("http without label") << QJsonObject{{"protocol", "http"}} << "HTTP · Video URL · ";
    QTest::newRow("file browser with label")
        << QJsonObject{{"protocol", "filebrowser"}, {"user", "ana"}, {"label", "files.example.net"}, {"host", "h"}}
        << "File Browser · ana@files.example.net";
    QTest::newRow("file browser without label") << QJsonObject{{"protocol", "filebrowser"}, {"host", "h"}}
                                                << "File Browser · @h";
    QTest::newRow("sftp") << QJsonObject{{"protocol", "sftp"}, {"user", "ana"}, {"host", "nas.local"}} << "SFTP · ana@nas.local";
    QTest::newRow("ftp without user") << QJsonObject{{"protocol", "ftp"}, {"host", "nas.local"}} << "FTP · @nas.local";
    QTest::newRow("smb with a domain user")
        << QJsonObject{{"protocol", "smb"}, {"user", "HOME\\ana"}, {"host", "nas.local"}} << "SMB · HOME\\ana@nas.local";
    QTest::newRow("a kind this build lacks") << QJsonObject{{"protocol", "webdav"}, {"user", "ana"}, {"host", "h"}}
                                             << "WEBDAV · ana@h";
  }
  void sourceTitles() {
    QFETCH(QJsonObject, host);
    QFETCH(QString, title);
    QCOMPARE(sourceTitle(host, testSourceKinds()), title);
  }

  void sourceChoices_data() {
    QTest::addColumn<QJsonObject>("host");
    QTest::addColumn<int>("choice");
    auto connect = int(SourceChoice::Connect), dialog = int(SourceChoice::ConnectDialog), url = int(SourceChoice::UrlDialog);
    QTest::newRow("http with user, not remembered") << QJsonObject{{"protocol", "http"}, {"user", "ana"}} << url;
    QTest::newRow("http with user, remembered") << QJsonObject{{"protocol", "http"}, {"user", "ana"}, {"remember", true}}
                                                << connect;
    QTest::newRow("http without user") << QJsonObject{{"protocol", "https"}} << connect;
    QTest::newRow("torrent") << QJsonObject{{"protocol", "torrent"}} << connect;
    QTest::newRow("sftp remembered with password")
        << QJsonObject{{"protocol", "sftp"}, {"remember", true}, {"password", "pw"}} << connect;
    QTest::newRow("sftp remembered without password") << QJsonObject{{"protocol", "sftp"}, {"remember", true}} << dialog;
    QTest::newRow("ftp not remembered") << QJsonObject{{"protocol", "ftp"}, {"password", "pw"}} << dialog;
    QTest::newRow("file browser remembered")
        << QJsonObject{{"protocol", "filebrowser"}, {"remember", true}, {"password", "pw"}} << connect;
  }
  void sourceChoices() {
    QFETCH(QJsonObject, host);
    QFETCH(int, choice);
    QCOMPARE(int(sourceChoice(host, testSourceKinds())), choice);
  }
};

QObject* makeFormatsTest() { return new FormatsTest; }

#include "formats_test.moc"
