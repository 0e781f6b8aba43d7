// The Connect dialog's nearby servers on a bus of the test's own, with a
// stand-in for avahi-daemon (which needs the system bus) answering as its
// D-Bus interface defines: one browser per service type, each announcing
// its own servers, resolved to an address and a port when asked.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "shell/dialogs/connect_dialog.h"
#include "shell/dialogs/nearby.h"
#include "shell/private_bus.h"

namespace {

const QString kBrowserInterface = "org.freedesktop.Avahi.ServiceBrowser";
const QStringList kTypes = {"_smb._tcp", "_webdav._tcp", "_webdavs._tcp", "_sftp-ssh._tcp", "_ftp._tcp",
                            "_airplay._tcp"};

struct Service {
  QString type;
  QString name;
  QString address;
  quint16 port;
  QList<QByteArray> txt = {};
};

const QList<Service> kServices = {
    {"_smb._tcp", "Family NAS", "192.168.1.10", 445},
    {"_webdav._tcp", "Files", "192.168.1.33", 8080, {"u=guest", "path=/dav/films"}},
    {"_webdavs._tcp", "Cloud", "192.168.1.30", 443},
    {"_sftp-ssh._tcp", "Pi", "192.168.1.31", 22},
    {"_ftp._tcp", "Old Box", "192.168.1.32", 2121},
    {"_airplay._tcp", "Living Room", "192.168.1.20", 7000},
};

// Each type's browser has a path of its own, as the daemon gives one per request.
QString browserPath(const QString& type) { return QString("/Client1/ServiceBrowser%1").arg(kTypes.indexOf(type)); }

QDBusMessage browserSignal(const QString& member, const QString& type, const QString& name) {
  QDBusMessage signal = QDBusMessage::createSignal(browserPath(type), kBrowserInterface, member);
  signal << 2 << 0 << name << type << QString("local") << uint(0);
  return signal;
}

void answerAvahi(const QDBusMessage& call, const QDBusConnection& bus) {
  const QList<QVariant> args = call.arguments();
  if (call.member() == "ServiceBrowserNew" && args.size() == 5) {
    const QString type = args[2].toString();
    bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(browserPath(type)))));
    for (const Service& service : kServices) {
      if (service.type == type) bus.send(browserSignal("ItemNew", type, service.name));
    }
  } else if (call.member() == "ResolveService" && args.size() == 7) {
    for (const Service& service : kServices) {
      if (service.name != args[2].toString() || service.type != args[3].toString()) continue;
      bus.send(call.createReply({args[0], args[1], args[2], args[3], args[4], service.name + ".local", args[5],
                                 service.address, QVariant::fromValue(service.port),
                                 QVariant::fromValue(service.txt), uint(0)}));
      return;
    }
    bus.send(call.createErrorReply("org.freedesktop.Avahi.TimeoutError", "Timeout reached"));
  } else if (call.member() == "Free") {
    if (call.isReplyRequired()) bus.send(call.createReply());
  } else {
    bus.send(call.createErrorReply(QDBusError::UnknownMethod, call.member()));
  }
}

QJsonObject kind(const char* protocol, int port) {
  return {{"protocol", protocol}, {"title", protocol}, {"port", port}, {"readonly", false}, {"route", "server"}};
}

QStringList rows(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts.append(list->item(i)->text());
  return texts;
}

}  // namespace

// The shell library comes whole with its window; nothing here talks to the core.
extern "C" void tovali_action(const char*) {}

class NearbyTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    qDBusRegisterMetaType<QList<QByteArray>>();  // avahi's TXT records, aay
    QString failure = bus_.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    app_ = bus_.connect("shell");
    QVERIFY(app_.isConnected());
    servers_.start();
    auto* fake = new TovaliFakeService(answerAvahi);
    connect(fake, &TovaliFakeService::received, this, [this](const QDBusMessage& call) { calls_.append(call); },
            Qt::QueuedConnection);
    avahi_ = bus_.connect("avahi");
    QVERIFY(avahi_.registerVirtualObject("/", fake, QDBusConnection::SubPath));
    fake->moveToThread(&servers_);
    QVERIFY(avahi_.registerService("org.freedesktop.Avahi"));
  }

  void cleanupTestCase() {
    servers_.quit();
    servers_.wait();
  }

  void init() { calls_.clear(); }

  // Only the kinds this build opens are browsed for, each under its own type.
  void browsesForTheKindsBuiltIn() {
    const QJsonArray kinds = {kind("sftp", 22), kind("ftp", 21), kind("webdav", 0), kind("smb", 445),
                              kind("http", 0)};
    TovaliNearbyServers nearby(app_, kinds);
    nearby.start();
    QVERIFY(waitFor([&] { return nearby.servers().size() == 5; }));
    QStringList seen;
    for (const TovaliNearbyServer& server : nearby.servers()) {
      seen.append(QString("%1 %2 %3 %4:%5 %6")
                      .arg(server.name, server.protocol, server.kind, server.host)
                      .arg(server.port)
                      .arg(server.address()));
    }
    QCOMPARE(seen, (QStringList{"Family NAS smb SMB 192.168.1.10:445 192.168.1.10",
                                "Cloud webdav WebDAV (HTTPS) 192.168.1.30:443 https://192.168.1.30:443/",
                                "Files webdav WebDAV 192.168.1.33:8080 http://192.168.1.33:8080/dav/films/",
                                "Pi sftp SFTP 192.168.1.31:22 192.168.1.31",
                                "Old Box ftp FTP 192.168.1.32:2121 192.168.1.32"}));
    QStringList browsed;
    for (const QDBusMessage& call : calls_) {
      if (call.member() == "ServiceBrowserNew") browsed.append(call.arguments()[2].toString());
    }
    QCOMPARE(browsed, (QStringList{"_smb._tcp", "_webdavs._tcp", "_webdav._tcp", "_sftp-ssh._tcp", "_ftp._tcp"}));

    // Without SMB built in, shares are not looked for.
    calls_.clear();
    TovaliNearbyServers withoutSmb(app_, {kind("sftp", 22)});
    withoutSmb.start();
    QVERIFY(waitFor([&] { return withoutSmb.servers().size() == 1; }));
    for (const QDBusMessage& call : calls_) {
      if (call.member() == "ServiceBrowserNew") QCOMPARE(call.arguments()[2].toString(), QString("_sftp-ssh._tcp"));
    }
  }

  void dialogListsFollowsAndFillsIn() {
    const QJsonArray kinds = {kind("sftp", 22), kind("ftp", 21), kind("filebrowser", 0), kind("webdav", 0)};
    TovaliConnectDialog dialog({}, kinds, nullptr);
    dialog.show();
    QVERIFY(!dialog.nearby->isVisible());
    dialog.browseNearby(app_);
    QVERIFY(waitFor([&] { return dialog.nearby->count() == 4; }));
    QVERIFY(dialog.nearby->isVisible());
    QVERIFY(dialog.nearbyTitle->isVisible());
    QCOMPARE(rows(dialog.nearby),
             (QStringList{"Cloud · WebDAV (HTTPS)", "Files · WebDAV", "Pi · SFTP", "Old Box · FTP"}));

    // An FTP server: its protocol, host and own port.
    dialog.fields[2]->setText("22");
    dialog.chooseNearby(3);
    QJsonObject config = dialog.config();
    QCOMPARE(config.value("protocol").toString(), QString("ftp"));
    QCOMPARE(config.value("host").toString(), QString("192.168.1.32"));
    QCOMPARE(config.value("port").toInt(), 2121);

    // A WebDAV server over TLS: its address, no port of its own.
    QTest::mouseClick(dialog.nearby->viewport(), Qt::LeftButton, {},
                      dialog.nearby->visualItemRect(dialog.nearby->item(0)).center());
    config = dialog.config();
    QCOMPARE(config.value("protocol").toString(), QString("webdav"));
    QCOMPARE(config.value("source").toString(), QString("https://192.168.1.30:443/"));
    QCOMPARE(config.value("port").toInt(), 0);
    QVERIFY(!dialog.fields[2]->isVisible());

    // The list follows the network while the dialog is open.
    avahi_.send(browserSignal("ItemRemove", "_sftp-ssh._tcp", "Pi"));
    QVERIFY(waitFor([&] { return dialog.nearby->count() == 3; }));
    QCOMPARE(rows(dialog.nearby), (QStringList{"Cloud · WebDAV (HTTPS)", "Files · WebDAV", "Old Box · FTP"}));
    avahi_.send(browserSignal("ItemNew", "_sftp-ssh._tcp", "Pi"));
    QVERIFY(waitFor([&] { return dialog.nearby->count() == 4; }));
    dialog.chooseNearby(2);
    config = dialog.config();
    QCOMPARE(config.value("protocol").toString(), QString("sftp"));
    QCOMPARE(config.value("host").toString(), QString("192.168.1.31"));
    QCOMPARE(config.value("port").toInt(), 22);
  }

  // A share announced nearby fills in SMB, its host and its port.
  void dialogFillsInANearbyShare() {
    TovaliConnectDialog dialog({}, QJsonArray{kind("sftp", 22), kind("smb", 445)}, nullptr);
    dialog.show();
    dialog.browseNearby(app_);
    QVERIFY(waitFor([&] { return dialog.nearby->count() == 2; }));
    QCOMPARE(rows(dialog.nearby), (QStringList{"Family NAS · SMB", "Pi · SFTP"}));
    dialog.chooseNearby(0);
    const QJsonObject config = dialog.config();
    QCOMPARE(config.value("protocol").toString(), QString("smb"));
    QCOMPARE(config.value("host").toString(), QString("192.168.1.10"));
    QCOMPARE(config.value("port").toInt(), 445);
    QVERIFY(dialog.fields[2]->isVisible());
  }

 private:
  TovaliPrivateBus bus_;
  QDBusConnection app_{QString()};
  QDBusConnection avahi_{QString()};
  QThread servers_;  // where the stand-in answers
  QList<QDBusMessage> calls_;
};

QTEST_MAIN(NearbyTest)

#include "nearby_test.moc"
