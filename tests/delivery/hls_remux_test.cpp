// Real preparations: ffmpeg repackages a generated Matroska file read from a
// named pipe, so the test decides how much of the file ffmpeg has seen and
// can watch the presentation while ffmpeg still works.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/tasks.h"
#include "delivery/hls_remux.h"
#include "delivery/media.h"
#include "media_files.h"
#include "remote/local/local.h"
#include "stream/store.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

using testing::RecordingWriter;
using testing::RunTool;

// Compared in full by the tests below, so a change of wording in the preparation must be made here
// too.
constexpr const char* kReusing = "Using the prepared AirPlay copy…";
constexpr const char* kWaiting = "Waiting to prepare this video for AirPlay…";
constexpr const char* kEndedEarly = "AirPlay preparation ended before the full video was ready";

// The size goes into the source separately, because the path given to ffmpeg may be a pipe, which
// has no useful size.
std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

// The names in a folder; empty when it does not exist.
std::vector<std::string> Names(const std::string& dir) {
  // readdir promises no order, so take a name by index only where a single one is expected.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

int CountPrefix(const std::vector<std::string>& names, const std::string& prefix) {
  int n = 0;
  for (const auto& name : names) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  // Counting "#EXTINF:" gives the number of segments in a playlist.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Feeds a file into a named pipe: the first part at once, the rest when the
// test says so, or never when the test ends the pipe early.
class Feeder {
 public:
  Feeder(std::string fifo, const std::string& file, double first_part) : fifo_(std::move(fifo)) {
    // A reader that went away must fail the write, not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    auto bytes = files::ReadFile(file);
    EXPECT_TRUE(bytes.has_value());
    data_ = bytes.value_or("");
    // Measured in bytes, not seconds: 0.75 passes on three quarters of the file's size.
    split_ = static_cast<std::size_t>(static_cast<double>(data_.size()) * first_part);
    // Started last, since Feed uses the pipe, the data and the split point set above.
    thread_ = std::thread([this] { Feed(); });
  }
  ~Feeder() {
    // Set before the signal, so that the woken thread sees it and skips the rest. The join must
    // come before the members go away, because the thread uses them.
    stop_ = true;
    more_.Fire();
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void More() { more_.Fire(); }
  // The thread closes the pipe without sending the rest, and ffmpeg takes that as the end of the
  // file.
  void EndEarly() {
    stop_ = true;
    more_.Fire();
  }

 private:
  void Feed() {
    int fd = -1;
    // Opening for writing fails until ffmpeg opens the pipe for reading.
    for (int i = 0; i < 1200 && fd < 0 && !stop_; ++i) {
      // A blocking open would hang for as long as nobody reads, and the destructor could then
      // never join the thread.
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Writes block again from here, so a full pipe makes the thread wait for ffmpeg instead of
    // failing.
    bool ok = Write(fd, 0, split_);
    // The pipe stays open during the wait, so ffmpeg sees neither more data nor an end. If the
    // test never speaks up, the rest is sent after 120 s.
    if (ok) (void)more_.WaitFor(std::chrono::seconds(120));
    if (ok && !stop_) Write(fd, split_, data_.size());
    ::close(fd);
  }
  bool Write(int fd, std::size_t from, std::size_t to) {
    while (from < to) {
      // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
      // stopped.
      ssize_t n = ::write(fd, data_.data() + from, to - from);
      if (n <= 0) return false;
      from += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string fifo_;
  std::string data_;
  std::size_t split_ = 0;
  // Set by the test's thread and read by the feeding one.
  std::atomic<bool> stop_{false};
  Signal more_;
  std::thread thread_;
};

// What the callbacks of a source saw; they run on the job's task.
struct Seen {
  Mutex mu;
  std::vector<std::string> progress GUARDED_BY(mu);
  std::vector<std::string> failures GUARDED_BY(mu);
  Signal failed;

  // Returns a copy made under the lock, so a test can compare it while the job's task goes on
  // reporting.
  std::vector<std::string> Progress() {
    MutexLock lock(mu);
    return progress;
  }
  std::vector<std::string> Failures() {
    MutexLock lock(mu);
    return failures;
  }
};

// The callbacks refer to seen, which must outlive every use of the source. Equal path and size
// give an equal key, and the reuse test depends on that to find the finished folder again.
Source LocalSource(const std::string& path, std::int64_t size, Seen& seen) {
  Source source;
  auto fs = std::make_shared<remote::Local>();
  remote::Entry entry{"segmented.mkv", path, size, 1, false, true};
  source.file = stream::File{fs, entry, stream::Store::Key(*fs, entry)};
  // With the player at 0 and a goal of 5 s, a preparation can be handed off long before ffmpeg has
  // read the whole file.
  source.buffer_seconds = 5;
  source.position = [] { return 0.0; };
  source.progress = [&seen](const std::string& text) {
    MutexLock lock(seen.mu);
    seen.progress.push_back(text);
  };
  // The text is stored before the signal fires, so a test woken by it finds the failure recorded.
  // The lock is released first so that the test does not have to wait for it.
  source.failed = [&seen](const Error& e) {
    {
      MutexLock lock(seen.mu);
      seen.failures.push_back(e.Text());
    }
    seen.failed.Fire();
  };
  return source;
}

// Calls the handler directly, without a server or a socket.
RecordingWriter Get(const Presentation& p, const std::string& path) {
  RecordingWriter w;
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.ctx = Context::Background();
  p.handler(w, r);
  return w;
}


class HlsRemuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inspects the real file and not the pipe, whose bytes can be read only once and are meant for
    // ffmpeg. A fatal failure here keeps the test body from running.
    auto info = InspectMedia(Context::Background(), "/usr/bin/ffprobe", testing::SegmentedMkv());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    info_ = *info;
    ASSERT_TRUE(HlsRemux(cache_).Supports(info_));
  }

  // A caller that gives up long after any of these preparations should have finished.
  ContextPtr Caller() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
    // Kept until TearDown: cancelling on return would hand the test a context that is already
    // dead.
    cancels_.push_back(cancel);
    return ctx;
  }
  void TearDown() override {
    for (auto& cancel : cancels_) cancel();
  }
  // The gate is free again: the next preparation may start.
  void ExpectGateFree() {
    // Waits a little instead of trying once, since the gate may be released shortly after the
    // caller has its result. The gate taken here is let go at the end of the statement.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    EXPECT_TRUE(cache_.AcquireGate(ctx).has_value());
    cancel();
  }

  // The order of these members counts: the folder's path comes from tmp_, and cache_ takes that
  // path and a pointer to slots_.
  TempDir tmp_;
  // Not created here, so a test can see whether a preparation got as far as making it.
  const std::string dir_ = tmp_.path() + "/airplay";
  SlotQueue slots_{2};
  Remux cache_{RemuxSettings{"/usr/bin/ffmpeg", "/usr/bin/ffprobe", dir_, 0, &slots_}};
  Info info_;
  std::vector<CancelFunc> cancels_;
};

// Follows one preparation from hand-off through completion to reuse. ffmpeg first gets three
// quarters of the file and then stalls on the pipe, which holds the presentation in its unfinished
// state for as long as the checks need.
TEST_F(HlsRemuxTest, PreparesWhilePlayingThenReusesTheFinishedFolder) {
  const std::string& mkv = testing::SegmentedMkv();
  Feeder feeder(tmp_.path() + "/feed.mkv", mkv, 0.75);
  Seen seen;
  Source source = LocalSource(tmp_.path() + "/feed.mkv", FileSize(mkv), seen);

  auto p = HlsRemux(cache_).Prepare(Caller(), source, info_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->entry_path, "master.m3u8");
  EXPECT_EQ(p->content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(p->mode, "hls-remux");
  EXPECT_EQ(p->default_subtitle, -1);
  EXPECT_NEAR(p->duration, 30, 0.1);
  EXPECT_TRUE(p->progressive);
  ASSERT_FALSE(seen.Progress().empty());
  // Lines about buffering may follow, so just the first is compared.
  EXPECT_EQ(seen.Progress()[0], kWaiting);
  EXPECT_EQ(CountPrefix(Names(dir_), ".hls-"), 1);

  // ffmpeg waits for the rest of the file: the playlist is open-ended.
  std::string early = Get(*p, "/video.m3u8").body;
  EXPECT_GE(CountOf(early, "#EXTINF:"), 1);
  EXPECT_EQ(CountOf(early, "#EXT-X-ENDLIST"), 0);
  EXPECT_EQ(CountOf(Get(*p, "/sub-0.m3u8").body, "#EXT-X-ENDLIST"), 0);

  feeder.More();
  std::string last;
  // Polls for up to a minute. The end mark is published after ffmpeg has exited, not when the last
  // segment is written.
  for (int i = 0; i < 600 && !last.ends_with("#EXT-X-ENDLIST\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = Get(*p, "/video.m3u8").body;
  }
  ASSERT_TRUE(last.ends_with("#EXT-X-ENDLIST\n")) << last;
  // More segments than before show that the rest of the file came through. The next check starts
  // at the first #EXTINF, leaving the header lines out of the comparison.
  EXPECT_GT(CountOf(last, "#EXTINF:"), CountOf(early, "#EXTINF:"));
  // Published segments never change; later ones are only appended.
  EXPECT_TRUE(last.substr(last.find("#EXTINF:")).starts_with(early.substr(early.find("#EXTINF:"))));
  EXPECT_TRUE(Get(*p, "/sub-0.m3u8").body.ends_with("#EXT-X-ENDLIST\n"));
  // "Across" runs over the boundary between the first two segments and must be in both, while
  // "Late" belongs to a later one.
  std::string first_vtt = Get(*p, "/sub-0/000000.vtt").body;
  EXPECT_NE(first_vtt.find("First"), std::string::npos) << first_vtt;
  EXPECT_NE(first_vtt.find("Across"), std::string::npos) << first_vtt;
  EXPECT_EQ(first_vtt.find("Late"), std::string::npos) << first_vtt;
  EXPECT_NE(Get(*p, "/sub-0/000001.vtt").body.find("Across"), std::string::npos);

  RecordingWriter frame = Get(*p, "/frame-1500.jpg");
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.headers.Get("Content-Type"), "image/jpeg");
  // JPEG data starts with FF D8. On failure the size is printed, as the body is not text.
  EXPECT_TRUE(frame.body.starts_with("\xFF\xD8")) << frame.body.size();

  // Players read the presentation over HTTP as a receiver would.
  auto server = http::Server::Listen("127.0.0.1", 0, p->handler);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // Port 0 lets the system pick a free port, so the address has to come from the server.
  const std::string url = "http://" + (*server)->Address() + "/master.m3u8";
  // ffmpeg reads subtitle renditions only when asked to be experimental.
  ProcessRun probe = RunTool({"/usr/bin/ffprobe", "-v", "error", "-strict", "experimental", "-show_entries",
                              "stream=codec_type", "-of", "csv=p=0", url});
  ASSERT_TRUE(probe.status.has_value()) << probe.status.error().Text() << ": " << probe.err;
  EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("audio"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("subtitle"), std::string::npos) << probe.out;
  const std::string played = tmp_.path() + "/played.vtt";
  // One run with two outputs: picture and sound are decoded and thrown away, and the captions are
  // written to a file. A broken segment in either makes the run report an error.
  ProcessRun play = RunTool({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-strict", "experimental", "-i", url,
                             "-map", "0:v:0", "-map", "0:a:0", "-f", "null", "-", "-map", "0:s:0", "-f",
                             "webvtt", played});
  EXPECT_TRUE(play.status.has_value()) << play.status.error().Text() << ": " << play.err;
  std::string cues = files::ReadFile(played).value_or("");
  for (const char* cue : {"First", "Across", "Late"}) EXPECT_NE(cues.find(cue), std::string::npos) << cues;
  // Closed before the presentation, whose handler it calls.
  EXPECT_TRUE((*server)->Close().has_value());

  p->close();
  // The finished folder is named after the source's key and the media info, which is how a later
  // preparation finds it. The working folder with its ".hls-" prefix must be gone by then.
  const std::string finished = cache_.EntryName("hls-v1", source.file.key, info_, ".hls");
  std::vector<std::string> names = Names(dir_);
  EXPECT_EQ(CountPrefix(names, ".hls-"), 0);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(dir_ + "/" + names[0], finished);
  // Closing gives back the pin, which marks an entry as in use.
  EXPECT_EQ(cache_.Pins(finished), 0);
  EXPECT_TRUE(seen.Failures().empty());
  ExpectGateFree();

  // Again, with a cache whose ffmpeg cannot run: nothing needs it.
  Remux again(RemuxSettings{"/nonexistent/ffmpeg", "", dir_, 0, nullptr});
  Seen seen_again;
  Source source_again = LocalSource(tmp_.path() + "/feed.mkv", FileSize(mkv), seen_again);
  auto reused = HlsRemux(again).Prepare(Caller(), source_again, info_);
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
  // No waiting line: a finished copy is handed out without queueing.
  EXPECT_EQ(seen_again.Progress(), std::vector<std::string>{kReusing});
  EXPECT_EQ(reused->mode, "hls-remux");
  EXPECT_TRUE(reused->progressive);
  EXPECT_EQ(Get(*reused, "/video.m3u8").body, last);
  // Each cache counts its own pins, and this one holds the folder while the reused presentation is
  // open.
  EXPECT_EQ(again.Pins(finished), 1);
  reused->close();
  // A second close must change nothing; otherwise the count would drop below zero.
  reused->close();
  EXPECT_EQ(again.Pins(finished), 0);
  // Closing a reused presentation leaves the finished folder for the next one.
  EXPECT_EQ(Names(dir_).size(), 1u);
}

TEST_F(HlsRemuxTest, ClosingWhileFfmpegRunsDeletesTheWorkingFolder) {
  const std::string& mkv = testing::SegmentedMkv();
  // The rest of the file is never sent, so ffmpeg is sure to be still running when the
  // presentation is closed.
  Feeder feeder(tmp_.path() + "/feed.mkv", mkv, 0.75);
  Seen seen;
  Source source = LocalSource(tmp_.path() + "/feed.mkv", FileSize(mkv), seen);
  auto p = HlsRemux(cache_).Prepare(Caller(), source, info_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(CountPrefix(names, ".hls-"), 1);
  const std::string working = dir_ + "/" + names[0];
  // The working folder is pinned as well while it is being filled and served.
  EXPECT_EQ(cache_.Pins(working), 1);

  p->close();
  // Checked at once without polling: close must return only after ffmpeg is stopped and its folder
  // deleted.
  EXPECT_TRUE(Names(dir_).empty());
  EXPECT_EQ(cache_.Pins(working), 0);
  // Stopping because the player closed is not a failure and must not be reported as one.
  EXPECT_TRUE(seen.Failures().empty());
  ExpectGateFree();
}

TEST_F(HlsRemuxTest, FailureAfterHandOffIsReportedAndStopsServing) {
  const std::string& mkv = testing::SegmentedMkv();
  Feeder feeder(tmp_.path() + "/feed.mkv", mkv, 0.75);
  Seen seen;
  Source source = LocalSource(tmp_.path() + "/feed.mkv", FileSize(mkv), seen);
  auto p = HlsRemux(cache_).Prepare(Caller(), source, info_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();

  // The file ends a quarter early: ffmpeg finishes without the whole video.
  feeder.EndEarly();
  // After the hand-off Prepare has already returned, so the failed callback is the way left to
  // report an error. It runs on the job's task, hence the wait.
  ASSERT_TRUE(seen.failed.WaitFor(std::chrono::seconds(60)));
  // ffmpeg treats the early end of the pipe as a normal end, so its exit alone proves nothing; the
  // published length has to reach the video's duration.
  EXPECT_EQ(seen.Failures(), std::vector<std::string>{kEndedEarly});
  RecordingWriter w = Get(*p, "/video.m3u8");
  // Segments already written are no longer offered once the preparation has failed.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Preparation stopped");

  p->close();
  // An incomplete folder is not kept under the finished name, where it would be reused as if
  // whole.
  EXPECT_TRUE(Names(dir_).empty());
  ExpectGateFree();
}

// Before the hand-off a failure is the return value of Prepare and the failed callback stays
// silent. Three programs stand for the ways to fail: one that cannot start, one that exits with an
// error, and one that exits well but leaves no playlist.
TEST_F(HlsRemuxTest, FailuresBeforeHandOff) {
  struct Case {
    const char* ffmpeg;
    const char* error;
  };
  const Case cases[] = {
      {"/nonexistent/ffmpeg", "Could not start AirPlay preparation"},
      {"/bin/false",
       "AirPlay preparation failed. Check the source connection and free disk space; local playback is still "
       "available"},
      // Exits at once without writing anything.
      {"/bin/true", kEndedEarly},
  };
  const std::string& mkv = testing::SegmentedMkv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    // A cache for each program, all sharing the fixture's slots, so the last check shows that each
    // failure gave its slot back.
    Remux cache(RemuxSettings{c.ffmpeg, "", dir_, 0, &slots_});
    Seen seen;
    // Names the plain file and not a pipe, since none of these programs reads its input.
    auto p = HlsRemux(cache).Prepare(Caller(), LocalSource(mkv, FileSize(mkv), seen), info_);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.error);
    EXPECT_EQ(seen.Progress(), std::vector<std::string>{kWaiting});
    EXPECT_TRUE(seen.Failures().empty());
    EXPECT_TRUE(Names(dir_).empty());
    EXPECT_EQ(slots_.InUse(), 0u);
  }
}

// Each refusal comes before ffmpeg starts. A missing duration is noticed first, before the folder
// is made.
TEST_F(HlsRemuxTest, RefusesBeforeAnyWork) {
  const std::string& mkv = testing::SegmentedMkv();
  Seen seen;
  Info no_duration = info_;
  no_duration.format.duration = "";
  auto p = HlsRemux(cache_).Prepare(Caller(), LocalSource(mkv, FileSize(mkv), seen), no_duration);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "This video does not provide a duration for AirPlay preparation");
  struct stat st {};
  EXPECT_NE(::stat(dir_.c_str(), &st), 0);  // not even the cache folder

  // A file larger than any disk.
  p = HlsRemux(cache_).Prepare(Caller(), LocalSource(mkv, std::int64_t{1} << 62, seen), info_);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "Not enough free disk space to prepare this video for AirPlay");
  // The space check may create the cache folder but must leave nothing in it.
  EXPECT_TRUE(Names(dir_).empty());

  // Another preparation holds the gate until this caller gives up.
  {
    // Held to the end of this block, so the preparation below cannot get past the gate.
    auto gate = cache_.AcquireGate(Context::Background());
    ASSERT_TRUE(gate.has_value());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    p = HlsRemux(cache_).Prepare(ctx, LocalSource(mkv, FileSize(mkv), seen), info_);
    cancel();
    ASSERT_FALSE(p.has_value());
    // The caller's own timeout comes back as such and is not turned into a preparation error.
    EXPECT_TRUE(p.error().IsDeadlineExceeded());
  }
  // The waiting line is sent after the gate is passed, so even the caller that timed out there saw
  // none.
  EXPECT_TRUE(seen.Progress().empty());
  ExpectGateFree();
}

TEST_F(HlsRemuxTest, ServesAPreparedMp4CopyFirst) {
  const std::string& mkv = testing::SegmentedMkv();
  Seen seen;
  Source source = LocalSource(mkv, FileSize(mkv), seen);
  // Made by hand, because no preparation has run to create it.
  ASSERT_TRUE(files::MakeDirs(dir_, 0700).has_value());
  // The content is no video. Getting it back unchanged shows that the copy is served as it stands
  // and that ffmpeg was not run.
  ASSERT_TRUE(files::WriteAtomic(cache_.CacheName(info_, source), "a prepared copy", 0600, ".remux-"));
  auto p = HlsRemux(cache_).Prepare(Caller(), source, info_);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The mode and the entry path are those of the MP4 copy, although the HLS preparation was asked.
  EXPECT_EQ(p->mode, "remux");
  EXPECT_EQ(p->entry_path, "video.mp4");
  EXPECT_EQ(seen.Progress(), std::vector<std::string>{kReusing});
  EXPECT_EQ(Get(*p, "/video.mp4").body, "a prepared copy");
  p->close();
  ExpectGateFree();
}

}  // namespace
}  // namespace tovali::delivery
