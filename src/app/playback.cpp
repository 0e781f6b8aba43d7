// Playing and downloading entries of the current listing.
#include <sys/stat.h>

#include <vector>

#include "app/app.h"
#include "base/new_file.h"
#include "remote/local/local.h"
#include "stream/reader.h"

namespace tovali::app {

void App::play(const std::string& wanted) {
  auto found = find(wanted);
  if (!found) return;
  auto& [source, entry] = *found;
  if (entry.Dir) {
    browse(entry.Path);
    return;
  }
  if (!entry.Video) {
    status("Select a video to play");
    return;
  }
  stream::File file = Store_->Register(source, entry);
  // Background work yields until the player reports its buffer.
  playing.store(true);
  bufferBits.store(0);
  std::string session;
  {
    std::lock_guard lock(mu);
    session = std::to_string(++playSerial) + "-" + file.Key;
    preparing = false;
  }
  Store_->Warm(file);
  Emit(events::play(session, Store_->URL(file, false), entry.Name, false));
  status("Playing " + entry.Name);
}

namespace {

// True when `destination` names the very file a local entry is read from:
// writing there would consume the bytes being copied.
bool same_local_file(const remote::FSPtr& source, const remote::Entry& entry,
                     const std::string& destination) {
  if (!dynamic_cast<remote::Local*>(source.get())) return false;
  struct stat from {}, to {};
  if (::stat(entry.Path.c_str(), &from) != 0 || ::stat(destination.c_str(), &to) != 0) return false;
  return from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

}  // namespace

void App::download(const std::string& wanted, const std::string& destination) {
  auto found = find(wanted);
  if (!found || found->second.Dir) return;
  auto& [source, entry] = *found;
  if (!downloads.try_acquire()) {
    failure(Error("Two downloads are already running"));
    return;
  }
  SlotQueue::Guard slot(&downloads);
  if (destination.empty()) return;

  if (same_local_file(source, entry, destination)) {
    failure(Error("A file cannot be downloaded onto itself"));
    return;
  }
  // The copy appears under its name only when complete, and never replaces a file.
  auto out = files::NewFile::Create(destination, ".download-");
  if (!out) {
    failure(out.error());
    return;
  }
  stream::File file = Store_->Register(source, entry);
  // A download is never cancelled by the user; it ends with the core.
  stream::Reader reader(*Store_, file, ctx_, true);
  status("Downloading " + entry.Name + "…");

  std::vector<char> buffer(stream::BlockSize);
  Status copied;
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) {
      if (!n.error().is_eof()) copied = fail(n.error());
      break;
    }
    copied = out->Write(std::string_view(buffer.data(), *n));
    if (!copied) break;
  }
  if (copied) copied = out->Commit();
  if (!copied) {
    failure(Error::wrap("Download incomplete at " + destination, copied.error()));
    return;
  }
  status("Downloaded " + entry.Name);
}

}  // namespace tovali::app
