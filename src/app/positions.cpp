#include "app/positions.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/state_file.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr int kFormatVersion = 1;
// A full list of 5,000 videos takes about 1 MiB; anything far above was not
// written by this program.
constexpr std::uint64_t kMaxPositionsBytes = 4 << 20;
constexpr auto kWriteInterval = 10s;
// Positions this close to the start are not worth resuming: the video starts over.
constexpr double kMinimumResume = 5;

// One record of the file; nothing when it is not one this program wrote.
std::optional<SavedPosition> DecodeVideo(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  SavedPosition video;
  for (const Status& read : {json::Read(item, "key", video.key), json::Read(item, "fingerprint", video.fingerprint),
                             json::Read(item, "position", video.position),
                             json::Read(item, "duration", video.duration),
                             json::Read(item, "watched", video.watched)}) {
    if (!read) return std::nullopt;
  }
  if (video.key.empty() || video.position < 0 || video.duration < 0) return std::nullopt;
  return video;
}

Result<std::vector<SavedPosition>> DecodeFile(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("the file holds no object");
  auto list = parsed->find("videos");
  if (list == parsed->end() || !list->is_array()) return Fail("the file holds no list of videos");
  std::vector<SavedPosition> videos;
  for (const auto& item : *list) {
    if (videos.size() >= kMaxSavedPositions) break;
    if (auto video = DecodeVideo(item)) videos.push_back(std::move(*video));
  }
  return videos;
}

Result<std::string> EncodeFile(const std::vector<SavedPosition>& videos) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& video : videos) {
    list.push_back({{"key", video.key},
                    {"fingerprint", video.fingerprint},
                    {"position", video.position},
                    {"duration", video.duration},
                    {"watched", video.watched}});
  }
  return json::Encode(json::OrderedJson{{"version", kFormatVersion}, {"videos", std::move(list)}});
}

bool SameVideo(const SavedPosition& a, const SavedPosition& b) {
  return a.key == b.key || (!a.fingerprint.empty() && a.fingerprint == b.fingerprint);
}

}  // namespace

bool WatchedToEnd(double position, double duration) {
  if (duration <= 0) return false;
  return position >= 0.95 * duration || (position >= duration / 2 && duration - position <= 30);
}

double ResumeStart(const SavedPosition& saved) {
  if (saved.watched || saved.position < kMinimumResume) return 0;
  return saved.position;
}

PositionStore::PositionStore(std::string path) : path_(std::move(path)) {}

void PositionStore::Load() {
  MutexLock write(write_mu_);
  {
    MutexLock lock(mu_);
    if (loaded_) return;
  }
  std::vector<SavedPosition> videos;
  auto text = files::ReadStateFile(path_, kMaxPositionsBytes);
  Status read = text ? Status{} : Status(Fail(text.error()));
  if (text) {
    if (auto decoded = DecodeFile(*text)) {
      videos = std::move(*decoded);
    } else {
      read = Fail(decoded.error());
    }
  }
  if (!read && !read.error().IsNotExist()) {
    // Left where it is, the damaged file would stop every later write; moved
    // aside, it can still be looked at.
    const std::string aside = path_ + ".damaged-" + crypto::RandomHex(4);
    Status moved = files::RenameExclusive(path_, aside);
    std::cerr << "tovali: the saved playback positions could not be read (" << read.error().Text() << "); "
              << (moved ? "the file was set aside as " + aside : "it could not be set aside: " + moved.error().Text())
              << std::endl;
  }
  MutexLock lock(mu_);
  videos_ = std::move(videos);
  loaded_ = true;
}

std::optional<SavedPosition> PositionStore::Find(const std::string& key, const std::string& fingerprint) {
  Load();
  MutexLock lock(mu_);
  if (!key.empty()) {
    for (const auto& video : videos_) {
      if (video.key == key) return video;
    }
  }
  if (!fingerprint.empty()) {
    for (const auto& video : videos_) {
      if (video.fingerprint == fingerprint) return video;
    }
  }
  return std::nullopt;
}

void PositionStore::Begin(const std::string& session, SavedPosition video) {
  Load();
  MutexLock lock(mu_);
  session_ = session;
  current_ = std::move(video);
  placed_ = false;
}

void PositionStore::PlaceCurrent() {
  const SavedPosition current = current_;  // a copy: the lambda runs outside what the lock analysis sees
  std::erase_if(videos_, [&current](const SavedPosition& video) { return SameVideo(video, current); });
  videos_.insert(videos_.begin(), current_);
  if (videos_.size() > kMaxSavedPositions) videos_.resize(kMaxSavedPositions);
  placed_ = true;
}

bool PositionStore::Report(const std::string& session, bool loaded, bool playing, double position,
                           double duration, Clock::time_point now) {
  MutexLock lock(mu_);
  if (!loaded_) return false;
  if (session.empty()) {
    // Playback stopped: what it reported last is written, and later reports
    // belong to the next video.
    session_.clear();
    playing = false;
  } else if (session != session_) {
    return false;
  } else if (loaded && std::isfinite(position) && std::isfinite(duration) && duration > 0 && position >= 0) {
    position = std::min(position, duration);
    if (!placed_ || position != current_.position || duration != current_.duration) {
      current_.position = position;
      current_.duration = duration;
      current_.watched = WatchedToEnd(position, duration);
      if (placed_) {
        videos_.front() = current_;
      } else {
        PlaceCurrent();
      }
      dirty_ = true;
    }
  }
  if (!last_write_) last_write_ = now;
  if (!dirty_) return false;
  if (playing && now - *last_write_ < kWriteInterval) return false;
  last_write_ = now;
  return true;
}

Status PositionStore::Save() {
  MutexLock write(write_mu_);
  std::vector<SavedPosition> videos;
  {
    MutexLock lock(mu_);
    if (!loaded_ || !dirty_) return {};
    videos = videos_;
    dirty_ = false;
  }
  auto text = EncodeFile(videos);
  Status written = text ? files::WriteAtomic(path_, *text, 0600, ".tovali-") : Status(Fail(text.error()));
  if (!written) {
    MutexLock lock(mu_);
    dirty_ = true;
    return Fail(Error::Wrap("Could not save playback positions", written.error()));
  }
  return {};
}

std::vector<SavedPosition> PositionStore::Videos() {
  Load();
  MutexLock lock(mu_);
  return videos_;
}

}  // namespace tovali::app
