// The HTTP(S) client shared by the HTTP video and File Browser sources.
//
// Requests are sent through a Pool of reusable connections; a Client follows
// redirects itself and asks its RedirectPolicy about each one, so the source
// decides which hops and which credentials are allowed. Bodies are read by
// the caller, piece by piece (Response::Read); nothing is buffered beyond one
// piece. Every wait is bound to the request's Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_header.h"

namespace tovali::remote::http {

using namespace std::chrono_literals;

struct ClientOptions {
  // Trust anchors (a PEM file) used instead of the system's trust store.
  // Only tests set it; users never can.
  std::string ca_file;
  // How long the response headers may take after a request was sent.
  Clock::duration header_timeout = 20s;
  // How long a body read may wait without receiving anything.
  Clock::duration stall_timeout = 20s;
  int max_idle = 16;          // idle connections kept in all
  int max_idle_per_host = 8;  // idle connections kept per host
  int max_per_host = 9;       // connections in use per host at once
};

// A user name and password that libcurl answers the server's Basic or
// Digest challenge with. Digest needs the challenge's nonce, so a request
// with a login is first sent without one and again after a 401, unless the
// server is known to ask for Basic alone.
struct Login {
  std::string user;
  std::string password;
  bool basic_only = false;  // sent as Basic with the first request
};

struct Request {
  std::string method = "GET";
  std::string url;
  tovali::http::Header headers;
  std::string body;
  std::optional<Login> login;

  std::optional<std::string> Header(std::string_view name) const;
  void SetHeader(std::string_view name, std::string value);
  void RemoveHeader(std::string_view name);
};

// One answer whose body is still on the wire; destroying it ends the transfer.
class Response {
 public:
  virtual ~Response() = default;
  virtual int StatusCode() const = 0;
  // The URL that answered (after redirects).
  virtual const std::string& Url() const = 0;
  // The first header of that name (any case), if present.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // The Content-Length, when the server gave a valid one.
  virtual std::optional<std::int64_t> ContentLength() const = 0;
  // Up to buffer.size() bytes; at the end of the body the eof error, never 0
  // with success. A body that ends before its Content-Length fails with the
  // unexpected eof kind; no data within the stall timeout fails too.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Shared connections and TLS sessions, with the connection limits.
class Pool {
 public:
  explicit Pool(ClientOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const ClientOptions& Options() const;
  // Closes the connections nobody uses; transfers still running keep theirs
  // until they end.
  void CloseIdleConnections();

  struct State;
  State& SharedState() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Asked before each redirect with the request about to be sent (which it may
// change) and the requests made so far, oldest first. An error stops there.
using RedirectPolicy = std::function<Status(Request& next, const std::vector<Request>& via)>;

class Transfer;
// Sends one request, without following redirects, on a connection of the
// pool. A source that must see every request of its client (to attach a
// session and refuse other servers) puts its guard here; it ends by calling
// Transfer::Send itself.
using Transport = std::function<Result<std::unique_ptr<Transfer>>(
    const ContextPtr& ctx, const std::shared_ptr<Pool>& pool, const Request& request)>;

class Client {
 public:
  // Without a transport, requests go straight to the pool.
  Client(std::shared_ptr<Pool> pool, RedirectPolicy policy, Transport transport = nullptr);

  // Sends the request and follows redirects until a final answer's headers
  // have arrived. Fails with the context's error once it has ended, with the
  // policy's error for a refused redirect, and otherwise with the transport's.
  [[nodiscard]] Result<std::unique_ptr<Response>> Do(const ContextPtr& ctx, Request request);

  const std::shared_ptr<Pool>& SharedPool() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  RedirectPolicy policy_;
  Transport transport_;
};

// The standard reason phrase of a status code ("Partial Content"), or empty.
std::string StatusText(int code);

// "Basic " and the base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace tovali::remote::http
