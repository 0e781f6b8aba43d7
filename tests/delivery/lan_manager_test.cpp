// The LAN manager and its sessions over real HTTP on loopback, with a
// pipeline whose one strategy hands out presentations made by the test.
#include "delivery/lan_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/raw_client.h"
#include "base/tasks.h"
#include "lan_http.h"

namespace tovali::delivery {
namespace {

using namespace std::chrono_literals;

// Expected from Start both for an entry path that leaves the root and for a presentation without a
// handler.
constexpr const char* kInvalid = "Invalid external playback presentation";

// Supports every input and passes the context on to the test's function, which lets a test hold up
// a preparation and watch its scope end.
class FakeStrategy final : public Strategy {
 public:
  using Prepared = std::function<Result<Presentation>(const ContextPtr&)>;
  explicit FakeStrategy(Prepared prepare) : prepare_(std::move(prepare)) {}
  Result<Presentation> Prepare(const ContextPtr& ctx, const Source&, const Info&) override {
    return prepare_(ctx);
  }
  bool Supports(const Info&) const override { return true; }

 private:
  Prepared prepare_;
};

// The counter is atomic because one test runs two Starts on different threads. The inspection
// keeps a raw pointer to this object, so it must stay at one address and outlive the manager's use
// of the pipeline; the tests declare it before the manager.
struct Fake {
  std::atomic<int> inspected = 0;
  Pipeline pipeline;
};

// A pipeline whose inspection counts and whose strategy calls `prepare`.
std::unique_ptr<Fake> FakePipeline(FakeStrategy::Prepared prepare) {
  auto fake = std::make_unique<Fake>();
  fake->pipeline.inspect = [raw = fake.get()](const ContextPtr&, const Source&) -> Result<Info> {
    ++raw->inspected;
    return Info{};
  };
  fake->pipeline.strategies.push_back(std::make_shared<FakeStrategy>(std::move(prepare)));
  return fake;
}

LanManager::ListenFunction Loopback() {
  return [](const ContextPtr&) -> Result<std::string> { return std::string("127.0.0.1"); };
}

// A presentation answering "<name> <path> ?<query>" and counting its closes.
Presentation Named(const std::string& name, std::atomic<int>* closes) {
  // The counter behind `closes` is borrowed, so it has to outlive the presentation; the tests
  // declare it ahead of the manager.
  Presentation p;
  p.entry_path = "video.mp4";
  p.content_type = "video/mp4";
  p.mode = "direct";
  // Echoing the path and query shows in the body what the session handed on: the token prefix
  // should be gone and the query empty.
  p.handler = [name](http::ResponseWriter& w, const http::Request& r) {
    (void)w.Write(name + " " + r.path + " ?" + r.query);
  };
  p.close = [closes] { ++*closes; };
  return p;
}

// Bounded wait for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
  // Up to 500 sleeps of 10 ms, about 5 s. The condition is asked once more at the end, so a change
  // during the last sleep still counts.
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Request numbers decide which call wins, not the order of arrival. Session 7 has to survive a
// Start with 5 and a Stop with 6, and end only at Stop(7).
TEST(LanManager, OlderRequestsNeverReplaceNewerOnes) {
  std::atomic<int> closes = 0;
  auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
    return Named("seven", &closes);
  });
  LanManager manager(fake->pipeline, Loopback());
  auto seven = manager.Start(Context::Background(), 7, Source{});
  ASSERT_TRUE(seven) << seven.error().Text();
  const test::LanUrl url = test::ParseLanUrl(seven->url);
  ASSERT_NE(url.port, 0) << seven->url;
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.entry, "video.mp4");
  EXPECT_EQ(seven->content_type, "video/mp4");
  EXPECT_EQ(seven->mode, "direct");
  EXPECT_EQ(test::Get(url, "/" + url.token + "/video.mp4").body, "seven /video.mp4 ?");

  auto five = manager.Start(Context::Background(), 5, Source{});
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().IsCanceled());
  EXPECT_EQ(fake->inspected, 1) << "a stale request must not prepare anything";

  // 6 is older than the running 7, so the session must go on answering and its presentation stay
  // open.
  manager.Stop(6);
  EXPECT_EQ(test::Get(url, "/" + url.token + "/video.mp4").status, 200);
  EXPECT_EQ(closes, 0);

  manager.Stop(7);
  EXPECT_EQ(closes, 1);
  // Fetch reports 0 when it cannot connect or gets no answer, which tells a closed listener from
  // one that answers 404.
  EXPECT_EQ(test::Get(url, "/" + url.token + "/video.mp4").status, 0) << "still listening";

  manager.Close();
  // Number 8 is newer than any before it, so only the closed manager can be the reason for the
  // refusal.
  auto after = manager.Start(Context::Background(), 8, Source{});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().IsCanceled());
  EXPECT_EQ(closes, 1);
}

// Request 8 is held up, deaf to its scope, until request 9 has been served;
// when it goes on, it must find itself superseded and release what it made.
TEST(LanManager, NewerStartSupersedesOneStillPreparing) {
  // The two points where request 8 can be overtaken: inside the strategy, before it has a
  // presentation, and in the listener, when it already has one to release.
  enum class HeldIn { kStrategy, kListener };
  for (HeldIn held : {HeldIn::kStrategy, HeldIn::kListener}) {
    SCOPED_TRACE(held == HeldIn::kStrategy ? "held while preparing" : "held while listening");
    std::atomic<int> calls = 0;
    std::atomic<int> listens = 0;
    std::atomic<int> eight_closes = 0;
    std::atomic<int> nine_closes = 0;
    Signal holding;
    Signal release;
    // Set by the held thread before it fires `holding`, and read here only after that signal has
    // been waited for.
    ContextPtr eight_ctx;
    auto hold = [&](const ContextPtr& ctx) {
      eight_ctx = ctx;
      holding.Fire();
      release.WaitFor(10s);
    };
    auto fake = FakePipeline([&](const ContextPtr& ctx) -> Result<Presentation> {
      // The first call is request 8's in both cases, since request 9 starts only once 8 is being
      // held.
      if (++calls == 1) {
        if (held == HeldIn::kStrategy) hold(ctx);
        return Named("eight", &eight_closes);
      }
      return Named("nine", &nine_closes);
    });
    LanManager manager(fake->pipeline, [&](const ContextPtr& ctx) -> Result<std::string> {
      // The check of `held` is needed: when 8 is held in the strategy, the first call to the
      // listener comes from 9, which must not block.
      if (++listens == 1 && held == HeldIn::kListener) hold(ctx);
      return std::string("127.0.0.1");
    });

    Result<LanSessionInfo> eight = Fail("not run");
    // If an assertion below returns early, the jthread joins in its destructor. The 10 s bound in
    // `hold` keeps that join from waiting forever on a signal that was not fired.
    std::jthread first([&] { eight = manager.Start(Context::Background(), 8, Source{}); });
    ASSERT_TRUE(holding.WaitFor(10s));
    auto nine = manager.Start(Context::Background(), 9, Source{});
    ASSERT_TRUE(nine) << nine.error().Text();
    // Looked at before `release` fires, so it is the start of 9 that ended the scope, not request
    // 8 running to its end.
    EXPECT_TRUE(eight_ctx->Done()) << "the older request's scope must end";
    release.Fire();
    first.join();

    ASSERT_FALSE(eight);
    EXPECT_TRUE(eight.error().IsCanceled()) << eight.error().Text();
    // Request 8 did make a presentation, though late, and nobody else holds it: it must be closed
    // once, while the one being served stays open.
    EXPECT_EQ(eight_closes, 1);
    EXPECT_EQ(nine_closes, 0);
    const test::LanUrl url = test::ParseLanUrl(nine->url);
    EXPECT_EQ(test::Get(url, "/" + url.token + "/video.mp4").body, "nine /video.mp4 ?");
  }
}

TEST(LanManager, SessionEndsWithTheCallersScope) {
  std::atomic<int> closes = 0;
  auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
    return Named("video", &closes);
  });
  LanManager manager(fake->pipeline, Loopback());
  auto [playback, leave] = Context::WithCancel(Context::Background());
  auto started = manager.Start(playback, 1, Source{});
  ASSERT_TRUE(started) << started.error().Text();
  const test::LanUrl url = test::ParseLanUrl(started->url);
  ASSERT_EQ(test::Get(url, "/" + url.token + "/video.mp4").status, 200);
  leave();
  // The test waits because the close need not have happened by the time leave() returns.
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  EXPECT_EQ(test::Get(url, "/" + url.token + "/video.mp4").status, 0);
  // The session has already ended with its scope, so closing the manager must not close the
  // presentation a second time.
  manager.Close();
  EXPECT_EQ(closes, 1) << "a presentation is closed once";
}

struct Route {
  const char* name;
  std::string method;
  std::string target;  // "{token}" stands for the session's token
  std::string body_sent;
  int status;
  std::string body;  // checked when not empty
};

// Runs each route on a connection of its own against one session. The targets go out as written,
// so the session itself has to deal with dot elements, doubled slashes and backslashes.
TEST(LanSession, AnswersOnlyTheTokenPrefixedRootWithReadingMethods) {
  std::atomic<int> closes = 0;
  auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
    return Named("video", &closes);
  });
  LanManager manager(fake->pipeline, Loopback());
  auto started = manager.Start(Context::Background(), 1, Source{});
  ASSERT_TRUE(started) << started.error().Text();
  const test::LanUrl url = test::ParseLanUrl(started->url);
  std::string wrong = url.token;
  // Same length and different in the last character alone, so a comparison of the length or of a
  // prefix would not be enough to refuse it.
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  const std::vector<Route> routes = {
      {"entry", "GET", "/{token}/video.mp4", "", 200, "video /video.mp4 ?"},
      {"query dropped", "GET", "/{token}/video.mp4?a=b", "", 200, "video /video.mp4 ?"},
      {"deeper path", "GET", "/{token}/hls/0.ts", "", 200, "video /hls/0.ts ?"},
      {"head", "HEAD", "/{token}/video.mp4", "", 200, ""},
      {"wrong token", "GET", "/" + wrong + "/video.mp4", "", 404, "404 page not found"},
      {"token cut short", "GET", "/" + url.token.substr(0, 63) + "/video.mp4", "", 404, ""},
      {"token alone", "GET", "/{token}", "", 404, "404 page not found"},
      {"dot-dot element", "GET", "/{token}/a/../video.mp4", "", 404, "404 page not found"},
      {"encoded dot-dot", "GET", "/{token}/%2e%2e/video.mp4", "", 404, "404 page not found"},
      {"dot element", "GET", "/{token}/./video.mp4", "", 404, ""},
      {"doubled slash", "GET", "/{token}//video.mp4", "", 404, ""},
      {"backslash", "GET", "/{token}/a\\video.mp4", "", 404, "404 page not found"},
      {"encoded backslash", "GET", "/{token}/a%5Cvideo.mp4", "", 404, "404 page not found"},
      {"post", "POST", "/{token}/video.mp4", "", 405, ""},
      {"delete", "DELETE", "/{token}/video.mp4", "", 405, ""},
      {"post with a wrong token", "POST", "/" + wrong + "/video.mp4", "", 404, ""},
      // Receivers only read, so a body is refused from the header without being read.
      {"post with a body", "POST", "/{token}/video.mp4", "x", 413, ""},
      // Answered, not reset, though the rest of the header is still coming.
      {"header over 16 KiB", "GET", "/{token}/video.mp4?" + std::string(17000, 'a'), "", 431, ""},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    std::string target = route.target;
    // 7 is the length of "{token}". Routes that carry a wrong or shortened token have no
    // placeholder and are sent unchanged.
    if (auto at = target.find("{token}"); at != std::string::npos) target.replace(at, 7, url.token);
    test::Answer answer = test::Fetch(url, route.method, target, route.body_sent);
    EXPECT_EQ(answer.status, route.status);
    if (!route.body.empty()) {
      EXPECT_EQ(answer.body, route.body);
    }
    // These three headers are expected on refusals too, including 413 and 431, where the request
    // does not get as far as the handler.
    EXPECT_EQ(answer.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(answer.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(answer.header.Get("X-Content-Type-Options"), "nosniff");
    if (route.status == 405) {
      EXPECT_EQ(answer.header.Get("Allow"), "GET, HEAD");
      EXPECT_EQ(answer.body, "");
    }
  }
}

// Eight requests are parked inside the handler to fill the session's places, so that the answer to
// one more can be seen, and then let go to show that the places become free.
TEST(LanSession, NinthConcurrentRequestIsTurnedAway) {
  std::atomic<int> inside = 0;
  Signal release;
  auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
    Presentation p;
    p.entry_path = "video.mp4";
    p.handler = [&](http::ResponseWriter& w, const http::Request& r) {
      // Counts entries and is not lowered again, so 8 here means that all the clients are in the
      // handler. Still finding 8 after the ninth answer proves that the ninth did not reach it.
      ++inside;
      release.WaitFor(10s);
      (void)w.Write("done");
    };
    return p;
  });
  LanManager manager(fake->pipeline, Loopback());
  auto started = manager.Start(Context::Background(), 1, Source{});
  ASSERT_TRUE(started) << started.error().Text();
  const test::LanUrl url = test::ParseLanUrl(started->url);
  const std::string target = "/" + url.token + "/video.mp4";

  // Sized before the threads start, because each one writes to its own element by reference and a
  // growing vector would move them.
  std::vector<test::Answer> answers(8);
  std::vector<std::jthread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = test::Get(url, target); });
  ASSERT_TRUE(Eventually([&] { return inside == 8; }));

  test::Answer ninth = test::Get(url, target);
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(ninth.header.Get("Retry-After"), "1");
  EXPECT_EQ(ninth.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(ninth.body, "");
  EXPECT_EQ(inside, 8);

  release.Fire();
  // Destroying the jthreads joins them, so the answers are complete before they are read below.
  clients.clear();
  for (const auto& answer : answers) EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(test::Get(url, target).status, 200) << "places are given back";
}

// Checks the path rule directly first, then that Start applies it. Dots are refused only as a
// whole element: "a.b/c..d" passes, "a/../video.mp4" does not.
TEST(LanSession, EntryPathsThatCouldLeaveTheRootAreRefused) {
  for (const char* path : {"video.mp4", "hls/master.m3u8", "a.b/c..d"}) {
    EXPECT_TRUE(ValidEntryPath(path)) << path;
  }
  for (const char* path : {"", "/video.mp4", ".", "..", "../video.mp4", "a/../video.mp4",
                           "./video.mp4", "a//video.mp4", "hls/", "video.mp4?x", "video#x",
                           "a\\video.mp4"}) {
    EXPECT_FALSE(ValidEntryPath(path)) << path;
  }

  // Request 1 escapes the root, request 2 has no handler.
  std::atomic<int> closes = 0;
  // The strategy reads this through its reference capture, so the loop below must count with this
  // very variable, not with one of its own.
  std::uint64_t request = 0;
  auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
    Presentation p = Named("video", &closes);
    if (request == 1) p.entry_path = "../video.mp4";
    if (request == 2) p.handler = nullptr;
    return p;
  });
  LanManager manager(fake->pipeline, Loopback());
  for (request = 1; request <= 2; ++request) {
    auto started = manager.Start(Context::Background(), request, Source{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), kInvalid);
    // Each refused Start adds one close, so the count equals the request number: 1 after the
    // first, 2 after the second.
    EXPECT_EQ(closes, static_cast<int>(request)) << "a refused presentation is closed";
  }
}

// The two failures are reported differently: an address that cannot be bound gives the manager's
// own message, while an error from the listener function comes through with its text unchanged.
TEST(LanManager, ListenerFailuresAreReportedAndThePresentationClosed) {
  struct Case {
    const char* name;
    Result<std::string> address;
    std::string text;
  };
  const std::vector<Case> cases = {
      // TEST-NET-1 is never an address of this machine, so it cannot be bound.
      {"address not here", std::string("192.0.2.1"),
       "Could not open the AirPlay stream on your local network"},
      {"no network", Fail("Connect this computer and your AirPlay receiver to the same Wi-Fi or Ethernet network"),
       "Connect this computer and your AirPlay receiver to the same Wi-Fi or Ethernet network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> closes = 0;
    auto fake = FakePipeline([&](const ContextPtr&) -> Result<Presentation> {
      return Named("video", &closes);
    });
    LanManager manager(fake->pipeline,
                       [&](const ContextPtr&) -> Result<std::string> { return c.address; });
    auto started = manager.Start(Context::Background(), 1, Source{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.text);
    // By the time listening fails the strategy has already handed over its presentation, so the
    // failed Start has to close it.
    EXPECT_EQ(closes, 1);
  }
}

}  // namespace
}  // namespace tovali::delivery
