#include "base/http_connections.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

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
  reading_ = false;
  if (evicted_) return Begin::kClosed;
  if (authenticates && !authenticated_) {
    if (!table_.MakeRoomToAuthenticate()) return Begin::kFull;
    authenticated_ = true;
  }
  if (!authenticated_) {
    sent_unauthenticated_ = true;
  } else {
    serving_ = true;
  }
  ++table_.changes_;
  table_.changed_.notify_all();
  return Begin::kServe;
}

bool Connections::Connection::StartReading() {
  MutexLock lock(table_.mu_);
  reading_ = !evicted_;
  return reading_;
}

void Connections::Connection::StopReading() {
  MutexLock lock(table_.mu_);
  reading_ = false;
}

void Connections::Connection::Refused() {
  MutexLock lock(table_.mu_);
  reading_ = false;
  if (!authenticated_) sent_unauthenticated_ = true;
  ++table_.changes_;
  table_.changed_.notify_all();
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

bool Connections::WaitForRoom(const Context& ctx) {
  MutexLock lock(mu_);
  for (;;) {
    if (ctx.Done()) return false;
    // Connections closed to make room hold their descriptors until their
    // tasks have run; past this many, the newcomer waits for them.
    std::size_t held = 0;
    for (const auto& connection : list_) held += connection->done_ ? 0 : 1;
    std::optional<Clock::time_point> retry;
    if (held < caps_.authenticated + 2 * caps_.unauthenticated) {
      retry = MakeRoomForNewcomer();
      if (!retry) return true;
    }
    std::stop_token stop = ctx.StopToken();
    const std::uint64_t seen = changes_;
    auto changed = [this, seen]() REQUIRES(mu_) { return changes_ != seen; };
    if (retry) {
      changed_.wait_until(mu_, stop, *retry, changed);
    } else {
      changed_.wait(mu_, stop, changed);
    }
  }
}

std::optional<Clock::time_point> Connections::MakeRoomForNewcomer() {
  std::size_t open = 0;
  Connection* judged = nullptr;          // the oldest that has asked without the right
  std::vector<Connection*> fresh;        // the others, oldest first
  for (const auto& connection : list_) {
    if (connection->evicted_ || connection->done_ || connection->authenticated_) continue;
    ++open;
    if (!connection->sent_unauthenticated_) {
      fresh.push_back(connection.get());
    } else if (judged == nullptr || connection->accepted_ < judged->accepted_) {
      judged = connection.get();
    }
  }
  if (open < caps_.unauthenticated) return std::nullopt;
  // One that has asked without the right has shown what it is.
  Connection* victim = judged;
  std::optional<Clock::time_point> retry;
  std::sort(fresh.begin(), fresh.end(),
            [](const Connection* a, const Connection* b) { return a->accepted_ < b->accepted_; });
  const auto now = Clock::now();
  for (auto it = fresh.begin(); victim == nullptr && it != fresh.end(); ++it) {
    // A newcomer's request is on its way as it connects; one whose bytes
    // wait unread, or are being read, has a task that a busy machine has not
    // let finish yet. Either may be a player's, so only one that has sent
    // nothing in its grace, or whose task has read all it sent without
    // finding a whole request, goes.
    const auto graced = (*it)->accepted_ + kFirstRequestGrace;
    if (graced > now) {
      retry = retry ? std::min(*retry, graced) : graced;
    } else if (int unread = 0; (*it)->reading_ ||
                               (::ioctl((*it)->fd_, FIONREAD, &unread) == 0 && unread > 0)) {
      retry = retry ? std::min(*retry, now + kUnreadRecheck) : now + kUnreadRecheck;
    } else {
      victim = *it;
    }
  }
  if (victim == nullptr) return retry;
  // Its task wakes on the shut-down socket and closes it.
  victim->evicted_ = true;
  ::shutdown(victim->fd_, SHUT_RDWR);
  return std::nullopt;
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
    ++changes_;
  }
  ::close(connection.fd_);
  changed_.notify_all();
}

void Connections::Close() {
  std::list<std::unique_ptr<Connection>> all;
  {
    MutexLock lock(mu_);
    closed_ = true;
    all.swap(list_);
    changed_.notify_all();
  }
  all.clear();  // waits for every task
}

}  // namespace tovali::http
