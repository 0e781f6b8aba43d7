// The core link against the core itself: every command the link writes is
// decoded with the core's DecodeRequest and must give exactly the request the
// method was called for, and the link sends every command of the core's table
// of commands, so the two cannot drift apart.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QTest>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/request.h"
#include "shell/link/core_link.h"
#include "shell/link/transport.h"

namespace {

using tovali::app::Request;

class TovaliRecordingTransport : public TovaliLinkTransport {
 public:
  void send(const QByteArray& command) override { sent.append(command); }
  QList<QByteArray> sent;
};

// Every field of a request as text, so two requests compare whole.
std::string describe(const Request& r) {
  std::ostringstream out;
  out << "action=" << r.action << " query=" << r.query << " path=" << r.path << " destination=" << r.destination
      << " config=" << tovali::remote::ToJson(r.config).dump() << " enabled=" << r.enabled << " paths=";
  for (const std::string& path : r.paths) out << path << ";";
  out << " buffered=" << r.buffered << " playing=" << r.playing << " session=" << r.session
      << " position=" << r.position << " duration=" << r.duration << " direction=" << r.direction
      << " loaded=" << r.loaded;
  return out.str();
}

tovali::remote::Config sftpConfig() {
  tovali::remote::Config config;
  config.protocol = "sftp";
  config.host = "files.example.net";
  config.port = 2222;
  config.user = "ana";
  config.password = "secret";
  config.path = "/films";
  config.remember = true;
  config.trust = "SHA256:abc";
  return config;
}

struct Case {
  const char* name;
  std::function<void(TovaliCoreLink&)> call;
  QJsonObject json;  // exactly what the shell has always sent
  Request request;   // what the core decodes from it
};

// A request of `action` with the fields `fill` sets; the rest keep their zero value.
Request request(const char* action, const std::function<void(Request&)>& fill = {}) {
  Request r;
  r.action = action;
  if (fill) fill(r);
  return r;
}

void reportFields(Request& r) {
  r.session = "3-key";
  r.loaded = true;
  r.playing = true;
  r.position = 12.5;
  r.duration = 600;
  r.buffered = 30.25;
}

std::vector<Case> cases() {
  const TovaliPlaybackFigures report{"3-key", true, true, 12.5, 600, 30.25};
  const QJsonObject reportJson{{"session", "3-key"}, {"loaded", true},  {"playing", true},
                               {"position", 12.5},   {"duration", 600}, {"buffered", 30.25}};
  auto withAction = [](QJsonObject json, const char* action) {
    json.insert("action", action);
    return json;
  };
  const QJsonObject config{{"protocol", "sftp"}, {"host", "files.example.net"}, {"port", 2222}, {"user", "ana"},
                           {"password", "secret"}, {"path", "/films"}, {"remember", true}, {"trust", "SHA256:abc"}};
  const QJsonObject videoUrl{{"protocol", "http"}, {"source", "https://example.net/a.mp4"}};
  return {
      {"ready", [](TovaliCoreLink& link) { link.ready(); }, {{"action", "ready"}}, request("ready")},
      {"connect", [config](TovaliCoreLink& link) { link.connectTo(config); },
       {{"action", "connect"}, {"config", config}},
       request("connect", [](Request& r) { r.config = sftpConfig(); })},
      {"connect to a video URL", [videoUrl](TovaliCoreLink& link) { link.connectTo(videoUrl); },
       {{"action", "connect"}, {"config", videoUrl}},
       request("connect",
               [](Request& r) {
                 r.config.protocol = "http";
                 r.config.source = "https://example.net/a.mp4";
               })},
      {"local", [](TovaliCoreLink& link) { link.openLocal("/home/ana/a.mkv"); },
       {{"action", "local"}, {"path", "/home/ana/a.mkv"}},
       request("local", [](Request& r) { r.path = "/home/ana/a.mkv"; })},
      {"torrent", [](TovaliCoreLink& link) { link.openTorrent("magnet:?xt=urn:btih:abc"); },
       {{"action", "torrent"}, {"path", "magnet:?xt=urn:btih:abc"}},
       request("torrent", [](Request& r) { r.path = "magnet:?xt=urn:btih:abc"; })},
      {"browse", [](TovaliCoreLink& link) { link.browse("/films/été"); },
       {{"action", "browse"}, {"path", "/films/été"}}, request("browse", [](Request& r) { r.path = "/films/été"; })},
      {"play", [](TovaliCoreLink& link) { link.play("/films/a.mkv"); },
       {{"action", "play"}, {"path", "/films/a.mkv"}}, request("play", [](Request& r) { r.path = "/films/a.mkv"; })},
      {"play-next", [](TovaliCoreLink& link) { link.playNext(-1); },
       {{"action", "play-next"}, {"direction", -1}}, request("play-next", [](Request& r) { r.direction = -1; })},
      {"download", [](TovaliCoreLink& link) { link.download("/films/a.mkv", "/home/ana/a.mkv"); },
       {{"action", "download"}, {"path", "/films/a.mkv"}, {"destination", "/home/ana/a.mkv"}},
       request("download",
               [](Request& r) {
                 r.path = "/films/a.mkv";
                 r.destination = "/home/ana/a.mkv";
               })},
      {"move", [](TovaliCoreLink& link) { link.move("/films/a.mkv", "b.mkv"); },
       {{"action", "move"}, {"path", "/films/a.mkv"}, {"destination", "b.mkv"}},
       request("move",
               [](Request& r) {
                 r.path = "/films/a.mkv";
                 r.destination = "b.mkv";
               })},
      {"visible", [](TovaliCoreLink& link) { link.visible({"/media/a.mkv", "/media/b.mp4"}); },
       {{"action", "visible"}, {"paths", QJsonArray{"/media/a.mkv", "/media/b.mp4"}}},
       request("visible", [](Request& r) { r.paths = {"/media/a.mkv", "/media/b.mp4"}; })},
      {"visible, none", [](TovaliCoreLink& link) { link.visible({}); },
       {{"action", "visible"}, {"paths", QJsonArray{}}}, request("visible")},
      {"preload", [](TovaliCoreLink& link) { link.setPreload(true); }, {{"action", "preload"}, {"enabled", true}},
       request("preload", [](Request& r) { r.enabled = true; })},
      {"previews", [](TovaliCoreLink& link) { link.setPreviews(false); }, {{"action", "previews"}, {"enabled", false}},
       request("previews")},
      {"buffer-mode", [](TovaliCoreLink& link) { link.setBufferMode(true); },
       {{"action", "buffer-mode"}, {"enabled", true}}, request("buffer-mode", [](Request& r) { r.enabled = true; })},
      {"metrics", [report](TovaliCoreLink& link) { link.metrics(report); }, withAction(reportJson, "metrics"),
       request("metrics", reportFields)},
      {"metrics once the file ended", [](TovaliCoreLink& link) { link.playbackEnded(); },
       {{"action", "metrics"}, {"buffered", 0}, {"playing", false}}, request("metrics")},
      {"seek-position", [report](TovaliCoreLink& link) { link.seekPosition(report); },
       withAction(reportJson, "seek-position"), request("seek-position", reportFields)},
      {"scene", [](TovaliCoreLink& link) { link.scene("3-key", 7, 50, -1); },
       {{"action", "scene"}, {"session", "3-key"}, {"query", 7}, {"position", 50}, {"direction", -1}},
       request("scene",
               [](Request& r) {
                 r.session = "3-key";
                 r.query = 7;
                 r.position = 50;
                 r.direction = -1;
               })},
      {"airplay-prepare", [](TovaliCoreLink& link) { link.airplayPrepare("3-key", 2, true); },
       {{"action", "airplay-prepare"}, {"session", "3-key"}, {"query", 2}, {"enabled", true}},
       request("airplay-prepare",
               [](Request& r) {
                 r.session = "3-key";
                 r.query = 2;
                 r.enabled = true;
               })},
      {"airplay-stop", [](TovaliCoreLink& link) { link.airplayStop("3-key", 2); },
       {{"action", "airplay-stop"}, {"session", "3-key"}, {"query", 2}},
       request("airplay-stop",
               [](Request& r) {
                 r.session = "3-key";
                 r.query = 2;
               })},
  };
}

}  // namespace

class CoreLinkDecodeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void eachMethodWritesItsCommand() {
    for (const Case& c : cases()) {
      TovaliRecordingTransport transport;
      TovaliCoreLink link(&transport);
      c.call(link);
      QVERIFY2(transport.sent.size() == 1, c.name);
      const QByteArray& text = transport.sent.front();
      QJsonParseError problem{};
      const QJsonDocument document = QJsonDocument::fromJson(text, &problem);
      QVERIFY2(problem.error == QJsonParseError::NoError && document.isObject(), c.name);
      QVERIFY2(document.object() == c.json, qPrintable(QString("%1: %2").arg(c.name, QString::fromUtf8(text))));
      auto decoded = tovali::app::DecodeRequest(text.toStdString());
      QVERIFY2(decoded.has_value(), c.name);
      QCOMPARE(QString::fromStdString(describe(*decoded)), QString::fromStdString(describe(c.request)));
    }
  }

  // A command added to the core and not to the link, or sent by the link and
  // unknown to the core, fails here.
  void theLinkSendsEveryCommandTheCoreKnows() {
    QSet<QString> sent, known;
    for (const Case& c : cases()) sent.insert(QString::fromStdString(c.request.action));
    for (std::string_view action : tovali::app::App::Actions()) {
      known.insert(QString::fromUtf8(action.data(), static_cast<qsizetype>(action.size())));
    }
    QCOMPARE(sent, known);
  }
};

QTEST_GUILESS_MAIN(CoreLinkDecodeTest)
#include "core_link_decode_test.moc"
