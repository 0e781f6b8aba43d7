// The output's phases: checking the presentation, offering receivers,
// handing over to the chosen one, deadlines and the one way of stopping.
// Seeking, pausing, Now Playing and frames are in airplay_output_playback.cpp.
#include "shell/airplay/output.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QPushButton>
#include <cmath>
#include <limits>

#include "shell/airplay/http_receiver.h"
#include "shell/airplay/local_receiver.h"
#include "shell/airplay/popover.h"
#include "shell/ui/formats.h"
#include "shell/desktop/keep_awake.h"

namespace {

// Deadlines of the phases, in seconds.
constexpr double kCheckingSeconds = 35;     // from creation
constexpr double kPreparingSeconds = 30;    // from the presentation's address
constexpr double kProgressSeconds = 120;    // from each progress message of the core
constexpr double kChoosingSeconds = 90;     // once ready, and while the list is in use
constexpr double kConnectingSeconds = 15;   // from choosing a receiver
// A popover closed this close to the deadline follows a choice of receiver,
// which keeps its own time to connect.
constexpr double kJustChosenSeconds = 20;
// Polls are asked for no more often than this, however often update() runs.
constexpr double kPollSeconds = 0.4;
constexpr int kCheckTimeoutMs = 30000;

const char* const kCouldNotPrepare = "Could not prepare this video for AirPlay. Check the connection and try again.";
const char* const kCannotSend =
    "This computer cannot send this video over AirPlay without conversion. Local playback is still available.";
const char* const kNoDuration = "This video does not provide a seekable duration for AirPlay.";
const char* const kCouldNotPlay =
    "AirPlay could not play this video. Check that the receiver is reachable and supports the file.";
const char* const kTimedOut = "AirPlay preparation timed out. Check the connection and try again.";

double monotonicSeconds() {
  static QElapsedTimer timer = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// The media types a receiver plays from the HTTP video protocol: MPEG-4 and
// QuickTime files and HLS playlists.
bool sendableType(const QString& contentType) {
  static const QStringList kTypes = {"video/mp4",       "video/quicktime",     "video/x-m4v",
                                     "application/vnd.apple.mpegurl", "application/x-mpegurl",
                                     "audio/mpegurl",   "audio/x-mpegurl"};
  return kTypes.contains(contentType.section(';', 0, 0).trimmed().toLower());
}

std::optional<TovaliAirPlayOutput::Services>& chosenDefaults() {
  static std::optional<TovaliAirPlayOutput::Services> services;
  return services;
}

}  // namespace

TovaliAirPlayOutput::Services TovaliAirPlayOutput::Services::desktop() {
  Services services;
  services.clock = monotonicSeconds;
  services.networkReceiver = [](const TovaliAirPlayDevice& device) -> TovaliAirPlayReceiver* {
    return new TovaliAirPlayHttpReceiver(device.host, device.port);
  };
  services.localReceiver = []() -> TovaliAirPlayReceiver* { return new TovaliAirPlayLocalReceiver; };
  services.sessionBus = QDBusConnection::sessionBus();
  services.systemBus = QDBusConnection::systemBus();
  return services;
}

TovaliAirPlayOutput::Services TovaliAirPlayOutput::defaults() {
  return chosenDefaults() ? *chosenDefaults() : Services::desktop();
}

void TovaliAirPlayOutput::setDefaults(std::optional<Services> services) { chosenDefaults() = std::move(services); }

bool TovaliAirPlayOutput::testReceiverRequested(const QString& smoke) {
  return !smoke.isEmpty() && tovali::shell::textReadsTrue(qEnvironmentVariable("TOVALI_SMOKE_AIRPLAY"));
}

TovaliAirPlayOutput::TovaliAirPlayOutput(QObject* parent) : TovaliAirPlayOutput(defaults(), parent) {}

TovaliAirPlayOutput::TovaliAirPlayOutput(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      popover_(new TovaliAirPlayPopover),
      discovery_(new TovaliAirPlayDiscovery(services_.systemBus, this)),
      nowPlaying_(new TovaliMpris(
          [this](TovaliMpris::Command command, std::optional<double> value) { return handleCommand(command, value); },
          services_.sessionBus, this)),
      activity_(std::make_unique<TovaliKeepAwake>(services_.sessionBus)) {
  deadline = now() + kCheckingSeconds;
  QObject::connect(popover_, &TovaliAirPlayPopover::closed, this, &TovaliAirPlayOutput::popoverClosed);
  QObject::connect(popover_, &TovaliAirPlayPopover::listOpened, this, &TovaliAirPlayOutput::routeListOpened);
  QObject::connect(popover_, &TovaliAirPlayPopover::receiverChosen, this, &TovaliAirPlayOutput::chooseReceiver);
  QObject::connect(popover_->stopButton, &QPushButton::clicked, this, &TovaliAirPlayOutput::cancel);
  QObject::connect(discovery_, &TovaliAirPlayDiscovery::devicesChanged, this,
                   [this] { popover_->setDevices(discovery_->devices()); });
  discovery_->start();
  popover_->setDevices(discovery_->devices());
}

TovaliAirPlayOutput::~TovaliAirPlayOutput() {
  onStop = nullptr;
  finishReturning(false, {});
  delete popover_;
}

double TovaliAirPlayOutput::now() const { return services_.clock ? services_.clock() : monotonicSeconds(); }

void TovaliAirPlayOutput::showFrom(QWidget* anchor) {
  if (!stopped) popover_->showAbove(anchor);
}

void TovaliAirPlayOutput::receiveReady(const QJsonObject& event) {
  defaultSubtitle = event.contains("default_subtitle") ? event.value("default_subtitle").toInt(-1) : -1;
  presentationDuration = event.value("duration").toDouble();
  progressive = event.value("progressive").toBool();
  prepareUrl(QUrl(event.value("url").toString()));
}

void TovaliAirPlayOutput::preparationProgress(const QString& text) {
  if (stopped || presentationUrl.isValid()) return;
  popover_->message->setText(text);
  deadline = now() + kProgressSeconds;
}

void TovaliAirPlayOutput::prepareUrl(const QUrl& url) {
  if (stopped) return;
  serial += 1;
  presentationUrl = url;
  deadline = now() + kPreparingSeconds;
  if (check_ && check_->isRunning()) check_->abort();
  // The receiver will fetch this address itself; asking for it first tells
  // whether it answers at all and with a type a receiver plays. One byte is
  // enough, and a playlist is small when the range is ignored.
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, "Tovali");
  request.setRawHeader("Accept-Encoding", "identity");
  request.setRawHeader("Range", "bytes=0-0");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setTransferTimeout(kCheckTimeoutMs);
  QNetworkReply* reply = tovaliNetwork()->get(request);
  check_ = reply;
  observing = true;
  QObject::connect(reply, &QNetworkReply::finished, this,
                   [this, reply, checkSerial = serial] { presentationChecked(reply, checkSerial); });
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void TovaliAirPlayOutput::presentationChecked(QNetworkReply* reply, quint64 checkSerial) {
  if (stopped || checkSerial != serial) return;
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
    fail(kCouldNotPrepare);
    return;
  }
  if (!sendableType(reply->header(QNetworkRequest::ContentTypeHeader).toString())) {
    fail(kCannotSend);
    return;
  }
  double length = progressive || mediaDuration <= 0 ? presentationDuration : mediaDuration;
  if (!std::isfinite(length) || length <= 0) {
    fail(kNoDuration);
    return;
  }
  duration = length;
  presentationReady_ = true;
  update();
}

void TovaliAirPlayOutput::update() {
  if (stopped) return;
  pollReceiver();
  if (receiver_ && receiver_->info().failed) {
    fail(kCouldNotPlay);
    return;
  }
  if (!ready && presentationReady_) {
    ready = true;
    deadline = now() + kChoosingSeconds;
    popover_->message->setText(
        "Choose an AirPlay device on the same network. This computer keeps the video buffered.");
    popover_->showReceivers();
    if (onReady) onReady();
    if (stopped) return;
    if (testLocalReceiver) {
      attach(services_.localReceiver ? services_.localReceiver() : nullptr);
      activate();
      return;
    }
  }
  if (ready && !active && externalPlaybackActive()) activate();
  if (stopped) return;
  if (active && !testLocalReceiver && !externalPlaybackActive()) {
    // The receiver went away; the video goes on here.
    stopReturningToLocal(true);
    return;
  }
  if (active) {
    if (!receiver_) return;
    const TovaliAirPlayPlaybackInfo& info = receiver_->info();
    if (waitingForBuffer && canSeekTo(seekTarget)) performPreparedSeek();
    if (!seeking && std::isfinite(info.position) && info.position >= 0) position = std::min(info.position, duration);
    if (!seeking) {
      paused = info.rate == 0;
      desiredPaused = paused;
    }
    buffered = 0;
    for (const TovaliAirPlayTimeRange& range : info.loaded) {
      double end = range.end();
      if (range.start <= position + 0.5 && end > position && std::isfinite(end)) {
        buffered = std::max(buffered, end - position);
      }
    }
    publishNowPlaying(false);
    return;
  }
  if (now() > deadline) {
    if (ready) stopReturningToLocal(false);
    else fail(kTimedOut);
  }
}

void TovaliAirPlayOutput::routeListOpened() {
  if (stopped) return;
  selecting = true;
  if (!active) deadline = now() + kChoosingSeconds;
}

void TovaliAirPlayOutput::routeListClosed() {
  if (stopped) return;
  selecting = false;
  if (!active) deadline = now() + kConnectingSeconds;
}

void TovaliAirPlayOutput::chooseReceiver(const TovaliAirPlayDevice& device) {
  if (stopped || !ready || active || !services_.networkReceiver) return;
  attach(services_.networkReceiver(device));
  // Choosing closes the list: the receiver now has its own time to start.
  routeListClosed();
}

void TovaliAirPlayOutput::attach(TovaliAirPlayReceiver* receiver) {
  dropReceiver();
  if (!receiver) return;
  receiver_ = receiver;
  receiver->setParent(this);
  receiverAccepted_ = false;
  receiverEnded_ = false;
  lastPollAt_ = -std::numeric_limits<double>::infinity();
  observing = true;
  // Reports are handled from the loop, never inside the call that caused them.
  QObject::connect(
      receiver, &TovaliAirPlayReceiver::infoChanged, this,
      [this, receiver, attachedSerial = serial] {
        if (serial == attachedSerial && receiver == receiver_) receiverChanged();
      },
      Qt::QueuedConnection);
  receiver->setBufferSeconds(bufferSeconds_);
  receiver->setSubtitle(defaultSubtitle);
  double start = localPosition ? localPosition() : 0;
  receiver->play(presentationUrl, start, duration, [this, receiver, playSerial = serial](bool accepted) {
    if (serial != playSerial || receiver != receiver_) return;
    receiverAccepted_ = accepted;
    update();
  });
}

void TovaliAirPlayOutput::dropReceiver() {
  if (!receiver_) return;
  TovaliAirPlayReceiver* receiver = receiver_;
  receiver_ = nullptr;
  receiverAccepted_ = false;
  receiver->disconnect(this);
  receiver->stop();
  receiver->deleteLater();
}

void TovaliAirPlayOutput::pollReceiver() {
  if (!receiver_ || now() - lastPollAt_ < kPollSeconds) return;
  lastPollAt_ = now();
  receiver_->poll();
}

void TovaliAirPlayOutput::receiverChanged() {
  if (stopped || !receiver_) return;
  bool wasEnded = receiverEnded_;
  receiverEnded_ = receiver_->info().ended;
  if (active && receiverEnded_ && !wasEnded) playedToEnd();
  update();
}

bool TovaliAirPlayOutput::externalPlaybackActive() const {
  return receiver_ && receiverAccepted_ && receiver_->info().readyToPlay;
}

void TovaliAirPlayOutput::activate() {
  if (active || stopped) return;
  active = true;
  deadline = std::numeric_limits<double>::infinity();
  popover_->message->setText("Playing through AirPlay. Keep Tovali running to continue streaming.");
  popover_->stopButton->setText("Play on this computer");
  activity_->begin("Streaming a video over AirPlay");
  beginNowPlaying();
  popover_->close();
  if (onConnect) onConnect();
}

void TovaliAirPlayOutput::popoverClosed() {
  if (stopped || active || selecting) return;
  if (ready && deadline - now() <= kJustChosenSeconds) return;
  stopReturningToLocal(false);
}

void TovaliAirPlayOutput::cancel() { stopReturningToLocal(true); }

void TovaliAirPlayOutput::fail(const QString& text) { finishReturning(true, text); }

void TovaliAirPlayOutput::stopReturningToLocal(bool returning) { finishReturning(returning, {}); }

void TovaliAirPlayOutput::finishReturning(bool returning, const QString& error) {
  if (stopped) return;
  // An output that never played has nothing to return.
  const bool back = returning && active;
  const double at = seeking ? seekTarget : position;
  const bool pausedThen = desiredPaused;
  stopped = true;
  active = false;
  serial += 1;
  endNowPlaying();
  popover_->disconnect(this);
  popover_->stopButton->disconnect(this);
  popover_->close();
  if (check_ && check_->isRunning()) check_->abort();
  if (frameRequest_ && frameRequest_->isRunning()) frameRequest_->abort();
  if (frameDecoder_) frameDecoder_->kill();
  dropReceiver();
  observing = false;
  activity_->end();
  discovery_->stop();
  if (onStop) onStop(back, pausedThen, error, at);
}
