// The open connections of one http::Server, each served by a task of its own,
// with a cap on how many are kept. When the cap is reached, the connection
// that has waited longest for a request is closed to make room: clients that
// open connections and send nothing useful cannot lock out the ones that
// stream, and the server's threads and descriptors stay bounded.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include "base/context.h"
#include "base/mutex.h"
#include "base/reusable_threads.h"
#include "base/tasks.h"

namespace tovali::http {

class Connections {
 public:
  // One accepted connection, as its task sees it.
  class Connection {
   public:
    Connection(Connections& table, int fd) : table_(table), fd_(fd) {}
    // Waits for its task to end.
    ~Connection() {
      if (task_done_) task_done_->Wait();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Fd() const { return fd_; }
    // A request's header has arrived and will be served: from now until
    // EndRequest the connection is not closed to make room. False when it
    // was closed for room already; the task should then return.
    bool BeginRequest() EXCLUDES(table_.mu_);
    // The response is done; the connection waits for its next request.
    void EndRequest() EXCLUDES(table_.mu_);

   private:
    friend class Connections;
    Connections& table_;
    const int fd_;
    // These four are read and written only with table_.mu_ held. The table
    // reaches them through the pointers in its list, where the analysis
    // cannot tell that a connection's table is the table itself, so the
    // rule stays a comment.
    Clock::time_point waiting_since_;  // guarded by table_.mu_
    bool serving_ = false;             // guarded by table_.mu_
    bool evicted_ = false;             // guarded by table_.mu_: shut down to make room
    bool done_ = false;                // guarded by table_.mu_: its task is closing fd_
    std::shared_ptr<Signal> task_done_;  // set by Add; fires when its task has ended
  };

  using Serve = std::function<void(Connection&)>;

  // Tasks run on `threads`, which must outlive the table.
  Connections(std::size_t limit, Serve serve, ReusableThreads& threads)
      : limit_(limit), serve_(std::move(serve)), threads_(threads) {}
  ~Connections() { Close(); }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Serves the accepted `fd` on a task of its own, which closes it when
  // serving returns. `fd` is closed at once instead when the table is closed,
  // when it is full and no connection is waiting for a request, or when the
  // task cannot start (out of threads or memory): one connection lost, never
  // the process.
  void Add(int fd) EXCLUDES(mu_);
  // Refuses further connections and waits for every task; the caller ends
  // the tasks' scope first.
  void Close() EXCLUDES(mu_);

 private:
  // Makes room for one more connection; false when every one is serving.
  bool MakeRoom() REQUIRES(mu_);
  void Run(Connection& connection) EXCLUDES(mu_);

  const std::size_t limit_;
  const Serve serve_;
  ReusableThreads& threads_;
  Mutex mu_;
  std::list<std::unique_ptr<Connection>> list_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tovali::http
