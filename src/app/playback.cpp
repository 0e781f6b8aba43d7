// Playing and downloading entries of the current listing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/app.h"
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

// The destination file, closed on every way out.
struct Destination {
  int fd = -1;
  ~Destination() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errors::from_errno(errno, "write", path));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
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

  Destination out;
  out.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    failure(errors::from_errno(errno, "open", destination));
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
    copied = write_all(out.fd, buffer.data(), *n, destination);
    if (!copied) break;
  }
  if (copied && ::fsync(out.fd) != 0) copied = fail(errors::from_errno(errno, "sync", destination));
  if (!copied) {
    failure(Error::wrap("Download incomplete at " + destination, copied.error()));
    return;
  }
  status("Downloaded " + entry.Name);
}

}  // namespace tovali::app
