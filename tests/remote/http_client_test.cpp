// The HTTP client: connection limits and reuse, stalled bodies, redirects
// decided by the policy, cancellation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "http_test_server.h"
#include "remote/http/http_client.h"

namespace tovali::remote::http {
namespace {

using namespace std::chrono_literals;
using testing::test_nginx;

Request get(const std::string& url, const std::string& range = "") {
  Request request;
  request.url = url;
  if (!range.empty()) request.SetHeader("Range", range);
  return request;
}

TEST(Client, SendsTheUserAgentAndIdentityEncodingAndReadsTheBody) {
  auto& nginx = test_nginx();
  Client client(std::make_shared<Pool>(), nullptr);
  auto response = client.Do(Context::Background(), get(nginx.url("/clip.mp4")));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ((*response)->StatusCode(), 200);
  EXPECT_EQ((*response)->ContentLength(), 1000);
  EXPECT_EQ((*response)->Header("content-type"), "video/mp4");
  std::string body(2000, '\0');
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    auto n = (*response)->Read(std::span<char>(body).subspan(total));
    if (!n) {
      EXPECT_TRUE(n.error().IsEof());
      break;
    }
    total += *n;
  }
  EXPECT_EQ(body.substr(0, total), testing::read_whole_file(nginx.root() + "/clip.mp4"));
}

TEST(Client, ThePolicySeesEveryHopAndCanStopIt) {
  auto& nginx = test_nginx();
  std::vector<std::string> seen;
  Client client(std::make_shared<Pool>(), [&](Request& next, const std::vector<Request>& via) -> Status {
    seen.push_back(via.back().url + " -> " + next.url);
    if (via.size() >= 3) return Fail("enough");
    return {};
  });
  auto response = client.Do(Context::Background(), get(nginx.url("/hop/1")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "enough");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], nginx.url("/hop/1") + " -> " + nginx.url("/hop/2"));
  EXPECT_EQ(seen[2], nginx.url("/hop/3") + " -> " + nginx.url("/hop/4"));
}

TEST(Client, ReusesConnectionsAndLimitsThemPerHost) {
  auto& nginx = test_nginx();
  ClientOptions options;
  options.max_per_host = 2;
  Client client(std::make_shared<Pool>(options), nullptr);
  auto first = client.Do(Context::Background(), get(nginx.url("/video.mp4"), "bytes=0-9"));
  auto second = client.Do(Context::Background(), get(nginx.url("/video.mp4"), "bytes=0-9"));
  ASSERT_TRUE(first && second);
  // A third to the same host waits for one of the two ...
  auto [short_ctx, end] = Context::WithTimeout(Context::Background(), 300ms);
  auto third = client.Do(short_ctx, get(nginx.url("/video.mp4"), "bytes=0-9"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().IsDeadlineExceeded());
  // ... while another host is not held up.
  EXPECT_TRUE(client.Do(Context::Background(), get(nginx.other_url("/clip.mp4"))));
  first->reset();
  EXPECT_TRUE(client.Do(Context::Background(), get(nginx.url("/video.mp4"), "bytes=0-9")));
}

TEST(Client, SequentialRequestsShareOneConnection) {
  auto& nginx = test_nginx();
  Client client(std::make_shared<Pool>(), nullptr);
  for (int i = 0; i < 3; ++i) {
    auto response = client.Do(Context::Background(), get(nginx.url("/clip.mp4?reuse")));
    ASSERT_TRUE(response);
    char buffer[2000];
    while ((*response)->Read(buffer)) {
    }
  }
  // nginx numbers its connections in the log: all three came on one.
  std::set<std::string> connections;
  std::istringstream log(nginx.access_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("/clip.mp4?reuse") == std::string::npos) continue;
    connections.insert(line.substr(line.find("conn=")));
  }
  EXPECT_EQ(connections.size(), 1u);
}

// A server that sends the headers and a few bytes of a body, then nothing.
class StallingServer {
 public:
  StallingServer() {
    std::tie(done_, end_) = Context::WithCancel(Context::Background());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 1);
    thread_ = std::jthread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
      (void)::send(client, answer.data(), answer.size(), 0);
      done_->WaitFor(10s);
      ::close(client);
    });
  }
  ~StallingServer() {
    end_();
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  ContextPtr done_;
  CancelFunc end_;
  std::jthread thread_;
};

TEST(Client, AStalledBodyFailsAfterTheStallLimit) {
  ClientOptions options;
  options.stall_timeout = 400ms;
  Client client(std::make_shared<Pool>(options), nullptr);
  StallingServer server;
  auto response = client.Do(Context::Background(), get(server.url()));
  ASSERT_TRUE(response) << response.error().Text();
  char buffer[100];
  auto first = (*response)->Read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 10u);
  const auto started = Clock::now();
  auto stalled = (*response)->Read(buffer);
  ASSERT_FALSE(stalled);
  EXPECT_FALSE(stalled.error().IsEof());
  EXPECT_GE(Clock::now() - started, 400ms);
}

TEST(Client, CancellingTheContextEndsAWaitingRequest) {
  ClientOptions options;
  StallingServer server;
  Client client(std::make_shared<Pool>(options), nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto response = client.Do(ctx, get(server.url()));
  ASSERT_TRUE(response);
  char buffer[100];
  ASSERT_TRUE((*response)->Read(buffer));
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  const auto started = Clock::now();
  auto read = (*response)->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsCanceled());
  EXPECT_LT(Clock::now() - started, 100ms + 300ms);
}

}  // namespace
}  // namespace tovali::remote::http
