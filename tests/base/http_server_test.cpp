// The HTTP server against clients that hold connections without asking for
// anything: trickled requests and more connections than the cap.
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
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

void answer_ok(http::ResponseWriter& w, const http::Request&) { (void)w.Write("ok"); }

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

TEST(HttpServer, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  auto server = listen(answer_ok, {.max_connections = 2});
  ASSERT_TRUE(server);
  int oldest = dial(server->Port()), younger = dial(server->Port());
  ASSERT_GE(oldest, 0);
  ASSERT_GE(younger, 0);
  int newcomer = dial(server->Port());
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(send_text(newcomer, kGet));
  auto served = read_until_closed(newcomer, 3s);
  EXPECT_EQ(served.status(), 200);
  auto evicted = read_until_closed(oldest, 3s);
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.text, "");
  // The younger one was left alone and is still served.
  EXPECT_FALSE(closed_now(younger));
  ASSERT_TRUE(send_text(younger, kGet));
  EXPECT_EQ(read_until_closed(younger, 3s).status(), 200);
  for (int fd : {oldest, younger, newcomer}) ::close(fd);
}

TEST(HttpServer, AtTheCapConnectionsServingStayAndANewcomerIsClosed) {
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
  auto refused = read_until_closed(newcomer, 3s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text, "");
  release.Fire();
  EXPECT_EQ(read_until_closed(first, 3s).status(), 200);
  EXPECT_EQ(read_until_closed(second, 3s).status(), 200);
  for (int fd : {first, second, newcomer}) ::close(fd);
}

}  // namespace
}  // namespace tovali
