#include "remote/smb/smb_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace tovali::remote::smb {
namespace {

// Runs `found` for each descriptor of the process that is a socket
// connected to address:port, with the socket's inode.
void EachSocketTo(const std::string& address, int port, const std::function<void(int, ino_t)>& found) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  const int own = ::dirfd(folder);
  while (const dirent* item = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || fd == own) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      peer_port = ntohs(v4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      peer_port = ntohs(v6->sin6_port);
    } else {
      continue;
    }
    if (peer_port == port && address == text) found(static_cast<int>(fd), info.st_ino);
  }
  ::closedir(folder);
}

}  // namespace

SocketIds SocketWatch::Snapshot() const {
  SocketIds ids;
  EachSocketTo(address_, port_, [&](int, ino_t id) { ids.insert(id); });
  return ids;
}

void SocketWatch::Adopt(const SocketIds& before) {
  const SocketIds now = Snapshot();
  MutexLock lock(mu_);
  std::erase_if(mine_, [&](ino_t id) { return !now.contains(id); });
  for (ino_t id : now) {
    if (!before.contains(id)) mine_.insert(id);
  }
}

void SocketWatch::HangUp(const SocketIds* before) {
  SocketIds targets;
  {
    MutexLock lock(mu_);
    targets = mine_;
  }
  EachSocketTo(address_, port_, [&](int fd, ino_t id) {
    if (!targets.contains(id) && !(before && !before->contains(id))) return;
    // A duplicate checked to be the same socket: the library may close and
    // the process reuse the number meanwhile.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    struct stat info {};
    if (::fstat(copy, &info) == 0 && info.st_ino == id) ::shutdown(copy, SHUT_RDWR);
    ::close(copy);
  });
}

}  // namespace tovali::remote::smb
