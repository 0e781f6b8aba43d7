// The shell's desktop services on a bus of the test's own: the MPRIS player
// as a desktop panel sees it, the screen saver hold, and receiver discovery.
// The screen saver and avahi-daemon cannot run here (avahi needs the system
// bus), so stand-ins answer for them as their D-Bus interfaces define.
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>

#include "native/bridge.h"
#include "shell/airplay/discovery.h"
#include "shell/desktop/keep_awake.h"
#include "shell/desktop/mpris.h"
#include "shell/private_bus.h"

namespace {

const QString kMprisService = "org.mpris.MediaPlayer2.tovali";
const QString kMprisPath = "/org/mpris/MediaPlayer2";
const QString kRoot = "org.mpris.MediaPlayer2";
const QString kPlayer = "org.mpris.MediaPlayer2.Player";
const QString kReason = "Streaming a video over AirPlay";
const QString kBrowserPath = "/Client1/ServiceBrowser1";
const QString kBrowserInterface = "org.freedesktop.Avahi.ServiceBrowser";
constexpr int kNoCommand = -1;

// What the stand-in avahi-daemon knows: announced services are sent as
// items of the new browser, the others only resolve when asked.
struct Service {
  int interface;
  QString name;
  QString address;  // empty: resolving times out
  quint16 port;
  bool announced;
};

const QList<Service> kServices = {
    {2, "Living Room", "192.168.1.20", 7000, true},
    // The same receiver seen through a second network interface.
    {3, "Living Room", "192.168.1.20", 7000, true},
    {2, "Kitchen", "192.168.1.21", 7100, true},
    {2, "Broken", "", 0, true},
    {2, "Hall", "192.168.1.22", 7000, false},
    // Announced to another client's browser only.
    {2, "Stranger", "10.0.0.9", 7000, false},
};

QDBusMessage browserSignal(const QString& path, const QString& member, int interface, const QString& name) {
  QDBusMessage signal = QDBusMessage::createSignal(path, kBrowserInterface, member);
  signal << interface << 0 << name << QString("_airplay._tcp") << QString("local") << uint(0);
  return signal;
}

void answerAvahi(const QDBusMessage& call, const QDBusConnection& bus) {
  const QList<QVariant> args = call.arguments();
  if (call.member() == "ServiceBrowserNew") {
    bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(kBrowserPath))));
    // The daemon sends items as soon as a browser exists, often before its
    // client has seen the path; other clients' items go out on the same bus.
    bus.send(browserSignal("/Client9/ServiceBrowser1", "ItemNew", 2, "Stranger"));
    for (const Service& service : kServices) {
      if (service.announced) bus.send(browserSignal(kBrowserPath, "ItemNew", service.interface, service.name));
    }
  } else if (call.member() == "ResolveService" && args.size() == 7) {
    for (const Service& service : kServices) {
      if (service.interface != args[0].toInt() || service.name != args[2].toString() || service.address.isEmpty()) {
        continue;
      }
      bus.send(call.createReply({args[0], args[1], args[2], args[3], args[4], service.name + ".local", args[5],
                                 service.address, QVariant::fromValue(service.port),
                                 QVariant::fromValue(QList<QByteArray>{"deviceid=58:55:CA:1A:E2:88"}), uint(0)}));
      return;
    }
    bus.send(call.createErrorReply("org.freedesktop.Avahi.TimeoutError", "Timeout reached"));
  } else if (call.member() == "Free") {
    if (call.isReplyRequired()) bus.send(call.createReply());
  } else {
    bus.send(call.createErrorReply(QDBusError::UnknownMethod, call.member()));
  }
}

QStringList describe(const QList<TovaliAirPlayDevice>& devices) {
  QStringList texts;
  for (const TovaliAirPlayDevice& device : devices) {
    texts.append(QString("%1 at %2:%3").arg(device.name, device.host).arg(device.port));
  }
  return texts;
}

QStringList members(const QList<QDBusMessage>& calls) {
  QStringList names;
  for (const QDBusMessage& call : calls) names.append(call.member());
  return names;
}

}  // namespace

// The shell library comes whole with its window; nothing here talks to the core.
extern "C" void tovali_action(const char*) {}

class DesktopServicesTest : public QObject {
  Q_OBJECT

 public slots:
  // What a desktop panel hears from the player.
  void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface == kPlayer) changes_.append(changed);
  }
  void seeked(qlonglong position) { seeks_.append(position); }

 private slots:
  void initTestCase() {
    qDBusRegisterMetaType<QList<QByteArray>>();  // avahi's TXT records, aay
    QString failure = bus_.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    app_ = bus_.connect("shell");
    panel_ = bus_.connect("panel");
    QVERIFY(app_.isConnected() && panel_.isConnected());
    QVERIFY(panel_.connect(QString(), kMprisPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    QVERIFY(panel_.connect(QString(), kMprisPath, kPlayer, "Seeked", this, SLOT(seeked(qlonglong))));
    servers_.start();
  }

  void cleanup() {
    for (const QString& name : served_) QDBusConnection::disconnectFromBus(name);
    served_.clear();
    qDeleteAll(recorders_);
    recorders_.clear();
    calls_.clear();
    changes_.clear();
    seeks_.clear();
  }

  void cleanupTestCase() {
    servers_.quit();
    servers_.wait();
    qDeleteAll(fakes_);
  }

  void mprisHoldsTheNameWhileBegun() {
    TovaliMpris mpris([](TovaliMpris::Command, std::optional<double>) { return 0; }, app_);
    QVERIFY(!mpris.active());
    QVERIFY(!panel_.interface()->isServiceRegistered(kMprisService));
    QVERIFY(mpris.begin("Trip", 125.5));
    QVERIFY(mpris.active());
    QVERIFY(panel_.interface()->isServiceRegistered(kMprisService));

    const QList<std::tuple<QString, QString, QVariant>> expected = {
        {kRoot, "Identity", "Tovali"},     {kRoot, "DesktopEntry", "tovali"}, {kRoot, "CanQuit", false},
        {kRoot, "CanRaise", false},        {kPlayer, "CanPlay", true},        {kPlayer, "CanPause", true},
        {kPlayer, "CanSeek", true},        {kPlayer, "CanControl", true},     {kPlayer, "CanGoNext", true},
        {kPlayer, "CanGoPrevious", true}, {kPlayer, "PlaybackStatus", "Stopped"},
    };
    for (const auto& [interface, name, value] : expected) QCOMPARE(property(interface, name), value);

    QVariantMap metadata = trackMetadata();
    QCOMPARE(metadata.value("xesam:title"), QVariant("Trip"));
    QCOMPARE(metadata.value("xesam:artist"), QVariant(QStringList{"Tovali"}));
    QCOMPARE(metadata.value("mpris:length").toLongLong(), 125500000LL);
    QString firstTrack = qvariant_cast<QDBusObjectPath>(metadata.value("mpris:trackid")).path();
    QVERIFY(!firstTrack.isEmpty());
    QVERIFY(!firstTrack.startsWith("/org/mpris/"));

    mpris.end();
    QVERIFY(!mpris.active());
    QVERIFY(!panel_.interface()->isServiceRegistered(kMprisService));

    // A title-less video, and a new track id for it.
    QVERIFY(mpris.begin("", 10));
    metadata = trackMetadata();
    QCOMPARE(metadata.value("xesam:title"), QVariant("Video"));
    QVERIFY(qvariant_cast<QDBusObjectPath>(metadata.value("mpris:trackid")).path() != firstTrack);
  }

  void mprisCallsReachTheHandler_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<int>("status");  // what the handler answers
    QTest::addColumn<int>("command");
    QTest::addColumn<double>("value");  // -1: none
    QTest::addColumn<QString>("error");
    const QString failed = "org.mpris.MediaPlayer2.tovali.Error.CommandFailed";
    const auto play = int(TovaliMpris::Command::Play);
    const auto forward = int(TovaliMpris::Command::SkipForward);
    const auto change = int(TovaliMpris::Command::ChangePosition);
    // "track" in SetPosition stands for the current track id.
    QTest::newRow("play") << "Play" << QVariantList{} << 0 << play << -1.0 << "";
    QTest::newRow("pause") << "Pause" << QVariantList{} << 0 << int(TovaliMpris::Command::Pause) << -1.0 << "";
    QTest::newRow("play-pause") << "PlayPause" << QVariantList{} << 0 << int(TovaliMpris::Command::Toggle) << -1.0
                                << "";
    QTest::newRow("media key forward") << "Seek" << QVariantList{qlonglong(10000000)} << 0 << forward << 10.0 << "";
    QTest::newRow("media key back") << "Seek" << QVariantList{qlonglong(-10000000)} << 0
                                    << int(TovaliMpris::Command::SkipBackward) << 10.0 << "";
    QTest::newRow("short seek") << "Seek" << QVariantList{qlonglong(2500000)} << 0 << forward << 2.5 << "";
    QTest::newRow("no offset") << "Seek" << QVariantList{qlonglong(0)} << 0 << kNoCommand << -1.0 << "";
    QTest::newRow("set position") << "SetPosition" << QVariantList{"track", qlonglong(42000000)} << 0 << change
                                  << 42.0 << "";
    QTest::newRow("stale track") << "SetPosition" << QVariantList{"/org/tovali/track/999", qlonglong(42000000)} << 0
                                 << kNoCommand << -1.0 << "";
    QTest::newRow("before the start") << "SetPosition" << QVariantList{"track", qlonglong(-1)} << 0 << kNoCommand
                                      << -1.0 << "";
    QTest::newRow("past the end") << "SetPosition" << QVariantList{"track", qlonglong(126000000)} << 0 << kNoCommand
                                  << -1.0 << "";
    QTest::newRow("next") << "Next" << QVariantList{} << 0 << int(TovaliMpris::Command::NextVideo) << -1.0 << "";
    QTest::newRow("previous") << "Previous" << QVariantList{} << 0 << int(TovaliMpris::Command::PreviousVideo)
                              << -1.0 << "";
    QTest::newRow("stop") << "Stop" << QVariantList{} << 0 << kNoCommand << -1.0 << failed;
    QTest::newRow("open") << "OpenUri" << QVariantList{"file:///tmp/a.mkv"} << 0 << kNoCommand << -1.0 << failed;
    QTest::newRow("nothing to control") << "Play" << QVariantList{} << 110 << play << -1.0
                                        << "org.mpris.MediaPlayer2.tovali.Error.NothingPlaying";
    QTest::newRow("handler fails") << "Seek" << QVariantList{qlonglong(10000000)} << 200 << forward << 10.0 << failed;
  }

  void mprisCallsReachTheHandler() {
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(int, status);
    QFETCH(int, command);
    QFETCH(double, value);
    QFETCH(QString, error);
    QList<std::pair<int, double>> received;
    TovaliMpris mpris(
        [&](TovaliMpris::Command command, std::optional<double> value) {
          received.append({int(command), value.value_or(-1)});
          return status;
        },
        app_);
    QVERIFY(mpris.begin("Trip", 125.5));
    if (method == "SetPosition") {
      QString track = args[0].toString() == "track" ? trackMetadata().value("mpris:trackid").value<QDBusObjectPath>().path()
                                                     : args[0].toString();
      args[0] = QVariant::fromValue(QDBusObjectPath(track));
    }

    QDBusMessage reply = call(kPlayer, method, args);
    QCOMPARE(reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QString(), error);
    QList<std::pair<int, double>> expected;
    if (command != kNoCommand) expected.append({command, value});
    QCOMPARE(received, expected);
  }

  void mprisPublishesState() {
    TovaliMpris mpris([](TovaliMpris::Command, std::optional<double>) { return 0; }, app_);
    QVERIFY(mpris.begin("Trip", 125.5));

    mpris.publish(12.5, 0, TovaliMpris::State::Paused);
    QCOMPARE(property(kPlayer, "Position").toLongLong(), 12500000LL);
    QCOMPARE(property(kPlayer, "PlaybackStatus"), QVariant("Paused"));
    QVERIFY(waitFor([&] { return !changes_.isEmpty(); }));
    QCOMPARE(changes_.last().value("PlaybackStatus"), QVariant("Paused"));

    // The same position again is no seek; the jump to 80 s is.
    mpris.publish(12.5, 0, TovaliMpris::State::Paused);
    mpris.publish(80, 0, TovaliMpris::State::Paused);
    QVERIFY(waitFor([&] { return seeks_.size() >= 2; }));
    QCOMPARE(seeks_, (QList<qlonglong>{12500000, 80000000}));

    changes_.clear();
    mpris.publish(80, 2, TovaliMpris::State::Playing);
    QVERIFY(waitFor([&] { return !changes_.isEmpty(); }));
    QCOMPARE(changes_.last().value("PlaybackStatus"), QVariant("Playing"));
    QCOMPARE(changes_.last().value("Rate"), QVariant(2.0));
    QCOMPARE(property(kPlayer, "Rate"), QVariant(2.0));
    // While playing the position moves on from the published one, within the video.
    qlonglong position = property(kPlayer, "Position").toLongLong();
    QVERIFY2(position >= 80000000 && position <= 125500000, qPrintable(QString::number(position)));

    // A pause keeps the last rate: MPRIS has no rate 0.
    mpris.publish(81, 0, TovaliMpris::State::Paused);
    QCOMPARE(property(kPlayer, "Rate"), QVariant(2.0));
    QCOMPARE(property(kPlayer, "Position").toLongLong(), 81000000LL);

    changes_.clear();
    mpris.end();
    QVERIFY(waitFor([&] { return !changes_.isEmpty(); }));
    QCOMPARE(changes_.last().value("PlaybackStatus"), QVariant("Stopped"));
    QVERIFY(qdbus_cast<QVariantMap>(changes_.last().value("Metadata")).isEmpty());
    mpris.publish(90, 1, TovaliMpris::State::Playing);  // after the end: nothing to publish to
    QVERIFY(!mpris.active());
  }

  void mprisWithoutBus() {
    TovaliMpris mpris([](TovaliMpris::Command, std::optional<double>) { return 0; },
                      QDBusConnection("no such connection"));
    QVERIFY(!mpris.begin("Trip", 125.5));
    QVERIFY(!mpris.active());
  }

  void keepAwakeHoldsUntilEnd() {
    auto cookies = std::make_shared<std::atomic<uint>>(0);
    serve("screensaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          [cookies](const QDBusMessage& call, const QDBusConnection& bus) {
            if (call.member() == "Inhibit") {
              bus.send(call.createReply(uint(++*cookies)));
            } else if (call.isReplyRequired()) {
              bus.send(call.createReply());
            }
          });
    {
      TovaliKeepAwake keep(app_);
      QVERIFY(!keep.held());
      keep.begin(kReason);
      QVERIFY(keep.held());
      keep.begin(kReason);  // already held: no second hold
      keep.end();
      QVERIFY(!keep.held());
      keep.end();
      keep.begin(kReason);
      QVERIFY(keep.held());
    }  // the destructor lets go
    QVERIFY(waitFor([&] { return calls_.size() >= 4; }));
    QCOMPARE(members(calls_), (QStringList{"Inhibit", "UnInhibit", "Inhibit", "UnInhibit"}));
    QCOMPARE(calls_[0].interface(), QString("org.freedesktop.ScreenSaver"));
    QCOMPARE(calls_[0].arguments(), (QVariantList{"Tovali", kReason}));
    QCOMPARE(calls_[1].arguments(), QVariantList{uint(1)});
    QCOMPARE(calls_[3].arguments(), QVariantList{uint(2)});
  }

  void keepAwakeWithoutScreenSaver_data() {
    QTest::addColumn<bool>("serve");  // a screen saver that refuses
    QTest::addColumn<bool>("connected");
    QTest::newRow("absent") << false << true;
    QTest::newRow("refuses") << true << true;
    QTest::newRow("no bus") << false << false;
  }

  void keepAwakeWithoutScreenSaver() {
    QFETCH(bool, serve);
    QFETCH(bool, connected);
    if (serve) {
      this->serve("screensaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                  [](const QDBusMessage& call, const QDBusConnection& bus) {
                    bus.send(call.createErrorReply(QDBusError::AccessDenied, "Not allowed"));
                  });
    }
    TovaliKeepAwake keep(connected ? app_ : QDBusConnection("no such connection"));
    keep.begin(kReason);
    QVERIFY(!keep.held());
    keep.end();
    QVERIFY(!keep.held());
  }

  void discoveryListsResolvedReceivers() {
    QDBusConnection avahi = serve("avahi", "org.freedesktop.Avahi", "/", answerAvahi);
    TovaliAirPlayDiscovery discovery(app_);
    QSignalSpy changed(&discovery, &TovaliAirPlayDiscovery::devicesChanged);
    QVERIFY(!discovery.available());
    discovery.start();
    QVERIFY(discovery.available());

    // Every announced service gets its resolution; the stranger's item,
    // sent first, would be resolved before them if it were taken.
    QVERIFY(waitFor([&] { return members(calls_).count("ResolveService") >= 4; }));
    QVERIFY(waitFor([&] { return discovery.devices().size() >= 2; }));
    QCOMPARE(describe(discovery.devices()),
             (QStringList{"Living Room at 192.168.1.20:7000", "Kitchen at 192.168.1.21:7100"}));
    QCOMPARE(calls_[0].member(), QString("ServiceBrowserNew"));
    QCOMPARE(calls_[0].arguments(), (QVariantList{-1, 0, "_airplay._tcp", "local", uint(0)}));
    QStringList resolved;
    for (const QDBusMessage& call : calls_) {
      if (call.member() != "ResolveService") continue;
      resolved.append(call.arguments()[2].toString());
      QCOMPARE(call.arguments()[5], QVariant(0));  // an IPv4 address
    }
    QCOMPARE(resolved, (QStringList{"Living Room", "Living Room", "Kitchen", "Broken"}));
    QVERIFY(changed.count() >= 1);

    avahi.send(browserSignal(kBrowserPath, "ItemRemove", 2, "Kitchen"));
    QVERIFY(waitFor([&] { return discovery.devices().size() == 1; }));
    QCOMPARE(describe(discovery.devices()), QStringList{"Living Room at 192.168.1.20:7000"});

    // Gone from one interface, still there on the other.
    avahi.send(browserSignal(kBrowserPath, "ItemRemove", 2, "Living Room"));
    avahi.send(browserSignal(kBrowserPath, "ItemNew", 2, "Hall"));
    QVERIFY(waitFor([&] { return discovery.devices().size() == 2; }));
    QCOMPARE(describe(discovery.devices()),
             (QStringList{"Living Room at 192.168.1.20:7000", "Hall at 192.168.1.22:7000"}));

    int before = changed.count();
    discovery.stop();
    QVERIFY(!discovery.available());
    QVERIFY(discovery.devices().isEmpty());
    QCOMPARE(changed.count(), before + 1);
    QVERIFY(waitFor([&] { return members(calls_).contains("Free"); }));
    QCOMPARE(calls_.last().path(), kBrowserPath);
  }

  void discoveryFollowsTheDaemon() {
    TovaliAirPlayDiscovery discovery(app_);
    discovery.start();
    QVERIFY(!discovery.available());
    QVERIFY(discovery.devices().isEmpty());

    serve("avahi", "org.freedesktop.Avahi", "/", answerAvahi);
    QVERIFY(waitFor([&] { return discovery.devices().size() >= 2; }));
    QVERIFY(discovery.available());

    QSignalSpy changed(&discovery, &TovaliAirPlayDiscovery::devicesChanged);
    cleanup();  // the daemon leaves the bus
    QVERIFY(waitFor([&] { return !discovery.available(); }));
    QVERIFY(discovery.devices().isEmpty());
    QCOMPARE(changed.count(), 1);
  }

 private:
  // Puts a stand-in on the bus under `service`, on a connection of its own
  // that cleanup() closes, and records its calls in calls_.
  QDBusConnection serve(const QString& connection, const QString& service, const QString& path,
                        TovaliFakeService::Handler handler) {
    auto* fake = new TovaliFakeService(std::move(handler));
    fakes_.append(fake);
    // Calls still on their way when the test ends go with the recorder.
    auto* recorder = new QObject(this);
    recorders_.append(recorder);
    connect(fake, &TovaliFakeService::received, recorder, [this](const QDBusMessage& call) { calls_.append(call); },
            Qt::QueuedConnection);
    QDBusConnection bus = bus_.connect(connection);
    served_.append(connection);
    // Registered before it moves, as registering gives it a child; nobody
    // calls it before it has its name.
    if (!bus.registerVirtualObject(path, fake, QDBusConnection::SubPath)) qWarning("Could not register %s", qPrintable(path));
    fake->moveToThread(&servers_);
    if (!bus.registerService(service)) qWarning("Could not own %s", qPrintable(service));
    return bus;
  }

  QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kMprisService, kMprisPath, interface, method);
    message.setArguments(args);
    // The player answers on this thread, so the call must not block it.
    QDBusPendingCall pending = panel_.asyncCall(message, 10000);
    waitFor([&] { return pending.isFinished(); });
    return pending.reply();
  }

  QVariant property(const QString& interface, const QString& name) {
    QDBusMessage reply = call("org.freedesktop.DBus.Properties", "Get", {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
  }

  QVariantMap trackMetadata() { return qdbus_cast<QVariantMap>(property(kPlayer, "Metadata")); }

  TovaliPrivateBus bus_;
  QDBusConnection app_{QString()};    // the shell's
  QDBusConnection panel_{QString()};  // a desktop panel's
  QThread servers_;                   // where the stand-ins answer
  QList<TovaliFakeService*> fakes_;
  QStringList served_;
  QList<QObject*> recorders_;
  QList<QDBusMessage> calls_;
  QList<QVariantMap> changes_;
  QList<qlonglong> seeks_;
};

QTEST_GUILESS_MAIN(DesktopServicesTest)

#include "desktop_services_test.moc"
