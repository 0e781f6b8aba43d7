// One SSH connection with its SFTP session, shared by every operation of an
// SFTP source. Private to the SFTP source: it is the only place that speaks
// libssh once the connection stands.
//
// libssh sessions are not thread-safe, so every libssh call runs under
// `io_mu_`. Reads are pipelined: a request is sent at once and its answer is
// collected later by whichever waiting thread happens to pump the session.
// libssh 0.10 only notices an answer it has already queued after reading yet
// another packet, so the pump always collects the oldest outstanding request
// next; OpenSSH's sftp-server answers in request order, so the next packet is
// always that answer and nothing is ever left behind in libssh's own queue.
// Calls that wait for their own answer inside libssh (open, stat, listing,
// rename, close) first drain the pipeline for the same reason.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellable_lock.h"
#include "base/atomic_time.h"
#include "base/context.h"
#include "remote/entry.h"

namespace tovali::remote::sftp {

class Session;

// An open remote file. Closing is deferred to a moment when the pipeline is
// empty, so destroying it never waits.
class RemoteFile {
 public:
  RemoteFile(std::shared_ptr<Session> session, sftp_file file)
      : session_(std::move(session)), file_(file) {}
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  sftp_file Handle() const { return file_; }
  const std::shared_ptr<Session>& SharedSession() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  sftp_file file_;
};

// One read request in flight. `result` is the byte count (0 at the end of
// the file) once `done`; both are guarded by the session's io_mu_.
struct ReadRequest {
  sftp_file file = nullptr;
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t id = 0;
  std::string data;
  bool done = false;
  Result<std::size_t> result = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Dials, runs the handshake with the host-key check and password login,
  // and starts the SFTP subsystem; bounded by the context and Deadline(ctx).
  [[nodiscard]] static Result<std::shared_ptr<Session>> Open(const ContextPtr& ctx, const Config& config,
                                               const std::string& known_hosts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Moves the I/O deadline; when it passes, the connection ends.
  void SetDeadline(Clock::time_point deadline);
  // True once the connection has ended: the peer hung up, the deadline
  // passed, or shutdown() was called.
  bool Ended() const { return ended_.load(); }
  // Ends the connection; every call in progress or to come fails.
  void Shutdown();

  // Runs `call` with the session locked and the pipeline drained. The call
  // waits inside libssh; if the context ends first, the connection is shut
  // down shortly after so that the call returns.
  [[nodiscard]] Status WithSession(const ContextPtr& ctx, const std::function<Status(sftp_session)>& call);

  [[nodiscard]] Result<std::unique_ptr<RemoteFile>> Open(const ContextPtr& ctx, const std::string& path);
  // Sends one read request.
  [[nodiscard]] Result<std::shared_ptr<ReadRequest>> BeginRead(const ContextPtr& ctx, const RemoteFile& file,
                                                  std::int64_t offset, std::uint32_t length);
  // Waits for the answer to `request`; its bytes are in request->data.
  [[nodiscard]] Result<std::size_t> Await(const ContextPtr& ctx, const std::shared_ptr<ReadRequest>& request);

  // The error for a failed libssh or SFTP call, read from the session.
  Error LastError(const std::string& what);

 private:
  friend class RemoteFile;
  Session() = default;

  // Locks io_mu_ unless the context ends first.
  [[nodiscard]] Result<std::unique_lock<CancellableMutex>> Lock(const ContextPtr& ctx);
  // Collects answers in order until none is waiting; io_mu_ held.
  void Pump();
  // Collects every outstanding answer; io_mu_ held.
  [[nodiscard]] Status Drain(const ContextPtr& ctx, std::unique_lock<CancellableMutex>& held);
  // Closes files whose closing was deferred; io_mu_ held, pipeline empty.
  void CloseDeferred();
  void FailPending(const Error& error);
  void NotifyProgress();
  // Waits up to `timeout` for the socket to have data or for the context to end.
  void WaitReadable(const ContextPtr& ctx, Clock::duration timeout);
  void Watch();
  void WakeWatchdog();
  // While a call that may wait inside libssh runs, the end of its context
  // arms a kill timer: if the call is still running 80 ms later, the
  // connection is shut down.
  AfterDone Guard(const ContextPtr& ctx);
  void Disarm();

  int fd_ = -1;       // libssh's socket (libssh closes it)
  int watch_fd_ = -1;  // our duplicate, for the watchdog's poll and shutdown
  int wake_fd_ = -1;   // eventfd that wakes the watchdog
  ssh_session ssh_ = nullptr;  // guarded by io_mu_
  sftp_session sftp_ = nullptr;  // guarded by io_mu_

  CancellableMutex io_mu_;
  std::deque<std::shared_ptr<ReadRequest>> pending_;  // guarded by io_mu_, oldest first
  std::vector<sftp_file> to_close_;                    // guarded by io_mu_
  std::atomic<bool> pumping_{false};  // a thread waits for the socket without the lock

  std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  std::uint64_t progress_ = 0;  // guarded by progress_mu_

  std::atomic<bool> ended_{false};
  std::atomic<bool> timed_out_{false};
  AtomicTimePoint deadline_;
  AtomicTimePoint kill_at_;  // the end of time while no call is overdue
  std::atomic<bool> stop_{false};
  std::jthread watchdog_;
};

// A connection-lost error (its kind is what `failed` recognises).
Error Lost(const std::string& detail);

}  // namespace tovali::remote::sftp
