#include "base/http_connections.h"

#include <sys/socket.h>
#include <unistd.h>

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

bool Connections::Connection::BeginRequest() {
  MutexLock lock(table_.mu_);
  if (evicted_) return false;
  serving_ = true;
  return true;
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
  if (closed_ || !MakeRoom()) {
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
  connection.waiting_since_ = Clock::now();
  try {
    connection.task_done_ = threads_.Run([this, &connection] { Run(connection); });
  } catch (const std::exception& e) {
    // Out of threads or address space: this client goes, the server stays.
    DebugLog(e.what());
    list_.pop_back();
    ::close(fd);
  }
}

bool Connections::MakeRoom() {
  std::size_t open = 0;
  Connection* oldest = nullptr;
  for (const auto& connection : list_) {
    if (connection->evicted_ || connection->done_) continue;
    ++open;
    if (!connection->serving_ &&
        (oldest == nullptr || connection->waiting_since_ < oldest->waiting_since_)) {
      oldest = connection.get();
    }
  }
  if (open < limit_) return true;
  if (oldest == nullptr) return false;
  // Its task wakes on the shut-down socket and closes it; the room is taken
  // at once so a burst of newcomers never waits for that.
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
    // Published before the close, so MakeRoom never shuts down a descriptor
    // number that may already belong to someone else.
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
