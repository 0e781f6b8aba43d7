// Context: a cancellable scope shared by every task of one operation.
//
// A context ends when its cancel function is called, when its deadline
// passes or when its parent ends; it never restarts. Blocking code binds
// itself to a context either by waiting on it (wait_for, the stop token, the
// pollable fd) or by registering a WhenDone callback that interrupts the
// I/O (shutting a socket down, killing a child process, waking a condition
// variable).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace tovali {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters its callback when destroyed; when the callback is running on
// another thread at that moment, destruction waits for it to return.
using AfterDone = std::unique_ptr<std::stop_callback<std::function<void()>>>;

// Ends the context it came from with the "context canceled" error. Calling it
// again, or on a context that already ended, does nothing. An empty one does
// nothing either.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  void operator()() const;
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  ContextPtr ctx_;
};

class Context {
 public:
  struct Private;  // construction goes through the factories below
  explicit Context(Private);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The root: never ends, has no deadline.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                                        Clock::duration timeout);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                         Clock::time_point deadline);

  bool Done() const { return source_.stop_requested(); }
  // Why the context ended: canceled or deadline exceeded. Only meaningful
  // once done() is true; before that it reports canceled.
  Error Err() const;
  // Fails with err() once the context has ended.
  [[nodiscard]] Status Check() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Keep the handle for as long as the callback may run.
  AfterDone WhenDone(std::function<void()> fn) const;

  std::stop_token StopToken() const { return source_.get_token(); }

  // An eventfd that becomes readable when the context ends, for poll().
  // Owned by the context; valid for its lifetime.
  int Fd() const;

  // Internal: ends the context with the given reason.
  void End(ErrorKind reason);

 private:
  struct TimerEntry;
  friend class DeadlineTimer;

  std::stop_source source_;
  std::atomic<ErrorKind> reason_{ErrorKind::kOther};
  std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;  // kept alive so its end still reaches this context
  AfterDone parent_link_;
  std::shared_ptr<TimerEntry> timer_;
  mutable Mutex fd_mu_;
  mutable int event_fd_ GUARDED_BY(fd_mu_) = -1;
  mutable AfterDone fd_signal_ GUARDED_BY(fd_mu_);
};

// Sleeps for `duration` unless the context ends first, which fails with its error.
[[nodiscard]] Status SleepFor(const ContextPtr& ctx, Clock::duration duration);

}  // namespace tovali
