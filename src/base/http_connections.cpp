#include "base/http_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace tovali::http {
namespace {

// A failed connection task costs one client its connection; say why only
// when debugging, so a flood of them cannot fill the log.
void DebugLog(std::string_view what) {
  if (std::getenv("TOVALI_DEBUG") == nullptr) return;
  std::fprintf(stderr, "http server: %.*s\n", static_cast<int>(what.size()), what.data());
}

}  // namespace

ConnectionCaps CapsForDescriptorLimit(std::size_t descriptor_limit) {
  // Past 256 a server would only add threads: players and receivers open a few connections each.
  const std::size_t total = std::clamp<std::size_t>(descriptor_limit / 8, 16, 256);
  const std::size_t unauthenticated = std::clamp<std::size_t>(total / 4, 4, 64);
  return {.authenticated = total - unauthenticated, .unauthenticated = unauthenticated};
}

Connections::Connections(ConnectionCaps caps, Serve serve, ReusableThreads& threads)
    : caps_{std::max<std::size_t>(caps.authenticated, 1), std::max<std::size_t>(caps.unauthenticated, 1)},
      serve_(std::move(serve)),
      threads_(threads) {}

Connections::Connection::Begin Connections::Connection::BeginRequest(bool authenticates) {
  MutexLock lock(table_.mu_);
  if (evicted_) return Begin::kClosed;
  if (authenticates && !authenticated_) {
    if (!table_.MakeRoomToAuthenticate()) return Begin::kFull;
    authenticated_ = true;
  }
  if (!authenticated_) {
    sent_unauthenticated_ = true;
    return Begin::kServe;
  }
  serving_ = true;
  return Begin::kServe;
}

void Connections::Connection::EndRequest() {
  MutexLock lock(table_.mu_);
  serving_ = false;
  waiting_since_ = Clock::now();
}

void Connections::Add(int fd) {
  std::list<std::unique_ptr<Connection>> finished;  // joined outside the lock, as the list goes
  MutexLock lock(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    auto next = std::next(it);
    if ((*it)->done_) finished.splice(finished.end(), list_, it);
    it = next;
  }
  if (closed_) {
    ::close(fd);
    return;
  }
  MakeRoomForNewcomer();
  try {
    list_.push_back(std::make_unique<Connection>(*this, fd));
  } catch (const std::exception& e) {
    DebugLog(e.what());
    ::close(fd);
    return;
  }
  Connection& connection = *list_.back();
  connection.waiting_since_ = connection.accepted_;
  try {
    connection.task_done_ = threads_.Run([this, &connection] { Run(connection); });
  } catch (const std::exception& e) {
    // Out of threads or address space: this client goes, the server stays.
    DebugLog(e.what());
    list_.pop_back();
    ::close(fd);
  }
}

void Connections::MakeRoomForNewcomer() {
  std::size_t open = 0;
  Connection* victim = nullptr;
  for (const auto& connection : list_) {
    if (connection->evicted_ || connection->done_ || connection->authenticated_) continue;
    ++open;
    // A connection that has asked without the right has shown what it is;
    // a newer one may still be a player whose first request is on its way.
    if (victim == nullptr ||
        connection->sent_unauthenticated_ > victim->sent_unauthenticated_ ||
        (connection->sent_unauthenticated_ == victim->sent_unauthenticated_ &&
         connection->accepted_ < victim->accepted_)) {
      victim = connection.get();
    }
  }
  if (open < caps_.unauthenticated || victim == nullptr) return;
  // Its task wakes on the shut-down socket and closes it; the room is taken
  // at once so a burst of newcomers never waits for that.
  victim->evicted_ = true;
  ::shutdown(victim->fd_, SHUT_RDWR);
}

bool Connections::MakeRoomToAuthenticate() {
  std::size_t open = 0;
  Connection* oldest = nullptr;
  for (const auto& connection : list_) {
    if (connection->evicted_ || connection->done_ || !connection->authenticated_) continue;
    ++open;
    if (!connection->serving_ &&
        (oldest == nullptr || connection->waiting_since_ < oldest->waiting_since_)) {
      oldest = connection.get();
    }
  }
  if (open < caps_.authenticated) return true;
  if (oldest == nullptr) return false;
  oldest->evicted_ = true;
  ::shutdown(oldest->fd_, SHUT_RDWR);
  return true;
}

void Connections::Run(Connection& connection) {
  try {
    serve_(connection);
  } catch (const std::exception& e) {
    DebugLog(e.what());
  } catch (...) {
    DebugLog("connection task failed");
  }
  {
    // Published before the close, so no room is made by shutting down a
    // descriptor number that may already belong to someone else.
    MutexLock lock(mu_);
    connection.done_ = true;
  }
  ::close(connection.fd_);
}

void Connections::Close() {
  std::list<std::unique_ptr<Connection>> all;
  {
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(list_);
  }
  all.clear();  // waits for every task
}

}  // namespace tovali::http
