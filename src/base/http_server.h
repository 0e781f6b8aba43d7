// A small HTTP/1.1 server: one task per connection, up to a cap, requests
// parsed with Boost.Beast, every wait bound to the server's scope. A
// connection costs one descriptor, its socket; the server itself four (the
// listener, its scope's eventfd, the hang-up watch's epoll and eventfd). A
// request's scope ends when the client closes its connection, when the
// response is finished or when the server closes, so handlers can stop work
// nobody will read. Method and body size are judged from the header, before
// any body is read, so a client cannot hold a connection by announcing a
// body it never sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_header.h"

namespace tovali::http {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, without the "?"
  Header header;
  int version = 11;    // 10 or 11
  ContextPtr ctx;      // ends when the client goes away or the server closes

  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields sent with the status line; changes after write_header are ignored.
  virtual Header& Headers() = 0;
  // Sets the status; only the first call counts. Writing without it sends 200.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes; fails when the connection is gone.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

struct ServerOptions {
  // To receive a whole request, header and body, from its start: the accept
  // for a connection's first request, its first byte for a later one. Also
  // the time a client has to take an error page.
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds idle_timeout{30000};  // between requests on one connection
  // A larger request header is answered 431 and its connection closed.
  std::size_t header_limit = 64 * 1024;
  // A request announcing a larger body is answered 413 and its connection
  // closed without reading the body; 0 refuses every body.
  std::uint64_t body_limit = 1024 * 1024;
  // The methods the handler serves; any other is answered 405 and its
  // connection closed without reading its body. Empty lets every method through.
  std::vector<std::string> methods = {};
  // Whether a request carries the right to be served (the server's token,
  // say), judged from its header before the handler sees it; the first one
  // that does authenticates its connection. Empty: every request the server
  // does not refuse does.
  std::function<bool(const Request&)> authenticates = {};
  // Time from the accept for a connection to send a request that
  // authenticates; until it has, every read and write on it ends then.
  std::chrono::milliseconds authenticate_timeout{3000};
  // Connections kept at once of each kind (see Connections); 0 takes the
  // share of the process's descriptor limit at Listen.
  std::size_t max_connections = 0;  // authenticated ones
  std::size_t max_unauthenticated = 0;
  // Fields every answer starts with, the server's own refusals included;
  // the handler may still change them.
  Header headers = {};
};

class Server {
 public:
  // Listens on the IPv4 address and port (0 lets the system choose) and
  // serves in a background task.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const std::string& host, std::uint16_t port,
                                                Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as bound.
  std::string Address() const;
  std::uint16_t Port() const;
  // Closes the listener and every connection at once and waits for their tasks.
  [[nodiscard]] Status Close();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Answers with a plain-text body, as an error page.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// Answers 404 with the one not-found page all of our servers send, for a
// path they do not serve or a name they do not know.
void WriteNotFound(ResponseWriter& w);

}  // namespace tovali::http
