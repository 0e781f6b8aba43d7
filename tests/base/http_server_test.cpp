// The HTTP server against clients that hold connections without asking for
// anything: trickled requests and more connections than the cap.
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <vector>
#include <thread>

#include "base/raw_client.h"
#include "base/tasks.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;
using test::closed_now;
using test::dial;
using test::read_until_closed;
using test::send_text;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::unique_ptr<http::Server> listen(http::Handler handler, http::ServerOptions options) {
  auto server = http::Server::Listen("127.0.0.1", 0, std::move(handler), std::move(options));
  EXPECT_TRUE(server);
  return server ? std::move(*server) : nullptr;
}

// With its length, so the connection can carry the next request.
void answer_ok(http::ResponseWriter& w, const http::Request&) {
  w.Headers().Set("Content-Length", "2");
  (void)w.Write("ok");
}

// Bounded wait for a condition another thread makes true.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

TEST(HttpServer, TrickledRequestIsCutOffAtItsDeadline) {
  std::atomic<int> served = 0;
  auto server = listen([&](http::ResponseWriter& w, const http::Request&) { ++served; },
                       {.header_timeout = 500ms});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string_view start;  // then one byte every 100 ms
  };
  for (const Case& c : {Case{"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "},
                        Case{"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"}}) {
    SCOPED_TRACE(c.name);
    int fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    const auto started = Clock::now();
    ASSERT_TRUE(send_text(fd, c.start));
    bool cut = false;
    // 50 bytes take 5 s: far past the deadline, well short of the body.
    for (int i = 0; i < 50 && !cut; ++i) {
      std::this_thread::sleep_for(100ms);
      cut = closed_now(fd) || !send_text(fd, "a");
    }
    const auto took = Clock::now() - started;
    ::close(fd);
    EXPECT_TRUE(cut);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2500ms);
  }
  EXPECT_EQ(served, 0);
}

// A connection that has sent one request and read its answer, kept open.
int served_connection(std::uint16_t port, std::string_view path = "/") {
  int fd = dial(port);
  if (fd < 0) return -1;
  if (!send_text(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
      test::read_response(fd, 3s).status() != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpServer, AtTheCapTheAuthenticatedConnectionWaitingLongestMakesRoom) {
  auto server = listen(answer_ok, {.max_connections = 2});
  ASSERT_TRUE(server);
  int oldest = served_connection(server->Port());
  std::this_thread::sleep_for(20ms);
  int younger = served_connection(server->Port());
  ASSERT_GE(oldest, 0);
  ASSERT_GE(younger, 0);
  int newcomer = dial(server->Port());
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(send_text(newcomer, kGet));
  EXPECT_EQ(read_until_closed(newcomer, 3s).status(), 200);
  auto evicted = read_until_closed(oldest, 3s);
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.text, "");
  // The younger one was left alone and is still served.
  EXPECT_FALSE(closed_now(younger));
  ASSERT_TRUE(send_text(younger, kGet));
  EXPECT_EQ(read_until_closed(younger, 3s).status(), 200);
  for (int fd : {oldest, younger, newcomer}) ::close(fd);
}

TEST(HttpServer, AtTheCapAuthenticatedConnectionsServingStayAndANewOneIsAnswered503) {
  std::atomic<int> running = 0;
  Signal release;
  auto server = listen(
      [&](http::ResponseWriter& w, const http::Request& r) {
        ++running;
        if (release.Wait(r.ctx)) (void)w.Write("ok");
      },
      {.max_connections = 2});
  ASSERT_TRUE(server);
  int first = dial(server->Port()), second = dial(server->Port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_text(first, kGet));
  ASSERT_TRUE(send_text(second, kGet));
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  int newcomer = dial(server->Port());
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(send_text(newcomer, kGet));
  auto refused = read_until_closed(newcomer, 3s);
  EXPECT_EQ(refused.status(), 503);
  EXPECT_NE(refused.text.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(running, 2);
  release.Fire();
  EXPECT_EQ(read_until_closed(first, 3s).status(), 200);
  EXPECT_EQ(read_until_closed(second, 3s).status(), 200);
  for (int fd : {first, second, newcomer}) ::close(fd);
}

// Requests whose path starts with "/right" carry the right to be served.
http::ServerOptions with_token(http::ServerOptions options) {
  options.authenticates = [](const http::Request& r) { return r.path.starts_with("/right"); };
  return options;
}

constexpr std::string_view kWrong = "GET /wrong HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServer, AtTheUnauthenticatedCapOneThatAskedWithoutTheRightMakesRoom) {
  auto server = listen(answer_ok, with_token({.max_connections = 4, .max_unauthenticated = 3}));
  ASSERT_TRUE(server);
  // Authenticated and idle: no newcomer may take its place.
  int player = served_connection(server->Port(), "/right");
  ASSERT_GE(player, 0);
  // Oldest of the unauthenticated, but it has not asked for anything yet.
  int silent = dial(server->Port());
  ASSERT_GE(silent, 0);
  std::vector<int> wrong;
  for (int i = 0; i < 2; ++i) {
    int fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    wrong.push_back(fd);
    std::string pipelined;
    for (int j = 0; j < 200; ++j) pipelined += kWrong;
    ASSERT_TRUE(send_text(fd, pipelined));
    // Its first answer is out, so it has asked without the right.
    ASSERT_EQ(test::read_response(fd, 3s).status(), 200);
  }
  int newcomer = dial(server->Port());
  ASSERT_GE(newcomer, 0);
  // The first of those two goes, the others stay.
  EXPECT_TRUE(read_until_closed(wrong[0], 3s).closed);
  EXPECT_FALSE(closed_now(wrong[1]));
  EXPECT_FALSE(closed_now(silent));
  EXPECT_FALSE(closed_now(player));
  // The silent one had its room kept for its right request.
  for (int fd : {silent, newcomer, player}) {
    ASSERT_TRUE(send_text(fd, "GET /right HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(test::read_response(fd, 3s).status(), 200);
  }
  for (int fd : {player, silent, newcomer, wrong[0], wrong[1]}) ::close(fd);
}

TEST(HttpServer, AConnectionHasUntilItsDeadlineToAuthenticate) {
  auto server = listen(answer_ok, with_token({.authenticate_timeout = 500ms}));
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string_view first;
    bool kept;
  };
  for (const Case& c : {Case{"never shows the right", kWrong, false},
                        Case{"shows it first", "GET /right HTTP/1.1\r\nHost: x\r\n\r\n", true}}) {
    SCOPED_TRACE(c.name);
    int fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    const auto started = Clock::now();
    ASSERT_TRUE(send_text(fd, c.first));
    ASSERT_EQ(test::read_response(fd, 1s).status(), 200);
    // Busy for 1.5 s, every answer read; only the right request buys time.
    bool closed = false;
    for (int i = 0; i < 15 && !closed; ++i) {
      std::this_thread::sleep_for(100ms);
      closed = !send_text(fd, kWrong) || test::read_response(fd, 1s).status() != 200;
    }
    const auto took = Clock::now() - started;
    ::close(fd);
    EXPECT_EQ(closed, !c.kept);
    if (closed) {
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 1200ms);
    }
  }
}

TEST(HttpServer, OversizedHeaderIsAnswered431) {
  std::atomic<int> served = 0;
  auto server = listen(
      [&](http::ResponseWriter& w, const http::Request& r) {
        ++served;
        answer_ok(w, r);
      },
      {.header_limit = 16384});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    bool after_a_request;
    std::size_t pad;  // bytes of one field's value
  };
  for (const Case& c : {Case{"just over", false, 16384}, Case{"on a kept connection", true, 16384},
                        // Still sending long after the server has stopped reading.
                        Case{"far over", false, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    int fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    if (c.after_a_request) {
      ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(test::read_response(fd, 3s).status(), 200);
    }
    const std::string request =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(c.pad, 'a') + "\r\n\r\n";
    std::jthread sender([&] { (void)send_text(fd, request); });
    auto reply = read_until_closed(fd, 3s);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(reply.status(), 431) << reply.text.substr(0, 100);
    EXPECT_TRUE(reply.closed);
  }
  EXPECT_EQ(served, 1);
}

// How many descriptors this process has open.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(HttpServer, AConnectionCostsOneDescriptorWhileItsAnswerWaitsForTheClient) {
  constexpr int kClients = 40;
  const std::string body(4 << 20, 'x');
  std::atomic<int> writing = 0;
  auto server = listen(
      [&](http::ResponseWriter& w, const http::Request&) {
        ++writing;
        (void)w.Write(body);
      },
      {});
  ASSERT_TRUE(server);
  const int before = open_descriptors();
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(send_text(fd, kGet));
  }
  ASSERT_TRUE(eventually([&] { return writing == kClients; }));
  // Far more than the socket buffers hold: every answer now waits for its
  // client to read, with its hang-up watched and the server's end awaited.
  std::this_thread::sleep_for(200ms);
  const int during = open_descriptors();
  for (int fd : clients) ::close(fd);
  // Each connection: the client's socket here and the server's.
  EXPECT_LE(during - before, 2 * kClients);
}

}  // namespace
}  // namespace tovali
