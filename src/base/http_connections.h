// The open connections of one http::Server, each served by a task of its own,
// kept in two groups with a cap each. A connection is unauthenticated from
// its accept until it sends a request that carries the right to be served
// (the server's token); from then on it is authenticated. Anyone who can
// reach the port can open unauthenticated connections, so they get a small
// cap of their own and, when it is reached, one of them makes room for the
// newcomer: a flood of them can never close, delay or lock out a connection
// that has shown the token. Authenticated connections make room for each
// other. With both caps the server's threads and descriptors stay bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include "base/context.h"
#include "base/mutex.h"
#include "base/reusable_threads.h"
#include "base/tasks.h"

namespace tovali::http {

struct ConnectionCaps {
  std::size_t authenticated = 0;
  std::size_t unauthenticated = 0;
};

// The caps of one server when the process may open `descriptor_limit`
// descriptors: each server takes an eighth at most, so the loopback server
// and a LAN session, even one being replaced by the next, leave most of the
// descriptors to files, sources, torrents and ffmpeg's pipes.
ConnectionCaps CapsForDescriptorLimit(std::size_t descriptor_limit);

class Connections {
 public:
  // One accepted connection, as its task sees it.
  class Connection {
   public:
    Connection(Connections& table, int fd) : table_(table), fd_(fd), accepted_(Clock::now()) {}
    // Waits for its task to end.
    ~Connection() {
      if (task_done_) task_done_->Wait();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }
    Clock::time_point Accepted() const { return accepted_; }

    enum class Begin {
      kServe,   // serve the request
      kFull,    // it authenticates, but every authenticated connection is serving
      kClosed,  // the connection was closed to make room; its task should return
    };
    // A request's header has arrived; `authenticates` tells whether it
    // carries the right to be served. From an authenticated connection's
    // kServe until EndRequest, it is not closed to make room.
    Begin BeginRequest(bool authenticates) EXCLUDES(table_.mu_);
    // The response is done; the connection waits for its next request.
    void EndRequest() EXCLUDES(table_.mu_);
    // Brackets an unauthenticated connection's reads, from taking bytes off
    // the socket until they are found to be no whole request or the request
    // is begun: meanwhile it is not closed to make room, as its request may
    // be in hand. False when it was closed for room already.
    bool StartReading() EXCLUDES(table_.mu_);
    void StopReading() EXCLUDES(table_.mu_);
    // A request was refused from its header and the connection closes after
    // the answer; until then it may make room, as one that asked without the right.
    void Refused() EXCLUDES(table_.mu_);

   private:
    friend class Connections;
    Connections& table_;
    const int fd_;
    const Clock::time_point accepted_;
    // These are read and written only with table_.mu_ held. The table
    // reaches them through the pointers in its list, where the analysis
    // cannot tell that a connection's table is the table itself, so the
    // rule stays a comment.
    Clock::time_point waiting_since_;    // guarded by table_.mu_
    bool authenticated_ = false;         // guarded by table_.mu_
    bool sent_unauthenticated_ = false;  // guarded by table_.mu_: a request without the right
    bool serving_ = false;               // guarded by table_.mu_
    bool reading_ = false;               // guarded by table_.mu_
    bool evicted_ = false;               // guarded by table_.mu_: shut down to make room
    bool done_ = false;                  // guarded by table_.mu_: its task is closing fd_
    std::shared_ptr<Signal> task_done_;  // set by Add; fires when its task has ended
  };

  using Serve = std::function<void(Connection&)>;

  // Tasks run on `threads`, which must outlive the table. Each cap is at least one.
  Connections(ConnectionCaps caps, Serve serve, ReusableThreads& threads);
  ~Connections() { Close(); }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Makes room for a newcomer, before it is accepted. At the
  // unauthenticated cap an unauthenticated connection is closed: one that
  // has sent a request without the right, else the oldest that has had
  // kFirstRequestGrace and has no bytes waiting unread. Until there is such
  // a one, and until the connections closed to make room have let go of
  // their descriptors, the newcomer waits in the listen backlog, where it
  // costs no descriptor. False when `ctx` ends first.
  bool WaitForRoom(const Context& ctx) EXCLUDES(mu_);
  // Serves the accepted `fd` on a task of its own, which closes it when
  // serving returns. `fd` is closed at once instead when the table is closed
  // or the task cannot start (out of threads or memory): one connection
  // lost, never the process.
  void Add(int fd) EXCLUDES(mu_);
  // Refuses further connections and waits for every task; the caller ends
  // the tasks' scope first.
  void Close() EXCLUDES(mu_);

 private:
  // Time a newcomer has to send its first request before it may be closed
  // for another.
  static constexpr auto kFirstRequestGrace = std::chrono::milliseconds(250);
  // A task reading unread bytes does not announce it; the table looks again after this.
  static constexpr auto kUnreadRecheck = std::chrono::milliseconds(20);

  // Room for one more unauthenticated connection now, or the time when
  // there may be.
  std::optional<Clock::time_point> MakeRoomForNewcomer() REQUIRES(mu_);
  // Room for one more authenticated connection; false when every one is serving.
  bool MakeRoomToAuthenticate() REQUIRES(mu_);
  void Run(Connection& connection) EXCLUDES(mu_);

  const ConnectionCaps caps_;
  const Serve serve_;
  ReusableThreads& threads_;
  Mutex mu_;
  std::condition_variable_any changed_;  // bound to mu_: a task ended or a request was judged
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;  // counts what changed_ announces
  std::list<std::unique_ptr<Connection>> list_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tovali::http
