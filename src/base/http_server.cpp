#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/descriptors.h"
#include "base/http_connections.h"
#include "base/http_hangups.h"
#include "base/http_date.h"
#include "base/mutex.h"
#include "base/text.h"

namespace tovali::http {
namespace beast = boost::beast;

namespace {

// Percent-decoding of a path or, with `plus_is_space`, of a query value.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  if (!plus_is_space) return strings::PercentDecodeLenient(text);
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return strings::PercentDecodeLenient(spaced);
}

enum class Ready { kReady, kTimeout, kEnded };

// Waits until `fd` is ready for `events`, `ctx` ends or the deadline passes.
// `wake` is a descriptor that becomes readable when `ctx` ends: the server's
// scope's, shared by every connection, so a wait costs no descriptor of its
// own. A request's scope is a child of it that shuts the socket down when it
// ends, which wakes the wait through `fd`.
Ready WaitFd(int fd, short events, const Context& ctx, int wake,
              std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (ctx.Done()) return Ready::kEnded;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kEnded;
    if (fds[1].revents != 0) return Ready::kEnded;
    if (fds[0].revents != 0) return Ready::kReady;
  }
}

Status SendAll(int fd, std::string_view data, const Context& ctx, int wake,
                std::optional<Clock::time_point> deadline, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (WaitFd(fd, POLLOUT, ctx, wake, deadline)) {
        case Ready::kReady: continue;
        case Ready::kTimeout: return Fail(Error("write: timed out", ErrorKind::kDeadlineExceeded));
        case Ready::kEnded: return Fail(ctx.Err());
      }
    }
    return Fail(errors::FromErrno(errno, "write"));
  }
  return {};
}

// The earlier of two deadlines, either of them absent.
std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes one response. A client may take as long as it likes to read media
// (a paused player stops reading), but an error page must be taken within
// `error_bound`: otherwise a client without the right to any media could
// pipeline requests, never read the answers and keep the connection serving
// for ever, out of reach of the connection cap. On a connection that has
// not authenticated, every write ends at `limit`.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(int fd, ContextPtr ctx, int wake, bool head, bool close_requested,
                   Clock::duration error_bound, std::optional<Clock::time_point> limit,
                   Header preset)
      : fd_(fd), ctx_(std::move(ctx)), wake_(wake), head_(head), close_(close_requested),
        error_bound_(error_bound), deadline_(limit), header_(std::move(preset)) {}

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  Status Write(std::string_view data) override {
    if (broken_) return Fail("write: connection closed");
    if (status_ == 0) status_ = 200;
    if (head_ || !StatusHasBody(status_)) {
      if (!sent_) return Flush({});
      return {};
    }
    if (length_ && written_ + data.size() > *length_) {
      data = data.substr(0, static_cast<std::size_t>(*length_ - written_));
    }
    Status sent = sent_ ? SendAll(fd_, data, *ctx_, wake_, deadline_) : Flush(data);
    if (!sent) {
      broken_ = true;
      return sent;
    }
    written_ += data.size();
    return {};
  }

  // Sends what is still pending; true when the connection can carry another request.
  bool Finish() {
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      if (!header_.Has("Content-Length") && StatusHasBody(status_) && written_ == 0) {
        header_.Set("Content-Length", "0");
      }
      if (!Flush({})) broken_ = true;
    }
    if (!head_ && StatusHasBody(status_) && (!length_ || written_ < *length_)) close_ = true;
    return !broken_ && !close_;
  }
  // The answer could not be sent whole.
  bool Broken() const { return broken_; }

 private:
  Status Flush(std::string_view body) {
    sent_ = true;
    if (status_ >= 400) deadline_ = Earlier(deadline_, Clock::now() + error_bound_);
    if (auto value = header_.Get("Content-Length"); !value.empty()) {
      if (auto parsed = strings::ParseDigits(value)) length_ = *parsed;
    }
    // Without a length the body ends with the connection.
    if (!length_ && !head_ && StatusHasBody(status_)) close_ = true;
    if (close_) header_.Set("Connection", "close");
    if (!header_.Has("Date")) header_.Set("Date", HttpDate(std::time(nullptr)));
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    head += std::string_view(beast::http::obsolete_reason(beast::http::int_to_status(status_)));
    head += "\r\n";
    for (const auto& [name, value] : header_.Fields()) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (body.size() < 64 * 1024) {
      head.append(body);
      return SendAll(fd_, head, *ctx_, wake_, deadline_);
    }
    if (auto sent = SendAll(fd_, head, *ctx_, wake_, deadline_, MSG_MORE); !sent) return sent;
    return SendAll(fd_, body, *ctx_, wake_, deadline_);
  }

  const int fd_;
  const ContextPtr ctx_;
  const int wake_;
  const bool head_;
  bool close_;
  const Clock::duration error_bound_;
  std::optional<Clock::time_point> deadline_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool broken_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = PercentDecode(pair.substr(0, eq), true);
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  (void)w.Write(text);
}

void WriteNotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

// ---- the server

namespace {

using Parser = beast::http::request_parser<beast::http::string_body>;

enum class Read { kDone, kTooLarge, kFailed };

// Feeds `buffer`, then the socket, to `parser` until it has the header (or,
// with `whole`, the whole message). kFailed when the message is malformed,
// its body too large, the client goes, the server closes or the deadline
// passes. With `unauthenticated`, what is taken off the socket is bracketed
// by its StartReading, from the take until the next wait or the caller's
// BeginRequest.
Read ReadMessage(int fd, const Context& ctx, int wake, std::string& buffer, Parser& parser,
                 Clock::time_point deadline, bool whole,
                 Connections::Connection* unauthenticated) {
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done()) return Read::kDone;
    if (!buffer.empty()) {
      beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == beast::http::error::header_limit) return Read::kTooLarge;
      if (ec && ec != beast::http::error::need_more) return Read::kFailed;
      if (used > 0) continue;
    }
    if (unauthenticated) unauthenticated->StopReading();
    if (WaitFd(fd, POLLIN, ctx, wake, deadline) != Ready::kReady) return Read::kFailed;
    if (unauthenticated && !unauthenticated->StartReading()) return Read::kFailed;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Read::kFailed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The status that refuses a request by its header alone, before any of its
// body is read; 0 lets it through.
int Refusal(const Parser& parser, const ServerOptions& options) {
  const auto& message = parser.get();
  std::string_view method(message.method_string().data(), message.method_string().size());
  if (!options.methods.empty() &&
      std::find(options.methods.begin(), options.methods.end(), method) == options.methods.end()) {
    return 405;
  }
  if (message.count(beast::http::field::transfer_encoding) > 0) {
    // Without chunked last, the body's end cannot be found.
    if (!parser.chunked()) return 400;
    return options.body_limit == 0 ? 413 : 0;
  }
  auto length = parser.content_length();
  return length && *length > options.body_limit ? 413 : 0;
}

// The request as the handler sees it, from the header alone.
Request RequestOf(const Parser& parser) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  auto question = request.target.find('?');
  request.path = PercentDecode(std::string_view(request.target).substr(0, question), false);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    request.header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// What the client may still send after a refusal is read and dropped, up to
// these bounds, before the socket is closed.
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);

}  // namespace

struct Server::State {
  std::string host;
  std::uint16_t port = 0;
  int listener = -1;
  Handler handler;
  ServerOptions options;
  ContextPtr ctx;
  CancelFunc cancel;
  int wake = -1;            // ctx's descriptor, shared by every wait
  ReusableThreads threads;  // before connections: their tasks run on it
  std::unique_ptr<Hangups> hangups;  // before connections: their requests are watched by it
  std::unique_ptr<Connections> connections;
  std::jthread acceptor;

  void AcceptLoop();
  void ServeConnection(Connections::Connection& connection);
  // Answers a request the handler never sees, then closes the connection.
  void Refuse(int fd, int status, bool head, Clock::time_point deadline);
};

void Server::State::AcceptLoop() {
  for (;;) {
    if (WaitFd(listener, POLLIN, *ctx, wake, std::nullopt) != Ready::kReady) return;
    if (!connections->WaitForRoom(*ctx)) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait a little instead of spinning.
        if (ctx->WaitFor(std::chrono::milliseconds(50))) return;
        continue;
      }
      return;
    }
    // Responses are written whole; waiting to coalesce small segments only adds latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections->Add(fd);
  }
}

void Server::State::Refuse(int fd, int status, bool head, Clock::time_point deadline) {
  ConnectionWriter writer(fd, ctx, wake, head, true, options.header_timeout, deadline,
                          options.headers);
  if (status == 405) writer.Headers().Set("Allow", Joined(options.methods, ", "));
  if (status == 503) writer.Headers().Set("Retry-After", "1");
  writer.WriteHeader(status);
  writer.Finish();
  if (!writer.Broken()) {
    // The answer is out. What the client sent beyond what was read (the
    // rest of an oversized header, a body) is read and dropped before the
    // close: closed with unread bytes, a socket sends a reset, and a client
    // still sending then loses the answer.
    ::shutdown(fd, SHUT_WR);
    const auto until = std::min(deadline, Clock::now() + kDrainTime);
    std::size_t drained = 0;
    char chunk[16384];
    while (drained < kDrainLimit && WaitFd(fd, POLLIN, *ctx, wake, until) == Ready::kReady) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      drained += static_cast<std::size_t>(n);
    }
  }
}

void Server::State::ServeConnection(Connections::Connection& connection) {
  const int fd = connection.Fd();
  // Until it sends a request that authenticates, a connection has until
  // this to live, however busy it keeps the server.
  const auto authenticate_by = connection.Accepted() + options.authenticate_timeout;
  bool authenticated = false;
  auto bounded = [&](Clock::time_point t) { return authenticated ? t : std::min(t, authenticate_by); };
  std::string buffer;
  for (bool first = true;; first = false) {
    // A request, header and body, must arrive within header_timeout of its
    // start (the accept, for a connection's first one); trickling bytes does
    // not buy more time.
    if (!first && buffer.empty() &&
        WaitFd(fd, POLLIN, *ctx, wake, bounded(Clock::now() + options.idle_timeout)) != Ready::kReady) {
      return;
    }
    const auto deadline = bounded(Clock::now() + options.header_timeout);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The body's size is judged once the header is in, by Refusal().
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    auto refuse = [&](int status, bool head) {
      connection.Refused();
      Refuse(fd, status, head, deadline);
    };
    switch (ReadMessage(fd, *ctx, wake, buffer, parser, deadline, false,
                        authenticated ? nullptr : &connection)) {
      case Read::kDone: break;
      case Read::kTooLarge: return refuse(431, false);
      case Read::kFailed: return;
    }
    const bool head = parser.get().method() == beast::http::verb::head;
    if (int status = Refusal(parser, options); status != 0) return refuse(status, head);
    Request request = RequestOf(parser);
    const bool authenticates = !options.authenticates || options.authenticates(request);
    switch (connection.BeginRequest(authenticates)) {
      case Connections::Connection::Begin::kServe: break;
      case Connections::Connection::Begin::kFull: return refuse(503, head);
      case Connections::Connection::Begin::kClosed: return;
    }
    authenticated = authenticated || authenticates;
    parser.body_limit(options.body_limit);  // a chunked body counts as it comes
    parser.eager(true);
    if (ReadMessage(fd, *ctx, wake, buffer, parser, deadline, true, nullptr) != Read::kDone) return;
    const bool close_requested = !parser.get().keep_alive();

    auto [request_ctx, end_request] = Context::WithCancel(ctx);
    // Ends the request's scope however the handler leaves, so work started
    // for it stops too.
    struct EndScope {
      CancelFunc end;
      ~EndScope() { end(); }
    } end_scope{end_request};
    request.ctx = request_ctx;
    auto hangup = hangups->Add(fd, end_request);
    if (!hangup) return;
    // A write waiting on a client that does not read wakes when the
    // request's scope ends; the connection is not kept after that anyway.
    AfterDone shut_down = request_ctx->WhenDone([fd] { ::shutdown(fd, SHUT_RDWR); });
    ConnectionWriter writer(fd, request_ctx, wake, head, close_requested, options.header_timeout,
                            authenticated ? std::nullopt : std::optional(authenticate_by),
                            options.headers);
    handler(writer, request);
    bool reusable = writer.Finish() && !request_ctx->Done();
    shut_down.reset();
    hangup->Reset();
    end_request();
    if (!reusable) return;
    connection.EndRequest();
  }
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, std::uint16_t port,
                                               Handler handler, ServerOptions options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return Fail("listen tcp " + host + ": invalid address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errors::FromErrno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A long backlog costs no descriptors and keeps a real client's connection
  // from being dropped (and retried a second later) behind a burst.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(errors::FromErrno(code, "listen", host));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  auto state = std::make_unique<State>();
  state->host = host;
  state->port = ntohs(address.sin_port);
  state->listener = fd;
  state->handler = std::move(handler);
  state->options = std::move(options);
  std::tie(state->ctx, state->cancel) = Context::WithCancel(Context::Background());
  state->wake = state->ctx->Fd();
  auto hangups = Hangups::Start();
  if (!hangups) {
    ::close(fd);
    return Fail(hangups.error());
  }
  state->hangups = std::move(*hangups);
  ConnectionCaps caps = CapsForDescriptorLimit(DescriptorLimit());
  if (state->options.max_connections > 0) caps.authenticated = state->options.max_connections;
  if (state->options.max_unauthenticated > 0) caps.unauthenticated = state->options.max_unauthenticated;
  State* raw = state.get();
  state->connections = std::make_unique<Connections>(
      caps, [raw](Connections::Connection& connection) { raw->ServeConnection(connection); },
      state->threads);
  try {
    state->acceptor = std::jthread([raw] { raw->AcceptLoop(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return Fail(errors::FromErrno(e.code().value(), "listen", host));
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { (void)Close(); }

std::string Server::Address() const { return state_->host + ":" + std::to_string(state_->port); }

std::uint16_t Server::Port() const { return state_->port; }

Status Server::Close() {
  state_->cancel();
  if (state_->acceptor.joinable()) state_->acceptor.join();
  if (state_->listener >= 0) {
    ::close(state_->listener);
    state_->listener = -1;
  }
  state_->connections->Close();
  return {};
}

}  // namespace tovali::http
