// One presentation served on the local network under a random path prefix,
// for as long as its scope lasts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/tasks.h"
#include "delivery/strategy.h"

namespace tovali::delivery {

// What the receiver is handed.
struct LanSessionInfo {
  std::string url;
  std::string content_type;
  std::string mode;
  int default_subtitle = -1;
  double duration = 0;
  bool progressive = false;
};

// The sentence for a presentation whose entry could lead out of its root.
inline constexpr const char* kInvalidPresentationMessage = "Invalid external playback presentation";

// True for an entry path the session can publish: relative, already clean and
// free of characters that would end or escape the path part of a URL.
bool ValidEntryPath(const std::string& entry_path);

class LanSession {
 public:
  // Serves `presentation` on `address` at a port the system chooses. Every
  // request's scope is derived from `ctx`, and `cancel` ends it. The session
  // takes the presentation over: it is closed with the session, or at once
  // when the session cannot be opened.
  [[nodiscard]] static Result<std::shared_ptr<LanSession>> Open(ContextPtr ctx, CancelFunc cancel,
                                                                const Presentation& presentation,
                                                                const std::string& address);
  ~LanSession();
  LanSession(const LanSession&) = delete;
  LanSession& operator=(const LanSession&) = delete;

  const LanSessionInfo& Info() const { return info_; }

  // From now on the session closes itself when its scope ends, whoever ends it.
  void CloseWhenDone();
  // Stops serving at once (listener and connections) and releases the
  // presentation. Only the first call acts; a concurrent one waits for it.
  void Close();

 private:
  LanSession(ContextPtr ctx, CancelFunc cancel, const Presentation& presentation);
  void Serve(http::ResponseWriter& w, const http::Request& r);

  const ContextPtr ctx_;
  const CancelFunc cancel_;
  const Presentation presentation_;
  const std::string token_;
  // Requests inside the presentation's handler at once; more are turned away.
  SlotQueue gate_;
  // Set once in Open, before anyone else sees the session.
  std::unique_ptr<http::Server> server_;
  LanSessionInfo info_;
  std::once_flag closed_;
  std::jthread watch_;
};

}  // namespace tovali::delivery
