// The smoke run's checks that wait for playback to get somewhere, the Now
// Playing checks, and the report at the end of the run.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <optional>

#include "shell/airplay/output.h"
#include "shell/smoke/view.h"
#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/browse/list_model.h"
#include "shell/player/player.h"
#include "shell/seek/panel.h"
#include "shell/smoke/input.h"
#include "shell/smoke/runner.h"
#include "shell/player/video.h"

namespace {

constexpr int kWaitRetryMs = 50;
// How far past a point playback goes before stepping back to it.
constexpr double kPastPoint = 2.5;
// How near a seek in the video's own player lands.
constexpr double kLocalTolerance = 0.2;
constexpr int kBusTimeoutMs = 2000;

const char* const kMprisPath = "/org/mpris/MediaPlayer2";
const char* const kMprisPlayer = "org.mpris.MediaPlayer2.Player";

// What the desktop is told is playing.
struct NowPlaying {
  QString title;
  QStringList artist;
  bool artwork = false;
  double duration = 0;
  double elapsed = 0;
  double rate = 0;
  bool paused = false;
};

// The MPRIS name this process holds on the session bus, if any: the usual
// one, or the one a second running instance takes.
QString mprisName(const QDBusConnection& bus) {
  const QString usual = QStringLiteral("org.mpris.MediaPlayer2.tovali");
  const QStringList names = {usual, usual + ".instance" + QString::number(QCoreApplication::applicationPid())};
  for (const QString& name : names) {
    if (bus.interface()->serviceOwner(name).value() == bus.baseService()) return name;
  }
  return {};
}

// Now Playing as any desktop panel reads it: the MPRIS player's properties.
// MPRIS has no rate of 0, a pause being a state of its own, so the rate is
// the one the output handed over.
std::optional<NowPlaying> readMpris(const QDBusConnection& bus, const TovaliAirPlayOutput& output) {
  const QString name = mprisName(bus);
  if (name.isEmpty()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(name, kMprisPath, QStringLiteral("org.freedesktop.DBus.Properties"), "GetAll");
  call << QString(kMprisPlayer);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
  const QVariantMap metadata = qdbus_cast<QVariantMap>(properties.value("Metadata"));
  NowPlaying shown;
  shown.title = metadata.value("xesam:title").toString();
  shown.artist = qdbus_cast<QStringList>(metadata.value("xesam:artist"));
  const QUrl art(metadata.value("mpris:artUrl").toString());
  shown.artwork = art.isValid() && (!art.isLocalFile() || QFileInfo(art.toLocalFile()).isFile());
  shown.duration = metadata.value("mpris:length").toLongLong() / 1e6;
  shown.elapsed = properties.value("Position").toLongLong() / 1e6;
  shown.rate = output.publishedRate;
  shown.paused = properties.value("PlaybackStatus").toString() == "Paused";
  return shown;
}

// Without a session bus nothing reaches the desktop; what the output would
// have published stands in for it.
NowPlaying publishedByOutput(const TovaliAirPlayOutput& output) {
  NowPlaying shown;
  shown.title = output.mediaTitle.isEmpty() ? QStringLiteral("Video") : output.mediaTitle;
  shown.artist = {QStringLiteral("Tovali")};
  shown.artwork = true;
  shown.duration = output.duration;
  shown.elapsed = output.publishedPosition;
  shown.rate = output.publishedRate;
  shown.paused = output.publishedState == TovaliMpris::State::Paused;
  return shown;
}

bool savePng(const QImage& image, const QString& path) {
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit();
}

}  // namespace

// Waiting.

void TovaliSmokeRunner::waitUntil(int boundMs, std::function<bool()> condition, std::function<void(bool)> done) {
  waitStep(QDeadlineTimer(boundMs, Qt::PreciseTimer), std::move(condition), std::move(done));
}

void TovaliSmokeRunner::waitUntil(std::function<bool()> condition, std::function<void(bool)> done) {
  waitUntil(kStepWaitMs, std::move(condition), std::move(done));
}

void TovaliSmokeRunner::waitStep(QDeadlineTimer deadline, std::function<bool()> condition,
                                 std::function<void(bool)> done) {
  if (finished_) return;
  if (condition()) {
    done(true);
    return;
  }
  if (deadline.hasExpired()) {
    std::fprintf(stderr, "Smoke wait expired: position=%.3f target=%.3f pending=%d\n", view_->target()->position(),
                 view_->pendingSeek(), view_->seekPending() ? 1 : 0);
    done(false);
    return;
  }
  QTimer::singleShot(kWaitRetryMs, Qt::PreciseTimer, this,
                     [this, deadline, condition = std::move(condition), done = std::move(done)]() mutable {
                       waitStep(deadline, std::move(condition), std::move(done));
                     });
}

void TovaliSmokeRunner::waitNear(double target, double tolerance, std::function<void(bool)> done) {
  waitUntil([this, target, tolerance] { return std::fabs(view_->target()->position() - target) < tolerance; },
            std::move(done));
}

void TovaliSmokeRunner::waitCardReady(int index, std::function<void(bool)> done) {
  auto ready = [this, index] {
    const QList<TovaliSeekCard*>& cards = view_->seekPanel()->cards();
    return index < cards.size() && cards[index]->ready();
  };
  waitUntil(kBackgroundWaitMs, ready, std::move(done));
}

// Stepping back to the previous buffered point: from a point, or less than
// two seconds past it, it goes to the point before; from further past a
// point it goes back to that point. The cards are the only exact way to a
// moment, so the run starts at the fourth card and plays on from it.

void TovaliSmokeRunner::previousChecks(Done done) {
  if (view_->seekPanel()->cards().size() != 12) {
    endChecks(done);
    return;
  }
  pause();
  // Stepping back lands only on buffered points.
  waitCardReady(3, [this, done](bool) {
    waitCardReady(4, [this, done](bool) { previousFromFourth(done); });
  });
}

void TovaliSmokeRunner::previousFromFourth(Done done) {
  const QList<TovaliSeekCard*>& cards = view_->seekPanel()->cards();
  const double third = cards[3]->moment(), fourth = cards[4]->moment();
  clickCard(4);
  waitNear(fourth, kLocalTolerance, [this, third, fourth, done](bool atFourth) {
    key(Qt::Key_Left, Qt::ControlModifier | Qt::AltModifier);
    waitNear(third, kLocalTolerance, [this, fourth, atFourth, done](bool atThird) {
      checks_.previousGrace = atFourth && atThird;
      clickCard(4);
      waitNear(fourth, kLocalTolerance, [this, fourth, done](bool atFourthAgain) {
        play();
        auto past = [this, fourth] { return view_->target()->position() >= fourth + kPastPoint; };
        waitUntil(past, [this, fourth, atFourthAgain, done](bool playedPast) {
          pause();
          key(Qt::Key_Left, Qt::ControlModifier | Qt::AltModifier);
          waitNear(fourth, kLocalTolerance, [this, atFourthAgain, playedPast, done](bool back) {
            checks_.previousRestart = atFourthAgain && playedPast && back;
            endChecks(done);
          });
        });
      });
    });
  });
}

// The end of the file: the video stays loaded, plays again from the start,
// and can be left by seeking; then a click beside the cards puts them away.

void TovaliSmokeRunner::endChecks(Done done) {
  auto atEnd = [this] { return view_->target()->ended() && view_->loaded(); };
  seekToEnd();
  play();
  waitUntil(atEnd, [this, atEnd, done](bool ended) {
    checks_.eof = ended;
    tovali::shell::click(view_->playButton());
    // Playing again starts from the beginning, so it can be no further in
    // than the time since the click, whenever this is seen.
    QElapsedTimer sinceClick;
    sinceClick.start();
    auto replaying = [this, sinceClick] {
      return view_->loaded() && !view_->target()->ended() && !view_->target()->paused() &&
             view_->target()->position() < 2 + sinceClick.elapsed() / 1000.0;
    };
    waitUntil(replaying, [this, atEnd, done](bool replayed) {
      checks_.replay = replayed;
      seekToEnd();
      waitUntil(atEnd, [this, done](bool endedAgain) {
        key(Qt::Key_Left, Qt::ControlModifier | Qt::AltModifier);
        auto leftEnd = [this] {
          return view_->loaded() && !view_->target()->ended() && view_->target()->position() < view_->target()->duration() - 2;
        };
        waitUntil(leftEnd, [this, endedAgain, done](bool left) {
          checks_.eofSeek = endedAgain && left;
          pause();
          showControls();
          tovali::shell::clickAt(view_->root(), QPoint(80, 20));
          checks_.clickDismiss = view_->seekPanel()->isHidden();
          done();
        });
      });
    });
  });
}

// Now Playing.

bool TovaliSmokeRunner::nowPlayingMatches() {
  bool passed = false;
  if (TovaliAirPlayOutput* output = view_->airplay()->output()) {
    output->update();
    const QDBusConnection bus = QDBusConnection::sessionBus();
    std::optional<NowPlaying> shown =
        bus.isConnected() ? readMpris(bus, *output) : std::optional<NowPlaying>(publishedByOutput(*output));
    passed = shown && shown->title == view_->videoTitle()->text() && shown->artist == QStringList{"Tovali"} &&
             shown->artwork && std::fabs(shown->duration - view_->target()->duration()) < 0.1 &&
             std::fabs(shown->elapsed - output->position) < 0.5 && shown->rate == 0 && shown->paused;
  }
  return passed;
}

bool TovaliSmokeRunner::nowPlayingEmpty() {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) return mprisName(bus).isEmpty();
  return !view_->airplay()->output() || !view_->airplay()->output()->publishingNowPlaying;
}

// The end of the run.

void TovaliSmokeRunner::finish(Done) {
  if (finished_) return;
  finished_ = true;
  if (!snapshot_.isEmpty() && !savePng(view_->root()->grab().toImage(), snapshot_)) {
    std::fprintf(stderr, "Tovali: Could not save the window snapshot to %s\n",
                 snapshot_.toUtf8().constData());
  }
  tovali::shell::SmokeState state;
  state.loaded = view_->loaded();
  state.position = view_->target()->position();
  state.duration = view_->target()->duration();
  state.buffered = view_->target()->buffered();
  state.hwdec = view_->hwdec();
  state.screenshotSaved = !report_.isEmpty() && QFileInfo(besideReport("playback.png")).isFile();
  state.entries = view_->model()->rowCount();
  state.thumbnails = static_cast<int>(view_->thumbnails());
  state.renderer = view_->videoRenders();
  for (const TovaliSeekCard* card : view_->seekPanel()->cards()) {
    state.seekPoints += 1;
    if (card->ready()) state.seekPointsReady += 1;
    if (!card->preview().isNull()) state.seekImages += 1;
  }
  state.savedSources = static_cast<int>(view_->savedSources());
  state.seekStripVisible = view_->seekPanel()->isVisible();
  const QJsonObject report = tovali::shell::smokeReport(checks_, state);
  if (!report_.isEmpty() && !tovali::shell::writeSmokeReport(report_, report)) {
    std::fprintf(stderr, "Tovali: Could not write the smoke report to %s\n", report_.toUtf8().constData());
  }
  std::fprintf(stderr, "Smoke test complete: loaded=%d position=%.2f hwdec=%s\n", view_->loaded() ? 1 : 0,
               view_->target()->position(), view_->hwdec().toUtf8().constData());
  QCoreApplication::quit();
}
