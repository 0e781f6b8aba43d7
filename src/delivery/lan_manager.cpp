/*
 * Keeps at most one current session and replaces it on request. Start and Stop change the shared
 * state under the mutex but cancel, prepare and close outside it, so a slow preparation does not
 * block a newer request. A Start therefore has to check again, once its session is open, that
 * nothing has overtaken it.
 */
#include "delivery/lan_manager.h"

#include <limits>
#include <utility>

#include "base/scope_exit.h"

namespace tovali::delivery {

LanManager::LanManager(Pipeline pipeline, ListenFunction listen)
    : pipeline_(std::move(pipeline)), listen_(listen ? std::move(listen) : ListenFunction(ListenLan)) {}

LanManager::~LanManager() { Close(); }

Result<LanSessionInfo> LanManager::Start(const ContextPtr& ctx, std::uint64_t request,
                                         const Source& source) {
  std::shared_ptr<LanSession> previous;
  CancelFunc previous_cancel;
  std::uint64_t serial;
  ContextPtr session_ctx;
  CancelFunc session_cancel;
  {
    MutexLock lock(mu_);
    // An equal number is refused too, so a request number starts at most one session.
    if (closed_ || revision_ >= request) return Fail(errors::Canceled());
    revision_ = request;
    previous_cancel = std::exchange(cancel_, {});
    previous = std::move(session_);
    serial = ++serial_;
    std::tie(session_ctx, session_cancel) = Context::WithCancel(ctx);
    // Stored before the preparation begins, so that a Stop or a newer Start can interrupt it.
    cancel_ = session_cancel;
    // Counted under the lock that guards `closed_`, so Close cannot miss a Start that got past the
    // check.
    starts_.Add();
  }
  ScopeExit counted([this] { starts_.Done(); });
  previous_cancel();
  // Closed before the new preparation, because an HLS job of the old session may still hold the
  // gate that the new one would wait for.
  if (previous) previous->Close();

  auto presentation = pipeline_.Prepare(session_ctx, source);
  if (!presentation) {
    session_cancel();
    return Fail(presentation.error());
  }
  auto session = Open(session_ctx, session_cancel, std::move(*presentation));
  if (!session) {
    session_cancel();
    return Fail(session.error());
  }

  bool current;
  {
    MutexLock lock(mu_);
    current = !closed_ && serial_ == serial && !session_ctx->Done();
    if (current) session_ = *session;
  }
  if (!current) {
    (*session)->Close();
    return Fail(errors::Canceled());
  }
  (*session)->CloseWhenDone();
  return (*session)->Info();
}

Result<std::shared_ptr<LanSession>> LanManager::Open(const ContextPtr& ctx, CancelFunc cancel,
                                                     Presentation presentation) {
  // Runs on every return. After the exchange below, `presentation` is empty and the guard does
  // nothing.
  ScopeExit refused([&] {
    if (presentation.close) presentation.close();
  });
  if (!presentation.handler || !ValidEntryPath(presentation.entry_path)) {
    return Fail(kInvalidPresentationMessage);
  }
  if (ctx->Done()) return Fail(ctx->Err());
  auto address = listen_(ctx);
  if (!address) return Fail(address.error());
  // From here the session owns the presentation, opened or not.
  Presentation handed = std::exchange(presentation, {});
  return LanSession::Open(ctx, std::move(cancel), handed, *address);
}

void LanManager::Stop(std::uint64_t request) {
  std::shared_ptr<LanSession> session;
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    // An equal number passes, so Stop(5) ends what Start(5) began.
    if (request < revision_) return;
    revision_ = request;
    // Makes a Start that is still preparing fail its final check.
    ++serial_;
    cancel = std::exchange(cancel_, {});
    session = std::move(session_);
  }
  cancel();
  if (session) session->Close();
}

void LanManager::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  // No request number is higher than this one, so Stop cannot turn it down as too old.
  Stop(std::numeric_limits<std::uint64_t>::max());
  starts_.Wait();
}

}  // namespace tovali::delivery
