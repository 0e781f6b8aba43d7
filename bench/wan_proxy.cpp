// A TCP proxy that makes a loopback server look like one across a WAN link,
// for benchmarks: the kernel here has no netem, so the link is emulated in
// user space.
//
// The link, per direction (client to server and back are independent):
//   - a fixed one-way delay; a new connection also pays one round trip before
//     its first byte leaves, as a TCP handshake would;
//   - one rate cap shared by every connection, a FIFO bottleneck whose queue
//     holds at most `queue_ms` of data; senders wait for room rather than lose
//     packets, and connections take turns for that room;
//   - a congestion window per connection that starts at 10 segments, grows by
//     the bytes acknowledged (slow start; an acknowledgement returns one
//     one-way delay after delivery), falls back to 10 segments after an idle
//     spell as Linux senders do, and never exceeds `window_kib`. The window
//     also bounds what the proxy buffers per connection, so a client that
//     stops reading stalls the server as TCP would.
//
// Every connection is logged with monotonic timestamps (milliseconds of
// CLOCK_MONOTONIC, comparable with the benchmark's clock): opening, each HTTP
// request line with its Range header, the bytes each response delivered with
// the times of its first and last byte, and the close.
//
// Usage: tovali-wan-proxy --target PORT [--delay-ms 20] [--rate-mbit 200]
//        [--queue-ms 20] [--window-kib 4096] [--log FILE] [--max-seconds 3600]
// Prints "port N" once listening on 127.0.0.1; ends on SIGTERM, SIGINT, the
// end of standard input, or after --max-seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::duration<double>;

constexpr std::size_t kReadChunk = 16 * 1024;   // small, so connections interleave finely
constexpr std::int64_t kInitialWindow = 14600;  // 10 segments of 1460 bytes
constexpr std::size_t kScanLimit = 16 * 1024;   // request header bytes kept for the log
constexpr int kMaxConnections = 200;

struct Options {
  int target_port = 0;
  double delay_ms = 20;
  double rate_mbit = 200;  // 0: no cap
  double queue_ms = 20;
  std::int64_t window = 4096 * 1024;
  std::string log_path;
  double max_seconds = 3600;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

double Ms(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

Clock::duration FromMs(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

// The bottleneck of one direction: when its last booked byte leaves.
struct Link {
  double bytes_per_second = 0;  // 0: unlimited
  Clock::time_point free_at{};
};

struct Chunk {
  Clock::time_point ready;  // when it may be written to the destination
  std::string data;
  std::size_t sent = 0;
};

// One direction of one connection.
struct Pipe {
  int from = -1, to = -1;
  Link* link = nullptr;
  std::deque<Chunk> queue;                                      // read, not yet written
  std::deque<std::pair<Clock::time_point, std::int64_t>> acks;  // written, ack still travelling
  std::int64_t in_flight = 0;  // read and not yet acknowledged
  std::int64_t window = kInitialWindow;
  Clock::time_point last_active{};
  bool eof = false;       // `from` has no more data
  bool shut = false;      // `to` was told so
  std::int64_t total = 0;
};

struct Connection {
  int id = 0;
  int client = -1, server = -1;
  Clock::time_point opened;
  Pipe up, down;
  bool failed = false;
  std::string scan;  // request bytes not yet parsed
  // The response to the latest request, for the log.
  bool responding = false;
  std::int64_t response_bytes = 0;
  Clock::time_point first_byte{}, last_byte{};
};

class Proxy {
 public:
  explicit Proxy(Options options) : options_(std::move(options)) {
    const double rate = options_.rate_mbit * 1e6 / 8;
    uplink_.bytes_per_second = rate;
    downlink_.bytes_per_second = rate;
    delay_ = FromMs(options_.delay_ms);
  }

  ~Proxy() {
    for (auto& connection : connections_) Close(*connection, "shutdown");
    if (listener_ >= 0) ::close(listener_);
    if (log_ && log_ != stderr) std::fclose(log_);
  }

  bool Listen() {
    // Only a pipe from a driver is watched: its end means the driver is gone.
    struct stat input {};
    watch_input_ = ::fstat(STDIN_FILENO, &input) == 0 && S_ISFIFO(input.st_mode);
    log_ = options_.log_path.empty() ? stderr : std::fopen(options_.log_path.c_str(), "w");
    if (!log_) return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (::listen(listener_, 64) != 0) return false;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return true;
  }

  void Run() {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Duration(options_.max_seconds));
    while (!g_stop && Clock::now() < deadline) {
      std::vector<pollfd> fds;
      fds.push_back({listener_, POLLIN, 0});
      fds.push_back({watch_input_ ? STDIN_FILENO : -1, POLLIN, 0});
      const auto now = Clock::now();
      Clock::time_point wake = std::min(deadline, now + std::chrono::seconds(1));
      for (auto& connection : connections_) {
        short client_events = 0, server_events = 0;
        Want(connection->up, now, client_events, server_events, wake);
        Want(connection->down, now, server_events, client_events, wake);
        fds.push_back({client_events ? connection->client : -1, client_events, 0});
        fds.push_back({server_events ? connection->server : -1, server_events, 0});
      }
      const auto wait = std::max(Clock::duration::zero(), wake - now);
      timespec timeout{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() %
                                         1000000000)};
      if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) break;
      if (fds[1].revents) {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) break;  // the driver went away
      }
      if (fds[0].revents & POLLIN) Accept();

      // Take turns, so no connection gets the link's free room first every time.
      if (!connections_.empty()) {
        connections_.splice(connections_.end(), connections_, connections_.begin());
      }
      for (auto& connection : connections_) {
        Service(*connection, connection->up, true);
        Service(*connection, connection->down, false);
      }
      for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& connection = **it;
        const bool finished = connection.up.shut && connection.down.shut;
        if (connection.failed || finished) {
          Close(connection, connection.failed ? "reset" : "closed");
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  bool LinkHasRoom(const Link& link, Clock::time_point now) const {
    if (link.bytes_per_second <= 0) return true;
    return link.free_at - now < FromMs(options_.queue_ms);
  }

  bool MayRead(const Pipe& pipe, Clock::time_point now) const {
    return !pipe.eof && pipe.in_flight < pipe.window && LinkHasRoom(*pipe.link, now);
  }

  // The events `pipe` needs on its two sockets and the next time it has work.
  void Want(const Pipe& pipe, Clock::time_point now, short& from_events, short& to_events,
            Clock::time_point& wake) const {
    if (MayRead(pipe, now)) from_events |= POLLIN;
    if (!pipe.eof && pipe.in_flight < pipe.window && !LinkHasRoom(*pipe.link, now)) {
      wake = std::min(wake, pipe.link->free_at - FromMs(options_.queue_ms));
    }
    if (!pipe.queue.empty()) {
      if (pipe.queue.front().ready <= now) to_events |= POLLOUT;
      else wake = std::min(wake, pipe.queue.front().ready);
    }
    if (!pipe.acks.empty()) wake = std::min(wake, pipe.acks.front().first);
  }

  void Accept() {
    for (int i = 0; i < 16; ++i) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      if (connections_.size() >= static_cast<std::size_t>(kMaxConnections)) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(options_.target_port));
      // Loopback: the connect itself is immediate; the emulated handshake is the delay below.
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(log_, "%.1f connect failed: %s\n", Ms(Clock::now()), std::strerror(errno));
        ::close(server);
        ::close(client);
        continue;
      }
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto connection = std::make_unique<Connection>();
      connection->id = ++serial_;
      connection->client = client;
      connection->server = server;
      connection->opened = Clock::now();
      connection->up.from = connection->down.to = client;
      connection->up.to = connection->down.from = server;
      connection->up.link = &uplink_;
      connection->down.link = &downlink_;
      connection->up.last_active = connection->down.last_active = connection->opened;
      std::fprintf(log_, "%.1f conn %d open\n", Ms(connection->opened), connection->id);
      connections_.push_back(std::move(connection));
    }
  }

  void Service(Connection& connection, Pipe& pipe, bool upstream) {
    if (connection.failed) return;
    const auto now = Clock::now();
    // Acknowledgements that have come back open the window; slow start adds what they acknowledge.
    while (!pipe.acks.empty() && pipe.acks.front().first <= now) {
      pipe.in_flight -= pipe.acks.front().second;
      pipe.window = std::min(options_.window, pipe.window + pipe.acks.front().second);
      pipe.acks.pop_front();
    }
    Deliver(connection, pipe, upstream, now);
    if (connection.failed) return;
    if (MayRead(pipe, now)) Receive(connection, pipe, upstream, now);
    if (pipe.eof && pipe.queue.empty() && !pipe.shut) {
      ::shutdown(pipe.to, SHUT_WR);
      pipe.shut = true;
    }
  }

  void Deliver(Connection& connection, Pipe& pipe, bool upstream, Clock::time_point now) {
    for (int i = 0; i < 64 && !pipe.queue.empty() && pipe.queue.front().ready <= now; ++i) {
      Chunk& chunk = pipe.queue.front();
      ssize_t n = ::send(pipe.to, chunk.data.data() + chunk.sent, chunk.data.size() - chunk.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.failed = true;
        return;
      }
      chunk.sent += static_cast<std::size_t>(n);
      if (!upstream) {
        if (connection.response_bytes == 0) connection.first_byte = now;
        connection.response_bytes += n;
        connection.last_byte = now;
      }
      if (chunk.sent < chunk.data.size()) return;
      pipe.acks.emplace_back(now + delay_, static_cast<std::int64_t>(chunk.data.size()));
      pipe.queue.pop_front();
    }
  }

  void Receive(Connection& connection, Pipe& pipe, bool upstream, Clock::time_point now) {
    // A sender that sat idle longer than a retransmission timeout starts slowly again.
    if (pipe.in_flight == 0 && now - pipe.last_active > std::chrono::milliseconds(200) + 2 * delay_) {
      pipe.window = kInitialWindow;
    }
    const auto room = static_cast<std::size_t>(std::max<std::int64_t>(pipe.window - pipe.in_flight, 1));
    std::string data(std::min(kReadChunk, room), '\0');
    ssize_t n = ::recv(pipe.from, data.data(), data.size(), 0);
    if (n == 0) {
      pipe.eof = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.failed = true;
      return;
    }
    data.resize(static_cast<std::size_t>(n));
    Link& link = *pipe.link;
    Clock::time_point leaves = now;
    if (link.bytes_per_second > 0) {
      link.free_at = std::max(link.free_at, now) +
                     std::chrono::duration_cast<Clock::duration>(Duration(n / link.bytes_per_second));
      leaves = link.free_at;
    }
    Clock::time_point ready = leaves + delay_;
    // The handshake: the client's first bytes leave only once its connect would have returned.
    if (upstream) ready = std::max(ready, connection.opened + 3 * delay_);
    if (!pipe.queue.empty()) ready = std::max(ready, pipe.queue.back().ready);
    pipe.in_flight += n;
    pipe.total += n;
    pipe.last_active = now;
    if (upstream) Scan(connection, data, now);
    pipe.queue.push_back(Chunk{ready, std::move(data)});
  }

  // Logs each request line with its Range header as the client sends it.
  void Scan(Connection& connection, const std::string& data, Clock::time_point now) {
    connection.scan += data;
    for (int i = 0; i < 16; ++i) {
      auto end = connection.scan.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string head = connection.scan.substr(0, end);
      connection.scan.erase(0, end + 4);
      std::string line = head.substr(0, head.find("\r\n"));
      std::string range = "-";
      for (std::size_t at = 0; at < head.size();) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string::npos) next = head.size();
        std::string field = head.substr(at, next - at);
        if (field.size() > 6 && strncasecmp(field.c_str(), "range:", 6) == 0) range = field.substr(6);
        at = next + 2;
      }
      EndResponse(connection);
      std::fprintf(log_, "%.1f conn %d req %s range%s\n", Ms(now), connection.id, line.c_str(), range.c_str());
      connection.responding = true;
    }
    if (connection.scan.size() > kScanLimit) connection.scan.clear();
  }

  void EndResponse(Connection& connection) {
    if (!connection.responding) return;
    if (connection.response_bytes > 0) {
      std::fprintf(log_, "%.1f conn %d resp %lld bytes first %.1f last %.1f\n", Ms(Clock::now()),
                   connection.id, static_cast<long long>(connection.response_bytes),
                   Ms(connection.first_byte), Ms(connection.last_byte));
    }
    connection.responding = false;
    connection.response_bytes = 0;
  }

  void Close(Connection& connection, const char* how) {
    EndResponse(connection);
    std::fprintf(log_, "%.1f conn %d %s up %lld down %lld\n", Ms(Clock::now()), connection.id, how,
                 static_cast<long long>(connection.up.total), static_cast<long long>(connection.down.total));
    std::fflush(log_);
    ::close(connection.client);
    ::close(connection.server);
  }

  Options options_;
  Clock::duration delay_{};
  Link uplink_, downlink_;
  int listener_ = -1;
  bool watch_input_ = false;
  int serial_ = 0;
  std::FILE* log_ = nullptr;
  std::list<std::unique_ptr<Connection>> connections_;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--target") options.target_port = std::atoi(value);
    else if (name == "--delay-ms") options.delay_ms = std::atof(value);
    else if (name == "--rate-mbit") options.rate_mbit = std::atof(value);
    else if (name == "--queue-ms") options.queue_ms = std::atof(value);
    else if (name == "--window-kib") options.window = std::atoll(value) * 1024;
    else if (name == "--log") options.log_path = value;
    else if (name == "--max-seconds") options.max_seconds = std::atof(value);
    else return false;
  }
  return options.target_port > 0 && options.window > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc % 2 == 0 || !ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --target PORT [--delay-ms 20] [--rate-mbit 200] [--queue-ms 20]"
                 " [--window-kib 4096] [--log FILE] [--max-seconds 3600]\n",
                 argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Proxy proxy(options);
  if (!proxy.Listen()) {
    std::fprintf(stderr, "wan proxy: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  proxy.Run();
  return 0;
}
