// A seek session over a real block store, loopback server and ffmpeg: what
// it tells the shell when a point runs out of time, and where its length
// comes from.
#include "app/seek_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "fixtures/lying_media.h"
#include "remote/local/local.h"
#include "stream/store.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Events as the session emits them, waited for with a bound.
class Events {
 public:
  EventSink Sink() {
    return [this](const Event& event) {
      {
        MutexLock lock(mu_);
        events_.push_back(event);
      }
      cv_.notify_all();
    };
  }
  // Waits until `done` holds over everything emitted so far; false after `bound`.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, Clock::duration bound) {
    MutexLock lock(mu_);
    return cv_.wait_for(mu_, bound, [&] {
      mu_.AssertHeld();
      return done(events_);
    });
  }
  std::vector<Event> All() {
    MutexLock lock(mu_);
    return events_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Event> events_ GUARDED_BY(mu_);
};

class SeekSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir;
    // 12 s with a lying header: Matroska claiming a million seconds.
    made_ = Shell("ffmpeg -v error -y -f lavfi -i testsrc2=d=12:s=320x240:r=25 -c:v libx264 -preset ultrafast "
                  "-g 25 -pix_fmt yuv420p " + media_->path() + "/clip.mkv") &&
            testing::ClaimLongMatroska(media_->path() + "/clip.mkv", 1e6);
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    ASSERT_TRUE(made_);
    auto made = stream::Store::Create(dir_.path() + "/blocks", 1LL << 32);
    ASSERT_TRUE(made) << made.error().Text();
    store_ = std::move(*made);
    ASSERT_TRUE(store_->Start());
    auto local = std::make_shared<remote::Local>();
    auto listing = local->List(Context::Background(), media_->path());
    ASSERT_TRUE(listing && listing->size() == 1u);
    file_ = store_->Register(local, listing->front());
    std::filesystem::create_directories(dir_.path() + "/seeks");
  }

  void TearDown() override {
    if (session_) {
      session_->Stop();
      session_->Tasks().Wait();
    }
    threads_.clear();
    if (store_) store_->Close();
  }

  void Start(Clock::duration first_limit) {
    SeekHost host;
    host.store = store_.get();
    host.seeks = dir_.path() + "/seeks";
    host.ffmpeg = "/usr/bin/ffmpeg";
    host.ffprobe = "/usr/bin/ffprobe";
    host.media_slots = &slots_;
    host.seek_busy = &busy_;
    host.playing = &playing_;
    host.buffer_bits = &buffer_bits_;
    host.run_in_background = [this](std::function<void()> fn) { threads_.emplace_back(std::move(fn)); };
    host.preparation_limit = first_limit;
    session_ = std::make_shared<SeekSession>("1-" + file_.key, file_, events_.Sink(), host);
    session_->Start();
  }

  static inline TempDir* media_ = nullptr;
  static inline bool made_ = false;
  TempDir dir_;
  std::unique_ptr<stream::Store> store_;
  stream::File file_;
  SlotQueue slots_{2};
  std::atomic<std::int32_t> busy_{0};
  std::atomic<bool> playing_{false};
  std::atomic<std::int64_t> buffer_bits_{0};
  Events events_;
  std::shared_ptr<SeekSession> session_;
  std::vector<std::jthread> threads_;  // joined before the store closes
};

// Every first attempt runs out of time at once; the shell hears that each
// point will be tried again, and the next attempt, with its own time, makes
// it ready.
TEST_F(SeekSessionTest, APointThatRanOutOfTimeIsReadyOnItsNextAttempt) {
  Start(1ms);
  // The player believes the header; the points follow the file's 12 s.
  session_->Update(0, 1e6);
  auto all_ready = [](const std::vector<Event>& events) {
    std::set<int> ready;
    for (const Event& e : events) {
      if (e["type"] == "seek-point" && e["ready"] == true) ready.insert(e["index"].get<int>());
    }
    return ready.size() == 12;
  };
  ASSERT_TRUE(events_.WaitFor(all_ready, 120s));

  std::map<int, std::vector<Event>> by_point;
  std::optional<Event> points;
  for (const Event& e : events_.All()) {
    EXPECT_EQ(e["session"], session_->Id());
    if (e["type"] == "seek-points") points = e;
    if (e["type"] == "seek-point") by_point[e["index"].get<int>()].push_back(e);
  }
  ASSERT_TRUE(points);
  ASSERT_EQ((*points)["times"].size(), 12u);
  EXPECT_NEAR((*points)["times"][11].get<double>(), 11.0, 0.05);
  ASSERT_EQ(by_point.size(), 12u);
  for (const auto& [index, seen] : by_point) {
    SCOPED_TRACE(index);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["ready"], false);
    EXPECT_EQ(seen[0]["retrying"], true);
    EXPECT_FALSE(seen[0].contains("image"));
    EXPECT_EQ(seen[1]["ready"], true);
    EXPECT_TRUE(std::filesystem::file_size(seen[1]["image"].get<std::string>()) > 0);
  }
}

// Before the player reports anything, the file's own length starts the points.
TEST_F(SeekSessionTest, TheFilesOwnLengthServesWithoutThePlayer) {
  Start(45s);
  ASSERT_TRUE(events_.WaitFor(
      [](const std::vector<Event>& events) {
        for (const Event& e : events) {
          if (e["type"] == "seek-points") return true;
        }
        return false;
      },
      30s));
  for (const Event& e : events_.All()) {
    if (e["type"] == "seek-points") {
      EXPECT_NEAR(e["times"][6].get<double>(), 6.0, 0.05) << e;
    }
  }
}

}  // namespace
}  // namespace tovali::app
