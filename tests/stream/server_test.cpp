// The loopback server against real clients: curl, ffprobe, ffmpeg and mpv.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http_date.h"
#include "base/raw_client.h"
#include "base/process.h"
#include "remote/local/local.h"
#include "script_fs.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

using enum Priority;

using namespace std::chrono_literals;
using test::eventually;
using test::ScriptFs;
namespace raw = tovali::test;
using test::TempDir;

struct Response {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
  int exit_code = 0;

  std::string field(const std::string& name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ": ";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Runs curl with the arguments; the response head and body are split apart.
Response curl(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = {"/usr/bin/curl", "-s", "-i", "--http1.1", "--max-time", "20"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.capture_stdout = true;
  options.stdout_limit = 128 << 20;
  auto run = RunProcess(Context::Background(), options);
  Response response;
  if (!run.status) {
    std::string text = run.status.error().Text();
    if (text.starts_with("exit status ")) response.exit_code = std::stoi(text.substr(12));
    else response.exit_code = -1;
  }
  auto split = run.out.find("\r\n\r\n");
  if (split == std::string::npos) return response;
  response.head = run.out.substr(0, split);
  response.body = run.out.substr(split + 4);
  if (response.head.size() > 9) response.status = std::stoi(response.head.substr(9, 3));
  return response;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Store::Create(dir.blocks(), 4294967296);
    ASSERT_TRUE(made);
    store = std::move(*made);
    ASSERT_TRUE(store->Start());
    file = store->Register(fs, fs->entry("/movie.mkv"));
    url = store->Url(file, false);
  }
  void TearDown() override { store->Close(); }

  TempDir dir;
  std::unique_ptr<Store> store;
  static constexpr std::int64_t size = 3 * kBlockSize + 1000;
  std::shared_ptr<ScriptFs> fs = std::make_shared<ScriptFs>(size);
  File file;
  std::string url;
};

TEST_F(ServerTest, WholeFile) {
  auto r = curl({url});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, test::expected(0, size));
  EXPECT_EQ(r.field("Content-Length"), std::to_string(size));
  EXPECT_EQ(r.field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.field("Cache-Control"), "private, no-store");
  EXPECT_EQ(r.field("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.field("Last-Modified"), http::HttpDate(1'700'000'000));
}

TEST_F(ServerTest, FirstTwoBytesReadOnlyTheFirstBlock) {
  auto r = curl({"-H", "Range: bytes=0-1", url});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, test::expected(0, 2));
  EXPECT_EQ(r.field("Content-Range"), "bytes 0-1/" + std::to_string(size));
  EXPECT_EQ(r.field("Cache-Control"), "private, no-store");
  // The range's end bounds the plan: nothing beyond block 0 was fetched.
  ASSERT_TRUE(eventually([&] { return store->Active() == 0; }));
  auto reads = fs->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 0);
}

TEST_F(ServerTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    std::int64_t offset;
    std::int64_t length;
  };
  for (const Case& c : {Case{"bytes=100-", 206, 100, size - 100}, Case{"bytes=-100", 206, size - 100, 100},
                        Case{"bytes=262140-262150", 206, 262140, 11},
                        Case{"bytes=0-99999999", 206, 0, size}}) {
    SCOPED_TRACE(c.range);
    auto r = curl({"-H", std::string("Range: ") + c.range, url});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, test::expected(c.offset, c.length));
    EXPECT_EQ(r.field("Content-Range"), "bytes " + std::to_string(c.offset) + "-" +
                                            std::to_string(c.offset + c.length - 1) + "/" +
                                            std::to_string(size));
  }
  auto unsatisfiable = curl({"-H", "Range: bytes=" + std::to_string(size) + "-", url});
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.field("Content-Range"), "bytes */" + std::to_string(size));
}

TEST_F(ServerTest, SeveralRangesComeAsMultipart) {
  auto r = curl({"-H", "Range: bytes=0-1,5-6", url});
  EXPECT_EQ(r.status, 206);
  std::string type = r.field("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  std::string wanted = "--" + boundary + "\r\nContent-Range: bytes 0-1/" + std::to_string(size) +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + test::expected(0, 2) +
                       "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/" + std::to_string(size) +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + test::expected(5, 2) +
                       "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, wanted);
  EXPECT_EQ(r.field("Content-Length"), std::to_string(wanted.size()));
}

TEST_F(ServerTest, HeadSendsTheSizeWithoutReadingBlocks) {
  auto r = curl({"-I", url});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Content-Length"), std::to_string(size));
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(fs->reads().empty());
}

TEST_F(ServerTest, Conditionals) {
  const std::string at = http::HttpDate(1'700'000'000);
  const std::string before = http::HttpDate(1'600'000'000);
  const std::string after = http::HttpDate(1'800'000'000);
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::int64_t body_length;
  };
  const std::vector<Case> cases = {
      {{"If-Modified-Since: " + at}, 304, 0},
      {{"If-Modified-Since: " + after}, 304, 0},
      {{"If-Modified-Since: " + before}, 200, size},
      {{"If-Unmodified-Since: " + before}, 412, 0},
      {{"If-Unmodified-Since: " + at}, 200, size},
      {{"If-None-Match: *"}, 304, 0},
      {{"If-Match: \"other\""}, 412, 0},
      {{"Range: bytes=0-9", "If-Range: " + at}, 206, 10},
      {{"Range: bytes=0-9", "If-Range: " + before}, 200, size},
      {{"Range: bytes=0-9", "If-Range: \"etag\""}, 200, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.back());
    std::vector<std::string> args;
    for (const auto& header : c.headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    args.push_back(url);
    auto r = curl(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(static_cast<std::int64_t>(r.body.size()), c.body_length);
  }
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  const std::string base = store->Base(), token = store->Token();
  const std::string other(64, '0');
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {Case{base + "/" + other + "/" + file.key, 404},
                        Case{base + "/" + token + "/" + other, 404},
                        Case{base + "/" + token + "/" + file.key + "/extra", 404},
                        Case{base + "/" + token, 404}, Case{base + "/", 404},
                        Case{base + "/" + token + "/" + file.key + "/", 200},
                        Case{base + "//" + token + "/" + file.key + "//", 200}}) {
    SCOPED_TRACE(c.target);
    auto r = curl({"-H", "Range: bytes=0-0", c.target});
    EXPECT_EQ(r.status, c.status == 200 ? 206 : 404);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found");
    }
  }
  auto post = curl({"-X", "POST", "--data", "x", url});
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
  EXPECT_EQ(post.field("Content-Length"), "0");
}

TEST_F(ServerTest, FileWithoutModificationTimeHasNoLastModified) {
  auto entry = fs->entry("/undated.mkv");
  entry.modified = 0;
  File undated = store->Register(fs, entry);
  auto r = curl({"-H", "Range: bytes=0-0", store->Url(undated, false)});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.field("Last-Modified").empty());
}

TEST_F(ServerTest, CaptureUrlsAreCheckedAndRecordDeliveredBlocks) {
  auto other = store->Register(fs, fs->entry("/other.mkv"));
  auto run = store->Capture(Context::Background(), file);
  auto r = curl({"-H", "Range: bytes=0-10", run.url});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, test::expected(0, 11));
  EXPECT_EQ(run.capture->Blocks(), (std::vector<std::int64_t>{0}));
  std::string id = run.url.substr(run.url.rfind('=') + 1);
  auto foreign = curl({store->Url(other, true) + "&capture=" + id});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "404 page not found");
  run.release();
  auto released = curl({run.url});
  EXPECT_EQ(released.status, 404);
  EXPECT_EQ(released.body, "404 page not found");
}

TEST_F(ServerTest, CaptureOverBudgetEndsTheBodyEarly) {
  auto big_fs = std::make_shared<ScriptFs>(300 * kBlockSize);
  File big = store->Register(big_fs, big_fs->entry("/big.mkv"));
  auto run = store->CaptureStartup(Context::Background(), big);
  // 64 MiB through the server: under ThreadSanitizer on a busy machine this
  // takes longer than the helper's usual bound.
  auto r = curl({"--max-time", "90", run.url});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(r.body.size()), 256 * kBlockSize);
  EXPECT_EQ(r.exit_code, 18);  // curl: partial file
  EXPECT_LE(big_fs->reads().size(), 260u);
  ASSERT_TRUE(run.capture->Err());
  EXPECT_EQ(run.capture->Err()->Text(), "seek preparation exceeded its 64 MiB budget");
  EXPECT_EQ(run.capture->Blocks().size(), 256u);
}

TEST_F(ServerTest, OnlyBackgroundOneAsksForBackgroundPriority) {
  struct Case {
    const char* query;
    Priority prio;
  };
  for (const Case& c : {Case{"?background=1", kBackground}, Case{"?background=true", kForeground},
                        Case{"", kForeground}}) {
    SCOPED_TRACE(c.query);
    auto big_fs = std::make_shared<ScriptFs>(64 * kBlockSize, std::string("q") + c.query);
    File big = store->Register(big_fs, big_fs->entry("/big.mkv"));
    big_fs->hold("/big.mkv");
    test::BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    std::jthread client([&] { curl({"--max-time", "3", store->Url(big, false) + c.query}); });
    ASSERT_TRUE(eventually([&] { return !store->Fetches().Queued().empty(); }));
    auto queued = store->Fetches().Queued();
    EXPECT_EQ(queued.front().prio, c.prio);
    EXPECT_EQ(queued.front().blocks.front(), 0);
    busy.release();
    big_fs->ReleaseAll();
    client.join();
    ASSERT_TRUE(eventually([&] { return store->Fetches().Queued().empty() && store->Active() == 0; }));
  }
}

TEST_F(ServerTest, ServeFileAnswersOnAnotherServer) {
  auto other = http::Server::Listen("127.0.0.1", 0, [&](http::ResponseWriter& w, const http::Request& r) {
    store->ServeFile(w, r, file, "video/x-matroska");
  });
  ASSERT_TRUE(other);
  std::string target = "http://" + (*other)->Address() + "/movie.mkv";
  auto r = curl({"-H", "Range: bytes=10-19", target});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, test::expected(10, 10));
  EXPECT_EQ(r.field("Content-Type"), "video/x-matroska");
  EXPECT_TRUE(r.field("Cache-Control").empty());
  auto head = curl({"-I", target});
  EXPECT_EQ(head.field("Content-Length"), std::to_string(size));
  auto post = curl({"-X", "POST", target});
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
  (void)(*other)->Close();
}

// A raw client connection that sends its requests at once and can hang up at
// any time; with `head_first` a HEAD goes ahead of the GET on the same connection.
class RawConnection {
 public:
  RawConnection(const std::string& base, const std::string& path, bool head_first = false) {
    int port = std::stoi(base.substr(base.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (head_first) request = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n" + request;
    sent_ = ::send(fd_, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  }
  ~RawConnection() { HangUp(); }
  bool sent() const { return sent_; }
  void HangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

TEST_F(ServerTest, ClientThatHangsUpCancelsItsJobsWhileTheReaderWaits) {
  // Also for a later request on a kept-alive connection.
  for (bool head_first : {false, true}) {
    SCOPED_TRACE(head_first ? "after a HEAD" : "first request");
    fs->hold("/movie.mkv");
    const auto reads_before = fs->ReadsOf("/movie.mkv").size();
    RawConnection client(store->Base(), url.substr(store->Base().size()), head_first);
    ASSERT_TRUE(client.sent());
    ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));  // the held read of block 0
    ASSERT_GT(store->Active(), 0);
    client.HangUp();
    auto closed = Clock::now();
    ASSERT_TRUE(eventually([&] { return fs->running() == 0 && store->Active() == 0; }, 2000ms));
    EXPECT_LT(Clock::now() - closed, 300ms);
    // Block 0 was the only read; the rest of the span drained without reading.
    EXPECT_EQ(fs->ReadsOf("/movie.mkv").size(), reads_before + 1);
  }
}

TEST_F(ServerTest, CloseRefusesConnectionsAndEndsRunningReads) {
  fs->hold("/movie.mkv");
  Response running;
  std::jthread client([&] { running = curl({url}); });
  ASSERT_TRUE(eventually([&] { return fs->running() == 1; }));
  auto started = Clock::now();
  store->Close();
  client.join();
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_NE(running.exit_code, 0);
  auto refused = curl({url});
  EXPECT_EQ(refused.exit_code, 7);  // could not connect
}

std::uint16_t PortOf(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

TEST_F(ServerTest, TheHeaderGoesOutBeforeABlockThatMustBeFetched) {
  const std::string path = url.substr(store->Base().size());
  fs->hold("/movie.mkv");
  int fd = raw::dial(PortOf(store->Base()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw::send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"));
  // The source has not answered, yet the response has begun.
  auto head = raw::read_until_closed(fd, 1s);
  EXPECT_EQ(head.status(), 206);
  EXPECT_TRUE(head.text.ends_with("\r\n\r\n"));
  fs->ReleaseAll();
  auto body = raw::read_until_closed(fd, 1s);
  EXPECT_EQ(body.text, test::expected(0, 10));
  ::close(fd);
}

TEST_F(ServerTest, RequestsWithABodyAreRefusedFromTheirHeader) {
  const std::string path = url.substr(store->Base().size());
  struct Case {
    const char* fields;
    int status;
  };
  for (const Case& c : {Case{"POST", 0}, Case{"Content-Length: 1000000", 413},
                        Case{"Transfer-Encoding: chunked", 413}, Case{"Transfer-Encoding: gzip", 400}}) {
    SCOPED_TRACE(c.fields);
    // The first case is a POST announcing the same body as the second.
    const bool post = c.status == 0;
    std::string request = (post ? "POST " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n" +
                          (post ? "Content-Length: 1000000" : c.fields) + "\r\n\r\n";
    int fd = raw::dial(PortOf(store->Base()));
    ASSERT_GE(fd, 0);
    const auto started = Clock::now();
    ASSERT_TRUE(raw::send_text(fd, request));
    auto reply = raw::read_until_closed(fd, 4s);
    const auto took = Clock::now() - started;
    ::close(fd);
    EXPECT_EQ(reply.status(), post ? 405 : c.status);
    EXPECT_TRUE(reply.closed);
    // The header deadline is 5 s: an answer this soon did not wait for the body.
    EXPECT_LT(took, 2500ms);
  }
  EXPECT_TRUE(fs->reads().empty());
}

// Lowers the number of descriptors this process may open, for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// How many descriptors the process has open; -1 when it cannot open one more to look.
int OpenDescriptors() {
  std::error_code failed;
  std::filesystem::directory_iterator entries("/proc/self/fd", failed);
  if (failed) return -1;
  int count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(failed)) {
    if (failed) return -1;
    ++count;
  }
  return count - 1;  // the one looking
}

// Connections waiting in the listen backlog of the socket on `port` for the
// server to accept them; -1 when unknown.
int AcceptQueue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // titles
  while (std::getline(table, line)) {
    // "sl local rem st tx_queue:rx_queue ..."; for a listener rx_queue is its backlog.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || local.size() < 4 || std::stoi(local.substr(local.size() - 4), nullptr, 16) != port) {
      continue;
    }
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

TEST_F(ServerTest, FloodOfIdleConnectionsLeavesRoomForAPlayer) {
  // Tokenless clients that trickle a header, and some that announce a body
  // they never send, against a player asking for a range.
  constexpr int kTricklers = 400, kPosts = 50, kCap = 256;
  // The server may open its cap of connections and some to spare, but not
  // one per flooding client.
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  const int limit = before + kCap + 100;
  const int needed = limit + kTricklers + kPosts + 16;
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  if (current.rlim_cur < static_cast<rlim_t>(needed)) {
    current.rlim_cur = std::min<rlim_t>(current.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &current);
    if (current.rlim_cur < static_cast<rlim_t>(needed)) GTEST_SKIP() << "too few descriptors allowed";
  }
  // The flood's own sockets are numbered above the lowered limit, so only
  // the server's side of each connection counts against it.
  std::vector<int> flood;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{flood};
  for (int i = 0; i < kTricklers + kPosts; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, limit);
    ::close(fd);
    ASSERT_GE(high, limit);
    flood.push_back(high);
  }
  DescriptorLimit lowered(static_cast<rlim_t>(limit));
  ASSERT_TRUE(lowered.ok());

  // One connection at a time, so none is lost to a full listen backlog and retried later.
  const auto address = raw::loopback(PortOf(store->Base()));
  const auto connect_by = Clock::now() + 10s;
  for (int fd : flood) {
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_by - Clock::now());
    (void)::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 500)));
  }
  const std::string post = "POST " + url.substr(store->Base().size()) +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  std::jthread trickle([&](std::stop_token stop) {
    // A socket starts its request once its connection is up, then adds a byte a round.
    std::vector<bool> started(flood.size());
    for (int round = 0; round < 100 && !stop.stop_requested(); ++round) {
      for (std::size_t i = 0; i < flood.size(); ++i) {
        std::string_view bytes = started[i] ? "a" : i < kPosts ? std::string_view(post) : "GET /";
        ssize_t sent = ::send(flood[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) started[i] = true;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // The server has taken in the whole flood, beyond its cap, so the player
  // gets in only if room is made for it; or it has run out of descriptors.
  ASSERT_TRUE(eventually(
      [&] { return AcceptQueue(PortOf(store->Base())) == 0 || OpenDescriptors() < 0; }, 30s));

  const auto asked = Clock::now();
  auto r = curl({"--max-time", "5", "-H", "Range: bytes=0-1", url});
  const auto took = Clock::now() - asked;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, test::expected(0, 2));
  // Without room the player would wait for flooding connections to time out (5 s).
  EXPECT_LT(took, 2500ms);
}

// ---- real media

class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir();
    ProcessOptions options;
    options.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "25", "-c:a", "aac", "-shortest", media->path() + "/clip.mp4"};
    options.capture_stderr = true;
    auto run = RunProcess(Context::Background(), options);
    ASSERT_TRUE(run.status) << run.err;
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    auto made = Store::Create(dir.blocks(), 4294967296);
    ASSERT_TRUE(made);
    store = std::move(*made);
    ASSERT_TRUE(store->Start());
    auto local = std::make_shared<remote::Local>();
    auto listing = local->List(Context::Background(), media->path());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    clip_file = store->Register(local, listing->front());
  }

  ProcessRun run(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    options.capture_stdout = true;
    options.stdout_limit = 1 << 20;
    options.capture_stderr = true;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    return RunProcess(ctx, options);
  }

  static inline TempDir* media = nullptr;
  TempDir dir;
  std::unique_ptr<Store> store;
  File clip_file;
};

TEST_F(MediaTest, FfprobeReadsTheLayoutThroughTheUrl) {
  auto probe = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_type:format=duration", "-of", "csv=p=0",
                    store->Url(clip_file, true)});
  ASSERT_TRUE(probe.status) << probe.err;
  EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("audio"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("4.0"), std::string::npos) << probe.out;
}

TEST_F(MediaTest, FfmpegCopiesTheSameStreamsAsFromTheFile) {
  auto digest = [&](const std::string& input) {
    auto result = run({"/usr/bin/ffmpeg", "-v", "error", "-i", input, "-map", "0", "-c", "copy",
                       "-f", "streamhash", "-"});
    EXPECT_TRUE(result.status) << result.err;
    return result.out;
  };
  std::string direct = digest(media->path() + "/clip.mp4");
  EXPECT_FALSE(direct.empty());
  EXPECT_EQ(digest(store->Url(clip_file, false)), direct);
  EXPECT_EQ(store->Fetched(), clip_file.Size());
}

TEST_F(MediaTest, MpvPlaysAndSeeksThroughTheUrl) {
  auto played = run({"/usr/bin/mpv", "--no-config", "--vo=null", "--ao=null", "--start=2.5",
                     "--length=1", "--msg-level=all=error", store->Url(clip_file, false)});
  ASSERT_TRUE(played.status) << played.err << played.out;
  EXPECT_GT(store->Fetched(), 0);
  auto seeked = run({"/usr/bin/mpv", "--no-config", "--vo=null", "--ao=null", "--frames=5",
                     "--msg-level=all=error", "--start=1", "--ab-loop-a=1", "--ab-loop-b=3",
                     "--ab-loop-count=2", store->Url(clip_file, false)});
  EXPECT_TRUE(seeked.status) << seeked.err << seeked.out;
}

}  // namespace
}  // namespace tovali::stream
