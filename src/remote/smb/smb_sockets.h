// The sockets libsmbclient opens for one of its contexts, so that the end of
// an operation's Context can shut them down. The library offers no way to
// interrupt a call nor to reach its sockets; they are found among the
// process's descriptors by the server they are connected to. Calls into the
// library run one at a time, so a socket to the server that appears during
// a call belongs to the context that made it.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "base/mutex.h"

namespace tovali::remote::smb {

// Sockets are told apart by inode: descriptor numbers are reused.
using SocketIds = std::set<ino_t>;

class SocketWatch {
 public:
  SocketWatch(std::string address, int port) : address_(std::move(address)), port_(port) {}

  // The sockets to the server open in the process right now.
  SocketIds Snapshot() const;
  // Takes over the sockets to the server that are not in `before`, and
  // forgets those that are gone.
  void Adopt(const SocketIds& before) EXCLUDES(mu_);
  // Shuts down the sockets taken over and, with `before`, those opened
  // since it was taken, so that a call waiting on them returns at once and
  // later ones fail instead of waiting for the server.
  void HangUp(const SocketIds* before) EXCLUDES(mu_);

 private:
  const std::string address_;
  const int port_;
  Mutex mu_;
  SocketIds mine_ GUARDED_BY(mu_);
};

}  // namespace tovali::remote::smb
