#include "shell/player/local_playback.h"

#include "shell/player/player.h"
#include "shell/player/video.h"

TovaliLocalPlayback::TovaliLocalPlayback(TovaliPlayer* player, TovaliVideo* video, QObject* parent)
    : TovaliPlaybackTarget(parent), player_(player), video_(video) {
  player_->observeDouble("time-pos", [this](double value) { figures_.position = value; });
  player_->observeDouble("duration", [this](double value) { figures_.duration = value; });
  player_->observeFlag("pause", [this](bool value) { figures_.paused = value; });
  player_->observeDouble("demuxer-cache-duration", [this](double value) { figures_.buffered = value; });
  player_->observeText("hwdec-current", [this](const QString& value) { hwdec_ = value; });
  player_->observeFlag("eof-reached", [this](bool value) { figures_.ended = value; });
  QObject::connect(player_, &TovaliPlayer::fileLoaded, this, [this] { figures_.ended = false; });
  // One report per drain of libmpv's events, however many figures moved.
  QObject::connect(player_, &TovaliPlayer::drained, this, &TovaliPlaybackTarget::changed);
}

void TovaliLocalPlayback::seekTo(double seconds) {
  player_->command({"seek", QString::asprintf("%.6f", seconds), "absolute+exact"});
  // A seek leaves the end; libmpv says so only once it has landed.
  figures_.ended = false;
}

void TovaliLocalPlayback::setPaused(bool pause) {
  player_->setOption("pause", pause ? "yes" : "no");
  // What libmpv is told it takes; a player that ignores its events for a
  // while (a receiver plays) would otherwise keep the state from before.
  figures_.paused = pause;
}

void TovaliLocalPlayback::togglePause() { player_->command({"cycle", "pause"}); }

QString TovaliLocalPlayback::decoder() const {
  return hwdec_ == "no" ? QStringLiteral("Software decode") : hwdec_;
}

void TovaliLocalPlayback::captureFrame(FrameCallback completion) {
  QImage frame = video_->copyFrame();
  completion(frame, frame.isNull() ? QStringLiteral("No video frame is available yet") : QString());
}

void TovaliLocalPlayback::load(const QString& url, bool torrent, double start) {
  player_->setOption("network-timeout", torrent ? "120" : "20");
  // A global option, so it is set for every file: the next one must not
  // inherit this one's start.
  player_->setOption("start", start > 0 ? QString::asprintf("%.3f", start) : QStringLiteral("none"));
  // Until libmpv reports, the playback bar and a receiver taking over see
  // where the video is about to start.
  figures_.position = start > 0 ? start : 0;
  player_->command({"loadfile", url});
  player_->setOption("pause", "no");
}

void TovaliLocalPlayback::stop() { player_->command({"stop"}); }

void TovaliLocalPlayback::forget() {
  const bool paused = figures_.paused;
  figures_ = {};
  figures_.paused = paused;
}

void TovaliLocalPlayback::setUnstableConnection(bool on) {
  player_->setOption("cache-secs", on ? "120" : "30");
  player_->setOption("demuxer-max-bytes", on ? "256MiB" : "64MiB");
  player_->setOption("cache-pause-wait", on ? "8" : "1");
}

void TovaliLocalPlayback::report(const Figures& figures) {
  figures_ = figures;
  emit changed();
}
