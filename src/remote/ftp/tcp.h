// A TCP connection with deadlines and a shutdown that any thread may call,
// for the protocol clients written in this project (FTP).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_time.h"
#include "base/context.h"

namespace tovali::remote {

class TcpConn {
 public:
  // Resolves and connects under the context, giving up after `timeout`.
  [[nodiscard]] static Result<std::unique_ptr<TcpConn>> Dial(const ContextPtr& ctx, const std::string& host,
                                               int port, Clock::duration timeout);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads and writes after the deadline fail with "i/o timeout".
  void SetDeadline(Clock::time_point deadline) { deadline_.Store(deadline); }
  // Reads what is there (at least one byte); the eof error when the peer closed.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buffer);
  [[nodiscard]] Status WriteAll(std::string_view data);
  // Ends every read and write in progress or to come; safe from any thread.
  void Shutdown();
  bool Shut() const { return shut_.load(); }
  // The numeric address of the peer ("127.0.0.1", "::1").
  std::string PeerAddress() const;

 private:
  explicit TcpConn(int fd) : fd_(fd) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  [[nodiscard]] Status Wait(short events);

  int fd_;
  AtomicTimePoint deadline_;
  std::atomic<bool> shut_{false};
};

}  // namespace tovali::remote
