// Both HTTP servers flooded at once by clients without the token, each
// pipelining requests it never reads, while a player asks the loopback server
// for ranges and a receiver asks the LAN session for its presentation. The
// servers run in a child process, with its descriptor limit lowered to a
// desktop's 1024 where asked, so the flood meets the caps that follow from it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/raw_client.h"
#include "flood_body.h"
#include "lan_http.h"
#include "temp_dir.h"

extern char** environ;

namespace tovali {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 4 << 20;

char FileByte(std::size_t offset) { return static_cast<char>(offset * 131 % 251); }

// The flood servers, started with `limit` descriptors (0: as inherited).
class FloodServers {
 public:
  FloodServers(int limit, const std::string& folder) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Built beside this test.
    const std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "delivery_flood_servers")
            .string();
    std::string limit_text = std::to_string(limit);
    char* args[] = {const_cast<char*>(path.c_str()), limit_text.data(),
                    const_cast<char*>(folder.c_str()), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, args, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // Two lines, within a bound.
    std::string text;
    const auto until = Clock::now() + 10s;
    while (pid_ > 0 && std::count(text.begin(), text.end(), '\n') < 2 && Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[1024];
      ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    auto newline = text.find('\n');
    if (newline == std::string::npos) return;
    loopback_url = text.substr(0, newline);
    lan_url = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
  }
  // Closes its input, and kills it if it has not ended within 5 s.
  ~FloodServers() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FloodServers(const FloodServers&) = delete;
  FloodServers& operator=(const FloodServers&) = delete;

  // Descriptors the servers' process has open now; -1 once it is gone.
  int OpenDescriptors() const {
    std::error_code failed;
    int count = 0;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", failed), end;
    for (; !failed && it != end; it.increment(failed)) {
      ++count;
    }
    return failed ? -1 : count;
  }

  std::string loopback_url;  // "http://127.0.0.1:port/token/key"
  std::string lan_url;       // "http://127.0.0.1:port/token/video.mp4"

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Asks `count` times on `target`, over kept connections that a new one
// replaces every fourth request; a request that is not answered in full and
// correctly within 10 s (a loaded machine's bound: the flood's own share of
// the processors is counted in) is a failure, described in `failures`. Returns the
// slowest answer's time in milliseconds.
long AskRepeatedly(std::uint16_t port, const std::string& target, int count, bool ranges,
                   std::vector<std::string>& failures) {
  long slowest = 0;
  const std::string lan_body = test::LanBody();
  int fd = -1;
  for (int i = 0; i < count; ++i) {
    if (i % 4 == 0) {
      if (fd >= 0) ::close(fd);
      fd = test::dial(port);
    }
    const std::size_t offset = static_cast<std::size_t>(i) * 97'003 % (kFileSize - 20'000);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (ranges) {
      request += "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 19'999) + "\r\n";
    }
    request += "\r\n";
    const auto asked = Clock::now();
    test::Reply reply;
    if (fd >= 0 && test::send_text(fd, request)) reply = test::read_response(fd, 10s);
    std::string expected;
    if (ranges) {
      for (std::size_t at = offset; at < offset + 20'000; ++at) expected += FileByte(at);
    } else {
      expected = lan_body;
    }
    const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    slowest = std::max(slowest, took);
    const auto head_end = reply.text.find("\r\n\r\n");
    const bool whole = head_end != std::string::npos && reply.text.substr(head_end + 4) == expected;
    if (reply.status() != (ranges ? 206 : 200) || !whole) {
      failures.push_back(target + " #" + std::to_string(i) + ": status " + std::to_string(reply.status()) +
                         (reply.closed ? ", closed" : "") + " after " + std::to_string(took) + " ms");
      if (fd >= 0) ::close(fd);
      fd = test::dial(port);
    }
  }
  if (fd >= 0) ::close(fd);
  return slowest;
}

TEST(Flood, PlayerAndReceiverAreServedWhileBothServersAreFlooded) {
#if defined(__SANITIZE_THREAD__)
  // Races in the servers are looked for by their own tests; a flood ten
  // times slower says nothing about how the servers hold up.
  GTEST_SKIP() << "a load test, not run under ThreadSanitizer";
#endif
  TempDir media;
  {
    std::string bytes(kFileSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = FileByte(i);
    std::ofstream(media.path() + "/movie.mkv", std::ios::binary) << bytes;
  }
  struct Case {
    const char* name;
    int limit;
  };
  for (const Case& c : {Case{"at a desktop's 1024 descriptors", 1024}, Case{"at the raised limit", 0}}) {
    SCOPED_TRACE(c.name);
    FloodServers servers(c.limit, media.path());
    const test::LanUrl loopback = test::ParseLanUrl(servers.loopback_url);
    const test::LanUrl lan = test::ParseLanUrl(servers.lan_url);
    ASSERT_NE(loopback.port, 0) << servers.loopback_url;
    ASSERT_NE(lan.port, 0) << servers.lan_url;

    // The right shape, the wrong token.
    auto without_token = [wrong = std::string(loopback.token.size(), '0')](const test::LanUrl& url) {
      return "GET /" + wrong + "/" + url.entry + " HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    test::Flood loopback_flood(loopback.port, without_token(loopback), 200);
    test::Flood lan_flood(lan.port, without_token(lan), 200);
    std::atomic<int> peak = 0;
    std::atomic<bool> asking = true;
    std::jthread sampler([&] {
      while (asking) {
        peak = std::max(peak.load(), servers.OpenDescriptors());
        std::this_thread::sleep_for(20ms);
      }
    });
    // Let the flood fill both servers' caps first.
    std::this_thread::sleep_for(500ms);

    std::vector<std::string> player_failures, receiver_failures;
    long player_slowest = 0, receiver_slowest = 0;
    {
      std::jthread player([&] {
        player_slowest = AskRepeatedly(loopback.port, "/" + loopback.token + "/" + loopback.entry, 24,
                                       true, player_failures);
      });
      std::jthread receiver([&] {
        receiver_slowest =
            AskRepeatedly(lan.port, "/" + lan.token + "/" + lan.entry, 24, false, receiver_failures);
      });
    }
    asking = false;
    sampler.join();
    EXPECT_TRUE(player_failures.empty())
        << player_failures.size() << " failed, first: " << player_failures.front();
    EXPECT_TRUE(receiver_failures.empty())
        << receiver_failures.size() << " failed, first: " << receiver_failures.front();
    // The flood pressed on the caps: the servers closed its connections to make room.
    EXPECT_GT(loopback_flood.Closed(), 0);
    EXPECT_GT(lan_flood.Closed(), 0);
    if (c.limit > 0) {
      // Both servers' caps leave most descriptors to everything else.
      EXPECT_LT(peak, c.limit / 2);
    }
    std::printf(
        "%s: flood %ld + %ld requests, %d + %d connections closed, peak %d descriptors, "
        "slowest answer %ld ms to the player, %ld ms to the receiver\n",
        c.name, loopback_flood.Sent(), lan_flood.Sent(), loopback_flood.Closed(), lan_flood.Closed(),
        peak.load(), player_slowest, receiver_slowest);
  }
}

}  // namespace
}  // namespace tovali
