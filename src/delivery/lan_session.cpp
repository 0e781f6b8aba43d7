/*
 * Serves one presentation over HTTP under an address whose first path segment is a random token.
 * Open starts the server and builds that address. Serve then checks each request, takes one of a
 * limited number of places, and passes the request to the presentation's handler with the token
 * removed. The session's context ties it together: its end closes the session once CloseWhenDone
 * has started the watching thread, and it ends the requests still running. Close takes effect
 * once, whoever calls it first.
 */
#include "delivery/lan_session.h"

#include <openssl/crypto.h>

#include <chrono>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/scope_exit.h"

namespace tovali::delivery {
namespace {

// Requests in the presentation's handler at once.
constexpr std::size_t kRequestsAtOnce = 8;

// Equal or not in a time that does not tell where the first difference lies,
// so the token cannot be guessed one character at a time.
bool SameToken(std::string_view given, const std::string& token) {
  // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The first segment of a request's path: the token, on a receiver's requests.
std::string_view FirstSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// The lambda holds its own copy of the token, because the options are used after this call's
// argument may be gone.
http::ServerOptions Options(const std::string& token) {
  http::ServerOptions options{.header_timeout = std::chrono::seconds(5),
                              .idle_timeout = std::chrono::seconds(30),
                              .header_limit = 16384,
                              // Receivers only read; a body is refused from the header.
                              .body_limit = 0,
                              .authenticates =
                                  [token](const http::Request& r) {
                                    return SameToken(FirstSegment(r.path), token);
                                  }};
  options.headers.Set("Cache-Control", "private, no-store");
  options.headers.Set("Referrer-Policy", "no-referrer");
  options.headers.Set("X-Content-Type-Options", "nosniff");
  return options;
}

}  // namespace

// The entry path is appended to the address as it is, so a "?" or "#" would cut it short, and a
// leading "/" would double the slash after the token.
bool ValidEntryPath(const std::string& entry_path) {
  if (entry_path.empty() || entry_path.front() == '/') return false;
  if (entry_path.find_first_of("?#\\") != std::string::npos) return false;
  // Cleaning leaves a ".." only in front, and "." only alone.
  if (entry_path == "." || entry_path == ".." || entry_path.starts_with("../")) return false;
  // Refuses anything that cleaning would change, such as "a//b" or "a/../b", since Serve turns
  // down such paths as well.
  return paths::Clean(entry_path) == entry_path;
}

LanSession::LanSession(ContextPtr ctx, CancelFunc cancel, const Presentation& presentation)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      presentation_(presentation),
      token_(crypto::RandomHex(32)),
      gate_(kRequestsAtOnce) {}

Result<std::shared_ptr<LanSession>> LanSession::Open(ContextPtr ctx, CancelFunc cancel,
                                                     const Presentation& presentation,
                                                     const std::string& address) {
  std::shared_ptr<LanSession> session(new LanSession(std::move(ctx), std::move(cancel), presentation));
  // The server's callback gets a plain pointer: a shared one would make the session own itself
  // through its server and never be destroyed. The destructor closes the server before the members
  // go.
  LanSession* raw = session.get();
  auto server = http::Server::Listen(
      address, 0, [raw](http::ResponseWriter& w, const http::Request& r) { raw->Serve(w, r); },
      Options(session->token_));
  // Returning here destroys the session, whose destructor closes the presentation too. That is why
  // Close has to cope with having no server.
  if (!server) return Fail("Could not open the AirPlay stream on your local network");
  session->server_ = std::move(*server);
  // The port was left to the system, so the address is known only after Listen has succeeded.
  session->info_ = LanSessionInfo{
      .url = "http://" + session->server_->Address() + "/" + session->token_ + "/" +
             presentation.entry_path,
      .content_type = presentation.content_type,
      .mode = presentation.mode,
      .default_subtitle = presentation.default_subtitle,
      .duration = presentation.duration,
      .progressive = presentation.progressive,
  };
  return session;
}

LanSession::~LanSession() {
  // Cancelling first wakes the watching thread from its wait; without it the join could block
  // until the caller's context ended. The Close that follows matters when no thread was started.
  cancel_();
  if (watch_.joinable()) watch_.join();
  Close();
}

void LanSession::CloseWhenDone() {
  try {
    watch_ = std::jthread([this] {
      ctx_->Wait();
      Close();
    });
  } catch (const std::system_error&) {
    // Out of threads: the session still ends with the next Start, Stop or Close.
  }
}

void LanSession::Close() {
  // A second caller waits here until the first has finished, so whenever Close returns, the
  // presentation has been closed. The server goes first because its requests call the
  // presentation's handler.
  std::call_once(closed_, [this] {
    cancel_();
    if (server_) (void)server_->Close();
    if (presentation_.close) presentation_.close();
  });
}

void LanSession::Serve(http::ResponseWriter& w, const http::Request& r) {
  std::string_view path = r.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  // For "/TOKEN/a/b.ts" this is "/a/b.ts". A path without a second slash leaves it empty and is
  // turned down below.
  const std::string rest =
      slash == std::string_view::npos ? std::string() : "/" + std::string(path.substr(slash + 1));
  const bool found = !ctx_->Done() && slash != std::string_view::npos &&
                     SameToken(path.substr(0, slash), token_) && paths::Clean(rest) == rest &&
                     rest.find('\\') == std::string::npos;
  // A wrong token, an unclean path and an ended session all get the same answer, so the response
  // does not tell which it was.
  if (!found) {
    http::WriteNotFound(w);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Headers().Set("Allow", "GET, HEAD");
    w.WriteHeader(405);
    return;
  }
  // Does not wait: with eight requests in the handler, the ninth is told to retry after a second.
  if (!gate_.TryAcquire()) {
    w.Headers().Set("Retry-After", "1");
    w.WriteHeader(503);
    return;
  }
  SlotQueue::Guard place(&gate_);

  // The request ends with the session as well as with its connection.
  auto [request_ctx, end_request] = Context::WithCancel(ctx_);
  ScopeExit end([end = end_request] { end(); });
  // `request_ctx` descends from the session's context only, so the end of the connection has to be
  // passed on by this callback.
  AfterDone connection_ends = r.ctx->WhenDone([end = end_request] { end(); });
  // The handler works on a copy in which neither path nor target contains the token, and the query
  // is gone.
  http::Request inner = r;
  inner.path = rest;
  inner.target = rest;
  inner.query.clear();
  inner.ctx = request_ctx;
  presentation_.handler(w, inner);
}

}  // namespace tovali::delivery
