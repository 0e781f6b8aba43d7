// Playing and downloading entries of the current listing.
#include <sys/stat.h>

#include <vector>

#include "app/app.h"
#include "base/new_file.h"
#include "base/paths.h"
#include "remote/local/local.h"
#include "remote/torrent/torrent.h"
#include "stream/reader.h"

namespace tovali::app {

void App::Play(const std::string& wanted) {
  auto found = Find(wanted);
  if (!found) return;
  auto& [source, entry] = *found;
  if (entry.dir) {
    Browse(entry.path);
    return;
  }
  if (!entry.video) {
    ShowStatus("Select a video to play");
    return;
  }
  {
    // Next and previous follow the listing the video was chosen from, even
    // once another folder is shown.
    MutexLock lock(mu_);
    playlist_.clear();
    for (const auto& item : entries_) {
      if (item.video && !item.dir) playlist_.push_back(item);
    }
  }
  PlayEntry(source, entry);
}

void App::PlayEntry(const remote::FsPtr& source, const remote::Entry& entry) {
  stream::File file = store_->Register(source, entry);
  // Background work yields until the player reports its buffer.
  playing_.store(true);
  buffer_bits_.store(0);
  auto* torrent = dynamic_cast<remote::TorrentFs*>(source.get());
  std::shared_ptr<SeekSession> session;
  {
    MutexLock lock(mu_);
    if (seek_) seek_->Stop();
    std::string id = std::to_string(++play_serial_) + "-" + file.key;
    session = std::make_shared<SeekSession>(std::move(id), file, emit_, PreviewHost());
    seek_ = session;
    preparing_ = torrent != nullptr;
    if (torrent) {
      // All download capacity goes to the video while it prepares.
      for (auto* end : {&thumb_cancel_, &preload_cancel_}) {
        if (*end) (*end)();
      }
      browse_suspended_ = true;
      session->Tasks().Add();
    }
  }
  session->Start();
  // The head and tail fetch while a torrent's preparation starts ffmpeg;
  // the swarm then sends the rest of the file's start in order behind them.
  store_->Warm(file);
  if (torrent) {
    PrepareTorrentPlayback(session, *torrent);
    return;
  }
  // The previous video's last reports are written before this one starts.
  SavePositions();
  const double start = StartPosition(session, true);
  emit_(events::Play(session->Id(), store_->Url(file, false), entry.name, false, start));
  ShowStatus("Playing " + entry.name);
}

SeekHost App::PreviewHost() {
  SeekHost host;
  host.store = store_.get();
  host.seeks = paths::Join({cache_, "seeks"});
  host.ffmpeg = ffmpeg_;
  host.ffprobe = FfprobeFor(ffmpeg_);
  host.media_slots = &media_slots_;
  host.seek_busy = &seek_busy_;
  host.playing = &playing_;
  host.buffer_bits = &buffer_bits_;
  host.cache_written = [this] { CacheWritten(); };
  host.run_in_background = [this](std::function<void()> fn) { RunInBackground(std::move(fn)); };
  return host;
}

namespace {

// True when `destination` names the very file a local entry is read from:
// writing there would consume the bytes being copied.
bool SameLocalFile(const remote::FsPtr& source, const remote::Entry& entry,
                     const std::string& destination) {
  if (!dynamic_cast<remote::Local*>(source.get())) return false;
  struct stat from {}, to {};
  if (::stat(entry.path.c_str(), &from) != 0 || ::stat(destination.c_str(), &to) != 0) return false;
  return from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

}  // namespace

void App::Download(const std::string& wanted, const std::string& destination) {
  auto found = Find(wanted);
  if (!found || found->second.dir) return;
  auto& [source, entry] = *found;
  if (!downloads_.TryAcquire()) {
    Failure(Error("Two downloads are already running"));
    return;
  }
  SlotQueue::Guard slot(&downloads_);
  if (destination.empty()) return;
  Status copied = CopyEntry(source, entry, destination);
  // The slot is free before the outcome is told, so whoever hears it can
  // start the next download at once.
  slot.Reset();
  if (!copied) {
    Failure(copied.error());
    return;
  }
  ShowStatus("Downloaded " + entry.name);
}

Status App::CopyEntry(const remote::FsPtr& source, const remote::Entry& entry,
                      const std::string& destination) {
  if (SameLocalFile(source, entry, destination)) return Fail("A file cannot be downloaded onto itself");
  // The copy appears under its name only when complete, and never replaces a file.
  auto out = files::NewFile::Create(destination, ".download-");
  if (!out) return Fail(out.error());
  stream::File file = store_->Register(source, entry);
  // A torrent's file downloads at the swarm's pace, not the reader's.
  std::shared_ptr<void> whole_file;
  if (auto* torrent = dynamic_cast<remote::TorrentFs*>(source.get())) whole_file = torrent->HoldFile(entry.path);
  // A download is never cancelled by the user; it ends with the core.
  stream::Reader reader(*store_, file, ctx_, true);
  ShowStatus("Downloading " + entry.name + "…");

  std::vector<char> buffer(stream::kBlockSize);
  Status copied;
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) {
      if (!n.error().IsEof()) copied = Fail(n.error());
      break;
    }
    copied = out->Write(std::string_view(buffer.data(), *n));
    if (!copied) break;
  }
  if (copied) copied = out->Commit();
  if (!copied) return Fail(Error::Wrap("Download incomplete at " + destination, copied.error()));
  return {};
}

}  // namespace tovali::app
