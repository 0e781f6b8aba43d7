// The AirPlay presentation on the local network: one session at a time, each
// request superseding the one before. Requests carry increasing numbers, so a
// late answer to an old request never replaces a newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "delivery/lan_listen.h"
#include "delivery/lan_session.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

class LanManager {
 public:
  // Chooses the IPv4 address a session listens on (the system picks the port).
  using ListenFunction = std::function<Result<std::string>(const ContextPtr&)>;

  // An empty `listen` uses ListenLan.
  explicit LanManager(Pipeline pipeline, ListenFunction listen = {});
  ~LanManager();
  LanManager(const LanManager&) = delete;
  LanManager& operator=(const LanManager&) = delete;

  // Prepares the source and serves it, replacing the current session. The
  // session lasts until the next Start or Stop, Close, or the end of `ctx`.
  // A request not newer than the newest one seen, or superseded while it
  // prepares, fails with the cancellation error.
  [[nodiscard]] Result<LanSessionInfo> Start(const ContextPtr& ctx, std::uint64_t request,
                                             const Source& source) EXCLUDES(mu_);
  // Ends the session unless `request` is older than the newest one seen.
  void Stop(std::uint64_t request) EXCLUDES(mu_);
  // Ends the session for good and waits for every Start in progress.
  void Close() EXCLUDES(mu_);

 private:
  // The presentation, checked; its close runs when it is refused.
  [[nodiscard]] Result<std::shared_ptr<LanSession>> Open(const ContextPtr& ctx, CancelFunc cancel,
                                                         Presentation presentation);

  const Pipeline pipeline_;
  const ListenFunction listen_;

  Mutex mu_;
  // Bumped by every Start that proceeds and every Stop that counts, so a
  // Start can tell whether it is still the newest when it finishes.
  std::uint64_t serial_ GUARDED_BY(mu_) = 0;
  std::uint64_t revision_ GUARDED_BY(mu_) = 0;  // the highest request number seen
  bool closed_ GUARDED_BY(mu_) = false;
  CancelFunc cancel_ GUARDED_BY(mu_);  // of the session serving or preparing
  std::shared_ptr<LanSession> session_ GUARDED_BY(mu_);
  WaitGroup starts_;  // Start calls in progress
};

}  // namespace tovali::delivery
