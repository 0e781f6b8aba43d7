#include "shell/desktop/mpris.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "shell/desktop/mpris_adaptor.h"

namespace {

const char* const kService = "org.mpris.MediaPlayer2.tovali";
const char* const kPath = "/org/mpris/MediaPlayer2";
const char* const kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Paths under /org/mpris are reserved, so track ids live under our own name.
const char* const kTrackPrefix = "/org/tovali/track/";
// A jump of at least this much is a seek to the desktop, not playback moving on.
constexpr double kSeekedSeconds = 1.0;

// The application's icon as a file a panel can show, written once per run
// into the user's runtime folder; empty without an icon or such a folder.
QString applicationArtwork() {
  static const QString kUrl = [] {
    const QIcon icon = QGuiApplication::windowIcon();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (icon.isNull() || folder.isEmpty()) return QString();
    const QString path = QDir(folder).filePath("tovali-artwork.png");
    QSaveFile file(path);
    const QImage image = icon.pixmap(QSize(256, 256)).toImage();
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) return QString();
    return QUrl::fromLocalFile(path).toString();
  }();
  return kUrl;
}

QString statusText(TovaliMpris::State state) {
  switch (state) {
    case TovaliMpris::State::Playing: return QStringLiteral("Playing");
    case TovaliMpris::State::Paused: return QStringLiteral("Paused");
    case TovaliMpris::State::Stopped: break;
  }
  return QStringLiteral("Stopped");
}

}  // namespace

TovaliMpris::TovaliMpris(Handler handler, QObject* parent)
    : TovaliMpris(std::move(handler), QDBusConnection::sessionBus(), parent) {}

TovaliMpris::TovaliMpris(Handler handler, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), bus_(bus) {
  new TovaliMprisRootAdaptor(this);
  player_ = new TovaliMprisPlayerAdaptor(this);
}

TovaliMpris::~TovaliMpris() { end(); }

bool TovaliMpris::begin(const QString& title, double durationSeconds) {
  if (!bus_.isConnected()) return false;
  title_ = title.isEmpty() ? QStringLiteral("Video") : title;
  duration_ = std::isfinite(durationSeconds) && durationSeconds > 0 ? durationSeconds : 0;
  track_ += 1;
  position_ = 0;
  rate_ = 1;
  movingRate_ = 0;
  state_ = State::Stopped;
  publishedAt_.start();
  if (active_) {
    emitChanged({{"Metadata", metadata()}, {"PlaybackStatus", playbackStatus()}, {"Rate", rate_}});
    return true;
  }
  // The object goes first, so whoever sees the name appear finds it there.
  if (!bus_.registerObject(kPath, this, QDBusConnection::ExportAdaptors)) return false;
  // A second running Tovali takes the instance name the interface provides for it.
  QStringList names = {kService, QString("%1.instance%2").arg(kService).arg(QCoreApplication::applicationPid())};
  for (const QString& name : names) {
    if (bus_.registerService(name)) {
      serviceName_ = name;
      break;
    }
  }
  if (serviceName_.isEmpty()) {
    bus_.unregisterObject(kPath);
    return false;
  }
  active_ = true;
  return true;
}

void TovaliMpris::publish(double positionSeconds, double rate, State state) {
  if (!active_ || !std::isfinite(positionSeconds)) return;
  double expected = currentPosition();
  QString status = playbackStatus();
  double shownRate = rate_;

  position_ = std::max(positionSeconds, 0.0);
  if (duration_ > 0) position_ = std::min(position_, duration_);
  movingRate_ = std::isfinite(rate) && rate > 0 ? rate : 0;
  if (movingRate_ > 0) rate_ = movingRate_;
  state_ = state;
  publishedAt_.start();

  QVariantMap changed;
  if (playbackStatus() != status) changed["PlaybackStatus"] = playbackStatus();
  if (rate_ != shownRate) changed["Rate"] = rate_;
  if (!changed.isEmpty()) emitChanged(changed);
  if (std::abs(position_ - expected) >= kSeekedSeconds) emit player_->Seeked(std::llround(position_ * 1e6));
}

void TovaliMpris::end() {
  if (!active_) return;
  active_ = false;
  state_ = State::Stopped;
  // Told while the name is still ours, so panels clear before it goes.
  emitChanged({{"PlaybackStatus", playbackStatus()}, {"Metadata", metadata()}});
  bus_.unregisterService(serviceName_);
  bus_.unregisterObject(kPath);
  serviceName_.clear();
}

bool TovaliMpris::active() const { return active_; }

int TovaliMpris::command(Command command, std::optional<double> value) {
  if (!active_) return kNoActionableItem;
  if (!handler_) return kCommandFailed;
  return handler_(command, value);
}

QString TovaliMpris::playbackStatus() const { return statusText(active_ ? state_ : State::Stopped); }

QVariantMap TovaliMpris::metadata() const {
  if (!active_) return {};
  QVariantMap metadata;
  metadata["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(trackId()));
  if (duration_ > 0) metadata["mpris:length"] = qlonglong(std::llround(duration_ * 1e6));
  metadata["xesam:title"] = title_;
  metadata["xesam:artist"] = QStringList{QStringLiteral("Tovali")};
  if (const QString artwork = applicationArtwork(); !artwork.isEmpty()) metadata["mpris:artUrl"] = artwork;
  return metadata;
}

QString TovaliMpris::trackId() const { return kTrackPrefix + QString::number(track_); }

double TovaliMpris::currentPosition() const {
  double position = position_;
  if (active_ && state_ == State::Playing && publishedAt_.isValid()) {
    position += publishedAt_.elapsed() / 1000.0 * movingRate_;
  }
  return duration_ > 0 ? std::min(position, duration_) : position;
}

void TovaliMpris::emitChanged(const QVariantMap& changed) {
  QDBusMessage signal =
      QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"), "PropertiesChanged");
  signal << QString(kPlayerInterface) << changed << QStringList();
  bus_.send(signal);
}
