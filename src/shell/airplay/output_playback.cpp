// The output while a receiver plays: seeking, also into a presentation that
// is still being produced, pausing, Now Playing with the desktop's media
// keys, and frames for screenshots.
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QThread>
#include <cmath>

#include "shell/airplay/frame.h"
#include "shell/airplay/output.h"
#include "shell/airplay/receiver.h"

namespace {

// Now Playing is sent again when the position the desktop works out from
// the last report is off by this much.
constexpr double kDriftSeconds = 2;
constexpr int kFrameTimeoutMs = 22000;

}  // namespace

void TovaliAirPlayOutput::startAt(double seconds, bool pause) {
  position = seconds;
  desiredPaused = pause;
  paused = pause;
  seekTo(seconds);
}

void TovaliAirPlayOutput::seekTo(double target) {
  if (!active || stopped || !std::isfinite(target) || !receiver_) return;
  seekTarget = std::max(std::min(target, std::max(duration - 0.05, 0.0)), 0.0);
  ended = false;
  seeking = true;
  // The answer to an earlier scrub still on its way no longer counts.
  seekSerial += 1;
  waitingForBuffer = !canSeekTo(seekTarget);
  if (waitingForBuffer) {
    // The bar shows the target, and nothing plays until it can be reached.
    position = seekTarget;
    receiver_->rate(0);
  }
  publishNowPlaying(true);
  if (!waitingForBuffer) performPreparedSeek();
}

bool TovaliAirPlayOutput::canSeekTo(double target) const {
  if (!progressive) return true;
  if (!receiver_) return false;
  for (const TovaliAirPlayTimeRange& range : receiver_->info().seekable) {
    double start = range.start, end = range.end();
    if (!std::isfinite(start) || !std::isfinite(end)) continue;
    if (target >= start - 0.1 && std::min(target + 2, duration - 0.1) <= end + 0.1) return true;
  }
  return false;
}

void TovaliAirPlayOutput::performPreparedSeek() {
  waitingForBuffer = false;
  if (!receiver_) return;
  receiver_->scrub(seekTarget, [this, seekingSerial = serial, scrubSerial = seekSerial](bool) {
    if (serial != seekingSerial || seekSerial != scrubSerial) return;
    seeking = false;
    if (receiver_) receiver_->rate(desiredPaused ? 0 : 1);
    update();
    publishNowPlaying(true);
  });
}

void TovaliAirPlayOutput::setBufferSeconds(double seconds) {
  bufferSeconds_ = seconds;
  if (receiver_) receiver_->setBufferSeconds(seconds);
}

void TovaliAirPlayOutput::setPlaybackPaused(bool pause) {
  if (!active || stopped) return;
  desiredPaused = pause;
  paused = pause;
  if (pause) {
    if (receiver_) receiver_->rate(0);
  } else if (ended) {
    // Playing again after the end starts over; the seek republishes.
    seekTo(0);
    return;
  } else if (!seeking && receiver_) {
    receiver_->rate(1);
  }
  publishNowPlaying(true);
}

void TovaliAirPlayOutput::playedToEnd() {
  ended = true;
  paused = true;
  desiredPaused = true;
  position = duration;
  publishNowPlaying(true);
}

int TovaliAirPlayOutput::handleCommand(TovaliMpris::Command command, std::optional<double> value) {
  if (QThread::currentThread() != thread()) {
    int answer = TovaliMpris::kCommandFailed;
    auto handle = [this, command, value, &answer] { answer = handleCommand(command, value); };
    QMetaObject::invokeMethod(this, handle, Qt::BlockingQueuedConnection);
    return answer;
  }
  if (!active || stopped || !publishingNowPlaying) return TovaliMpris::kNoActionableItem;
  using Command = TovaliMpris::Command;
  switch (command) {
    case Command::Play:
      setPlaybackPaused(false);
      return TovaliMpris::kSuccess;
    case Command::Pause:
      setPlaybackPaused(true);
      return TovaliMpris::kSuccess;
    case Command::Toggle:
      setPlaybackPaused(!desiredPaused);
      return TovaliMpris::kSuccess;
    case Command::ChangePosition:
      if (!value || !std::isfinite(*value)) return TovaliMpris::kCommandFailed;
      seekTo(*value);
      return TovaliMpris::kSuccess;
    case Command::SkipForward:
    case Command::SkipBackward: {
      if (!value || !std::isfinite(*value) || *value <= 0) return TovaliMpris::kCommandFailed;
      update();
      // A skip during a seek counts from where the seek goes.
      double from = seeking ? seekTarget : position;
      seekTo(command == Command::SkipForward ? from + *value : from - *value);
      return TovaliMpris::kSuccess;
    }
    case Command::NextVideo:
    case Command::PreviousVideo:
      if (!playOtherVideo) return TovaliMpris::kCommandFailed;
      playOtherVideo(command == Command::NextVideo ? 1 : -1);
      return TovaliMpris::kSuccess;
  }
  return TovaliMpris::kCommandFailed;
}

void TovaliAirPlayOutput::beginNowPlaying() {
  if (publishingNowPlaying) return;
  nowPlaying_->begin(mediaTitle.isEmpty() ? QStringLiteral("Video") : mediaTitle, duration);
  publishingNowPlaying = true;
  publishNowPlaying(true);
}

void TovaliAirPlayOutput::publishNowPlaying(bool force) {
  if (!publishingNowPlaying || !active || stopped) return;
  double at = seeking ? seekTarget : position;
  double playing = receiver_ ? receiver_->info().rate : 0;
  double rate = !seeking && !ended && !desiredPaused && playing > 0 ? playing : 0;
  using State = TovaliMpris::State;
  State state = ended ? State::Stopped : desiredPaused ? State::Paused : State::Playing;
  double time = now();
  // The desktop moves the position on by itself at the published rate.
  double expected = publishedPosition + (time - publishedAt) * publishedRate;
  if (!force && state == publishedState && rate == publishedRate && std::fabs(at - expected) < kDriftSeconds) return;
  nowPlaying_->publish(at, rate, state);
  publishedPosition = at;
  publishedRate = rate;
  publishedAt = time;
  publishedState = state;
}

void TovaliAirPlayOutput::endNowPlaying() {
  if (!publishingNowPlaying) return;
  nowPlaying_->end();
  publishingNowPlaying = false;
}

void TovaliAirPlayOutput::captureFrame(std::function<void(const QImage&)> completion) {
  if (!active || stopped || !presentationUrl.isValid()) {
    completion({});
    return;
  }
  if (frameRequest_ && frameRequest_->isRunning()) frameRequest_->abort();
  if (frameDecoder_) frameDecoder_->kill();
  double at = std::max(std::min(position, duration - 0.1), 0.0);
  if (!progressive) {
    // The presentation server has frames only of presentations it produces;
    // a file served as it is gets its frame decoded here.
    frameSerial += 1;
    // The decoder is a child: it may end while this output is being destroyed.
    QPointer<TovaliAirPlayOutput> self(this);
    frameDecoder_ = tovali::shell::decodeFrame(
        presentationUrl, at, kFrameTimeoutMs, this,
        [self, completion, frameOf = serial, thisFrame = frameSerial](const QImage& decoded) {
          bool current = self && self->serial == frameOf && self->frameSerial == thisFrame;
          completion(current ? decoded : QImage());
        });
    return;
  }
  QString name = QString::asprintf("frame-%lld.jpg", static_cast<long long>(at * 1000));
  QNetworkRequest request(presentationUrl.resolved(QUrl(name)));
  request.setHeader(QNetworkRequest::UserAgentHeader, "Tovali");
  request.setRawHeader("Accept-Encoding", "identity");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setTransferTimeout(kFrameTimeoutMs);
  frameSerial += 1;
  QNetworkReply* reply = tovaliNetwork()->get(request);
  frameRequest_ = reply;
  QObject::connect(reply, &QNetworkReply::finished, this,
                   [this, reply, completion, frameOf = serial, thisFrame = frameSerial] {
                     int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                     bool current = serial == frameOf && frameSerial == thisFrame;
                     QImage frame;
                     if (current && reply->error() == QNetworkReply::NoError && status == 200) {
                       frame = QImage::fromData(reply->readAll());
                     }
                     completion(frame);
                   });
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}
