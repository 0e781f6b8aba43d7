// The core link: each method's command exactly as the core decodes it, and
// every command it can send documented in the protocol reference.
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <functional>

#include "shell/capture.h"
#include "shell/link/core_link.h"

namespace {

// The names of the sections under "## <part>" of the protocol reference.
QSet<QString> documented(const QString& part) {
  QFile file(QStringLiteral(TOVALI_PROTOCOL_REFERENCE));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  const QString text = QString::fromUtf8(file.readAll());
  const qsizetype start = text.indexOf("\n## " + part + "\n");
  if (start < 0) return {};
  qsizetype end = text.indexOf("\n## ", start + 1);
  if (end < 0) end = text.size();
  QSet<QString> names;
  static const QRegularExpression heading(R"(\n### `([a-z-]+)`)");
  for (auto match = heading.globalMatch(text.mid(start, end - start)); match.hasNext();) {
    names.insert(match.next().captured(1));
  }
  return names;
}

}  // namespace

class CoreLinkTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { takeCommands(); }

  void everyCommandAsTheCoreReadsIt() {
    TovaliCoreLink* link = testLink();
    const TovaliPlaybackFigures figures{"4-abc", true, false, 12.5, 600, 30};
    struct Case {
      const char* name;
      std::function<void()> send;
      QJsonObject expected;
    };
    const Case cases[] = {
        {"ready", [link] { link->ready(); }, {{"action", "ready"}}},
        {"local", [link] { link->openLocal("/v/a.mkv"); }, {{"action", "local"}, {"path", "/v/a.mkv"}}},
        {"connect", [link] { link->connectTo({{"protocol", "sftp"}, {"host", "nas"}}); },
         {{"action", "connect"}, {"config", QJsonObject{{"protocol", "sftp"}, {"host", "nas"}}}}},
        {"torrent", [link] { link->openTorrent("magnet:?xt=urn:btih:abc"); },
         {{"action", "torrent"}, {"path", "magnet:?xt=urn:btih:abc"}}},
        {"browse", [link] { link->browse("/v"); }, {{"action", "browse"}, {"path", "/v"}}},
        {"play", [link] { link->play("/v/a.mkv"); }, {{"action", "play"}, {"path", "/v/a.mkv"}}},
        {"download", [link] { link->download("/v/a.mkv", "/home/a.mkv"); },
         {{"action", "download"}, {"path", "/v/a.mkv"}, {"destination", "/home/a.mkv"}}},
        {"move", [link] { link->move("/v/a.mkv", "b.mkv"); },
         {{"action", "move"}, {"path", "/v/a.mkv"}, {"destination", "b.mkv"}}},
        {"preload", [link] { link->setPreload(false); }, {{"action", "preload"}, {"enabled", false}}},
        {"previews", [link] { link->setPreviews(true); }, {{"action", "previews"}, {"enabled", true}}},
        {"buffer-mode", [link] { link->setBufferMode(true); }, {{"action", "buffer-mode"}, {"enabled", true}}},
        {"visible", [link] { link->visible({"/v/a.mkv", "/v/b.mkv"}); },
         {{"action", "visible"}, {"paths", QJsonArray{"/v/a.mkv", "/v/b.mkv"}}}},
        {"scene", [link] { link->scene("4-abc", 7, 12.5, -1); },
         {{"action", "scene"}, {"session", "4-abc"}, {"query", 7}, {"position", 12.5}, {"direction", -1}}},
        {"metrics", [link, figures] { link->metrics(figures); },
         {{"action", "metrics"}, {"session", "4-abc"}, {"loaded", true}, {"playing", false}, {"position", 12.5},
          {"duration", 600}, {"buffered", 30}}},
        {"metrics after the end", [link] { link->playbackEnded(); },
         {{"action", "metrics"}, {"buffered", 0}, {"playing", false}}},
        {"seek-position", [link, figures] { link->seekPosition(figures); },
         {{"action", "seek-position"}, {"session", "4-abc"}, {"loaded", true}, {"playing", false},
          {"position", 12.5}, {"duration", 600}, {"buffered", 30}}},
        {"airplay-prepare", [link] { link->airplayPrepare("4-abc", 2, true); },
         {{"action", "airplay-prepare"}, {"session", "4-abc"}, {"query", 2}, {"enabled", true}}},
        {"airplay-stop", [link] { link->airplayStop("4-abc", 2); },
         {{"action", "airplay-stop"}, {"session", "4-abc"}, {"query", 2}}},
    };
    const QSet<QString> commands = documented("Commands");
    QVERIFY2(!commands.isEmpty(), "the protocol reference lists no commands");
    for (const Case& c : cases) {
      c.send();
      const QList<QJsonObject> sent = takeCommands();
      QCOMPARE(sent.size(), 1);
      QVERIFY2(sent[0] == c.expected, c.name);
      const QString action = sent[0].value("action").toString();
      QVERIFY2(commands.contains(action), qPrintable(action + " is not in the protocol reference"));
    }
  }
};

QObject* makeCoreLinkTest() { return new CoreLinkTest; }

#include "core_link_test.moc"
