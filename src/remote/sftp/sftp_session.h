// One SSH connection with its SFTP session, shared by every operation of an
// SFTP source. Private to the SFTP source: it is the only place that speaks
// libssh once the connection stands.
//
// libssh sessions are not thread-safe, so every libssh call runs under
// `io_mu_`. Files are opened, read and closed with SFTP messages of our own
// on libssh's channel, driven by one pump thread per connection: callers
// queue a request and wait for its answer; the pump sends what is queued and
// reads each answer straight into its request as the bytes arrive, holding
// the lock only while there is something to do. libssh 0.10's own
// asynchronous reads copy every answer several times over, and since
// callers had to collect them in order, one caller collecting answers kept
// every other caller's new requests from going out.
//
// Listings, stat and rename go through libssh's blocking calls, which read
// the channel themselves: they run in WithSession, once the pump has paused
// and every answer to our own requests is in.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_time.h"
#include "base/cancellable_lock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "remote/entry.h"

namespace tovali::remote::sftp {

class Session;

// One request of ours on the channel. The pump writes the answer (`data`
// and `result`) and then fires `done`; the caller reads them only after
// `done` has fired.
struct Request {
  enum class Kind { kOpen, kRead, kClose };
  Kind kind = Kind::kRead;
  std::uint32_t id = 0;
  std::string what;         // the operation, for error texts: "read /a/b.mp4"
  std::string message;      // the encoded message, until it is sent
  std::int64_t offset = 0;  // read: where
  std::uint32_t length = 0; // read: how many bytes were asked for
  std::string data;         // read: the bytes answered; open: the handle
  Result<std::size_t> result = 0;  // read: data.size(), 0 at the end of the file
  Signal done;
  // Open: set first by the pump once answered or by a caller that gave up;
  // whichever comes second closes the handle nobody will use.
  std::atomic<bool> settled{false};
};

// An open remote file. Its close is queued behind the reads already sent,
// so destroying it never waits.
class RemoteFile {
 public:
  RemoteFile(std::shared_ptr<Session> session, std::string handle, std::string path)
      : session_(std::move(session)), handle_(std::move(handle)), path_(std::move(path)) {}
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  const std::string& Handle() const { return handle_; }
  const std::string& Path() const { return path_; }
  const std::shared_ptr<Session>& SharedSession() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  std::string handle_;
  std::string path_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What WithSession hands its call: libssh's SFTP session and the error of
  // its last failed call. It exists only while WithSession holds io_mu_.
  class Held {
   public:
    sftp_session Sftp() const;
    Error LastError(const std::string& what) const;

   private:
    friend class Session;
    explicit Held(Session& session) : session_(session) {}
    Session& session_;
  };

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
  // passed, or Shutdown() was called.
  bool Ended() const { return ended_.load(); }
  // Ends the connection; every call in progress or to come fails.
  void Shutdown();

  // Runs `call` with libssh's session to itself. The call waits inside
  // libssh; if the context ends first, the connection is shut down shortly
  // after so that the call returns.
  [[nodiscard]] Status WithSession(const ContextPtr& ctx, const std::function<Status(Held&)>& call)
      EXCLUDES(io_mu_, queue_mu_);

  [[nodiscard]] Result<std::unique_ptr<RemoteFile>> Open(const ContextPtr& ctx, const std::string& path)
      EXCLUDES(queue_mu_);
  // Queues one read request.
  [[nodiscard]] Result<std::shared_ptr<Request>> BeginRead(const RemoteFile& file, std::int64_t offset,
                                                           std::uint32_t length) EXCLUDES(queue_mu_);
  // Waits for the answer to `request`; its bytes are in request->data.
  [[nodiscard]] Result<std::size_t> Await(const ContextPtr& ctx, const std::shared_ptr<Request>& request);

 private:
  friend class RemoteFile;
  Session() = default;

  std::shared_ptr<Request> MakeRequest(Request::Kind kind, std::string what);
  // Hands a request to the pump; fails at once when the connection has ended.
  [[nodiscard]] Status Post(std::shared_ptr<Request> request) EXCLUDES(queue_mu_);
  void CloseHandle(const std::string& handle) EXCLUDES(queue_mu_);

  // The pump thread and its steps (sftp_pump.cpp).
  void Pump() EXCLUDES(io_mu_, queue_mu_);
  // Sends what is queued and reads what has arrived, for a bounded while;
  // true when there may be more to read without waiting for the socket.
  [[nodiscard]] Result<bool> Exchange() REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  [[nodiscard]] Status SendQueued() REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  // Reads what the channel holds into the answer being read; false when it
  // holds nothing yet.
  [[nodiscard]] Result<bool> Receive() REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  [[nodiscard]] Status StartAnswer() REQUIRES(io_mu_);
  [[nodiscard]] Status StartData() REQUIRES(io_mu_);
  void FinishBody() REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  void Answer(Result<std::size_t> result) REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  [[nodiscard]] Result<std::size_t> ReadChannel(char* to, std::size_t want) REQUIRES(io_mu_);
  void FailAll(const Error& error) REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  // Collects every outstanding answer, for WithSession.
  [[nodiscard]] Status Drain(const ContextPtr& ctx) REQUIRES(io_mu_) EXCLUDES(queue_mu_);
  void WakePump();

  // The error for a failed libssh or SFTP call, read from the session.
  Error LastError(const std::string& what) REQUIRES(io_mu_);
  // The error of a connection that has ended, without asking libssh.
  Error EndedError() const;

  // Waits up to `timeout` for the socket to have data or for the context to end.
  void WaitReadable(const ContextPtr& ctx, Clock::duration timeout);
  void Watch();
  void WakeWatchdog();
  // While a call that may wait inside libssh runs, the end of its context
  // arms a kill timer: if the call is still running 80 ms later, the
  // connection is shut down.
  AfterDone Guard(const ContextPtr& ctx);
  void Disarm();

  // The answer being read, part by part, as the channel delivers it.
  struct Incoming {
    enum class Part { kHeader, kDataLength, kData, kBody, kSkip };
    Part part = Part::kHeader;
    char head[13] = {};  // length, type, id and a data answer's byte count
    std::size_t got = 0;  // bytes of the current part read so far
    std::uint8_t type = 0;
    std::uint32_t left = 0;  // bytes of the message after the current part
    std::shared_ptr<Request> request;
    std::string body;  // a status or handle answer; scratch for skipped bytes
  };

  int fd_ = -1;         // libssh's socket (libssh closes it)
  int watch_fd_ = -1;   // our duplicate, for poll and shutdown
  int wake_fd_ = -1;    // eventfd that wakes the watchdog
  int pump_fd_ = -1;    // eventfd that wakes the pump

  // One WithSession call at a time; its waiters give up with their context.
  CancellableMutex call_mu_;
  Mutex io_mu_ ACQUIRED_BEFORE(queue_mu_);
  ssh_session ssh_ GUARDED_BY(io_mu_) = nullptr;
  sftp_session sftp_ GUARDED_BY(io_mu_) = nullptr;
  std::deque<std::shared_ptr<Request>> in_flight_ GUARDED_BY(io_mu_);  // sent, oldest first
  Incoming incoming_ GUARDED_BY(io_mu_);

  Mutex queue_mu_;
  std::vector<std::shared_ptr<Request>> queued_ GUARDED_BY(queue_mu_);  // not sent yet

  std::atomic<std::uint32_t> next_id_;
  std::atomic<int> callers_waiting_{0};  // WithSession calls the pump makes way for
  std::atomic<bool> ended_{false};
  std::atomic<bool> timed_out_{false};
  AtomicTimePoint deadline_;
  AtomicTimePoint kill_at_;  // the end of time while no call is overdue
  std::atomic<bool> stop_{false};
  std::jthread watchdog_;
  std::jthread pump_;
};

// A connection-lost error (its kind is what `failed` recognises).
Error Lost(const std::string& detail);

}  // namespace tovali::remote::sftp
