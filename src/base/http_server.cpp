#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http_date.h"

namespace tovali::http {
namespace beast = boost::beast;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

enum class Ready { ready, timeout, ended };

// Waits until `fd` is ready for `events`, the context ends or the deadline passes.
Ready wait_fd(int fd, short events, const ContextPtr& ctx,
              std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{fd, events, 0}, {ctx->fd(), POLLIN, 0}};
  for (;;) {
    if (ctx->done()) return Ready::ended;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::timeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::ended;
    if (fds[1].revents != 0) return Ready::ended;
    if (fds[0].revents != 0) return Ready::ready;
  }
}

Status send_all(int fd, std::string_view data, const ContextPtr& ctx, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_fd(fd, POLLOUT, ctx, std::nullopt) != Ready::ready) return fail(ctx->err());
      continue;
    }
    return fail(errors::from_errno(errno, "write"));
  }
  return {};
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(int fd, ContextPtr ctx, bool head, bool close_requested)
      : fd_(fd), ctx_(std::move(ctx)), head_(head), close_(close_requested) {}

  Header& header() override { return header_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }

  Status write(std::string_view data) override {
    if (broken_) return fail("write: connection closed");
    if (status_ == 0) status_ = 200;
    if (head_ || !status_has_body(status_)) {
      if (!sent_) return flush({});
      return {};
    }
    if (length_ && written_ + data.size() > *length_) {
      data = data.substr(0, static_cast<std::size_t>(*length_ - written_));
    }
    Status sent = sent_ ? send_all(fd_, data, ctx_) : flush(data);
    if (!sent) {
      broken_ = true;
      return sent;
    }
    written_ += data.size();
    return {};
  }

  // Sends what is still pending; true when the connection can carry another request.
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      if (!header_.has("Content-Length") && status_has_body(status_) && written_ == 0) {
        header_.set("Content-Length", "0");
      }
      if (!flush({})) broken_ = true;
    }
    if (!head_ && status_has_body(status_) && (!length_ || written_ < *length_)) close_ = true;
    return !broken_ && !close_;
  }

 private:
  Status flush(std::string_view body) {
    sent_ = true;
    if (auto value = header_.get("Content-Length"); !value.empty()) {
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec == std::errc() && end == value.data() + value.size()) length_ = parsed;
    }
    // Without a length the body ends with the connection.
    if (!length_ && !head_ && status_has_body(status_)) close_ = true;
    if (close_) header_.set("Connection", "close");
    if (!header_.has("Date")) header_.set("Date", http_date(std::time(nullptr)));
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
    head += std::string_view(beast::http::obsolete_reason(beast::http::int_to_status(status_)));
    head += "\r\n";
    for (const auto& [name, value] : header_.fields()) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (body.size() < 64 * 1024) {
      head.append(body);
      return send_all(fd_, head, ctx_);
    }
    if (auto sent = send_all(fd_, head, ctx_, MSG_MORE); !sent) return sent;
    return send_all(fd_, body, ctx_);
  }

  const int fd_;
  const ContextPtr ctx_;
  const bool head_;
  bool close_;
  Header header_;
  int status_ = 0;
  bool sent_ = false;
  bool broken_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::string Header::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (same_name(field, name)) return value;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (same_name(field.first, name)) return true;
  }
  return false;
}

void Header::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return same_name(field.first, name); });
}

std::string Request::query_value(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return {};
}

void error(ResponseWriter& w, std::string_view text, int status) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.write_header(status);
  (void)w.write(text);
}

// Watches one connection for the client hanging up and then ends the
// request in progress, even while its handler waits for something other than
// the socket. One thread serves the whole connection, so a request costs no
// thread of its own.
class HangupWatch {
 public:
  explicit HangupWatch(int fd) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0) thread_ = std::jthread([this, fd] { run(fd); });
  }
  ~HangupWatch() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Sets what a hang-up ends from now on (nothing when empty); if the client
  // has already gone, ends it at once.
  void watch(CancelFunc end) {
    {
      std::lock_guard lock(mu_);
      if (!hung_up_) {
        current_ = std::move(end);
        return;
      }
    }
    if (end) end();
  }

 private:
  void run(int fd) {
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
    }
    CancelFunc end;
    {
      std::lock_guard lock(mu_);
      hung_up_ = true;
      end = std::move(current_);
    }
    if (end) end();
  }

  int wake_;
  std::mutex mu_;
  CancelFunc current_;   // guarded by mu_
  bool hung_up_ = false;  // guarded by mu_
  std::jthread thread_;
};

// ---- the server

struct Server::State {
  std::string host;
  std::uint16_t port = 0;
  int listener = -1;
  Handler handler;
  ServerOptions options;
  ContextPtr ctx;
  CancelFunc cancel;
  std::jthread acceptor;

  struct Connection {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex mu;
  std::list<std::unique_ptr<Connection>> connections;  // guarded by mu
  bool closed = false;                                 // guarded by mu

  void accept_loop();
  void serve_connection(int fd);
  // Reads one request into `parser`; false when the connection should close.
  bool read_request(int fd, const ContextPtr& ctx, std::string& buffer,
                    beast::http::request_parser<beast::http::string_body>& parser, bool first);
};

void Server::State::accept_loop() {
  for (;;) {
    if (wait_fd(listener, POLLIN, ctx, std::nullopt) != Ready::ready) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: wait a little instead of spinning.
        if (ctx->wait_for(std::chrono::milliseconds(50))) return;
        continue;
      }
      return;
    }
    // Responses are written whole; waiting to coalesce small segments only adds latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::list<std::unique_ptr<Connection>> finished;
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if ((*it)->finished.load()) finished.splice(finished.end(), connections, it);
      it = next;
    }
    if (closed) {
      ::close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>();
    Connection* raw = connection.get();
    connections.push_back(std::move(connection));
    raw->thread = std::jthread([this, fd, raw] {
      serve_connection(fd);
      ::close(fd);
      raw->finished.store(true);
    });
    // `finished` threads are joined here, outside the lock, as the list goes.
  }
}

bool Server::State::read_request(int fd, const ContextPtr& conn_ctx, std::string& buffer,
                                 beast::http::request_parser<beast::http::string_body>& parser,
                                 bool first) {
  if (buffer.empty()) {
    auto idle = first ? options.header_timeout : options.idle_timeout;
    if (wait_fd(fd, POLLIN, conn_ctx, Clock::now() + idle) != Ready::ready) return false;
  }
  const auto header_deadline = Clock::now() + options.header_timeout;
  for (;;) {
    if (!buffer.empty()) {
      beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec && ec != beast::http::error::need_more) return false;
      if (parser.is_done()) return true;
      if (used > 0 && !buffer.empty()) continue;
    }
    auto deadline = parser.is_header_done() ? Clock::now() + options.idle_timeout : header_deadline;
    if (wait_fd(fd, POLLIN, conn_ctx, deadline) != Ready::ready) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void Server::State::serve_connection(int fd) {
  auto [conn_ctx, end_connection] = Context::with_cancel(ctx);
  HangupWatch hangup(fd);
  std::string buffer;
  for (bool first = true;; first = false) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    parser.eager(true);
    if (!read_request(fd, conn_ctx, buffer, parser, first)) return;
    const auto& message = parser.get();

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    auto question = request.target.find('?');
    request.path = percent_decode(std::string_view(request.target).substr(0, question), false);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.header.add(std::string(field.name_string()), std::string(field.value()));
    }
    bool close_requested = !message.keep_alive();

    auto [request_ctx, end_request] = Context::with_cancel(conn_ctx);
    request.ctx = request_ctx;
    hangup.watch(end_request);
    ConnectionWriter writer(fd, request_ctx, request.method == "HEAD", close_requested);
    handler(writer, request);
    bool reusable = writer.finish() && !request_ctx->done();
    hangup.watch({});
    end_request();
    if (!reusable) return;
  }
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, std::uint16_t port,
                                               Handler handler, ServerOptions options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return fail("listen tcp " + host + ": invalid address");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errors::from_errno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    int code = errno;
    ::close(fd);
    return fail(errors::from_errno(code, "listen", host));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

  auto state = std::make_unique<State>();
  state->host = host;
  state->port = ntohs(address.sin_port);
  state->listener = fd;
  state->handler = std::move(handler);
  state->options = options;
  std::tie(state->ctx, state->cancel) = Context::with_cancel(Context::background());
  State* raw = state.get();
  state->acceptor = std::jthread([raw] { raw->accept_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { (void)Close(); }

std::string Server::address() const { return state_->host + ":" + std::to_string(state_->port); }

std::uint16_t Server::port() const { return state_->port; }

Status Server::Close() {
  state_->cancel();
  if (state_->acceptor.joinable()) state_->acceptor.join();
  if (state_->listener >= 0) {
    ::close(state_->listener);
    state_->listener = -1;
  }
  std::list<std::unique_ptr<State::Connection>> connections;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    connections.swap(state_->connections);
  }
  connections.clear();  // joins every connection task
  return {};
}

}  // namespace tovali::http
