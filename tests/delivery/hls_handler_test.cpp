/*
 * Drives the HLS handler directly, without a socket, over a folder of hand-written files. The
 * fixture gives the handler a snapshot callback that reads the fixture's own index and error, so a
 * test publishes a segment or stops the preparation by assigning those members between requests.
 * `Get` builds a request, runs the handler and returns the recorded answer. Two tests call the
 * frame functions without the handler, and one of these needs a real ffmpeg.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/tasks.h"
#include "delivery/hls_frames.h"
#include "delivery/hls_handler.h"
#include "delivery/remux_cache.h"
#include "media_files.h"
#include "state_shapes.h"
#include "temp_dir.h"

namespace tovali::delivery {
namespace {

using testing::RecordingWriter;
using testing::RunTool;
using tovali::testing::Shape;

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

// A preparation folder written by hand: two published segments of 1 and 2
// seconds, a third segment file that is not published yet, and one caption file.
class HlsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file contains its own name, so a body shows which segment was served.
    for (const char* name : {"seg-000000.ts", "seg-000001.ts", "seg-000002.ts"}) {
      ASSERT_TRUE(files::WriteAtomic(dir_.path() + "/" + name, std::string("bytes of ") + name, 0600, ".t-"));
    }
    // The first cue crosses the segment boundary at 1.0 s, so it also belongs to the second
    // subtitle segment. The other starts at 3.0 s, where the published part ends, and must stay
    // out of it.
    ASSERT_TRUE(files::WriteAtomic(dir_.path() + "/caption-0.vtt",
                                   "WEBVTT\n\n00:00.500 --> 00:01.500\nAcross\n\n00:03.000 --> 00:03.500\nLater\n",
                                   0600, ".t-"));
    serving_->cache = &cache_;
    serving_->dir = dir_.path();
    Track video;
    video.type = "video";
    Track subtitle;
    // The routes do not use this number: the track is served as sub-0, and sub-1 is not found.
    subtitle.index = 1;
    subtitle.type = "subtitle";
    serving_->info.tracks = {video, subtitle};
    // Longer than the 3 seconds published, so a frame time can lie within the video and still have
    // no segment.
    serving_->duration = 10;
    index_.target = 2;
    index_.segments = {{"seg-000000.ts", 1.0}, {"seg-000001.ts", 2.0}};
    // Evaluated at each call, so later changes to `index_` and `err_` reach a handler that already
    // exists.
    serving_->snapshot = [this] { return HlsSnapshot{index_, err_}; };
    handler_ = HlsHandler(serving_);
  }

  RecordingWriter Get(const std::string& path, const std::string& method = "GET",
                      const std::string& range = "", ContextPtr ctx = Context::Background()) {
    RecordingWriter w;
    http::Request r;
    r.method = method;
    r.path = path;
    r.ctx = std::move(ctx);
    if (!range.empty()) r.header.Set("Range", range);
    handler_(w, r);
    return w;
  }

  // Must stay declared before `cache_`, whose initializer uses its path; members are initialized
  // in declaration order.
  TempDir dir_;
  // No ffmpeg here: a frame request that runs anything fails visibly.
  Remux cache_{RemuxSettings{"/nonexistent/ffmpeg", "", dir_.path(), 0, nullptr}};
  std::shared_ptr<HlsServing> serving_ = std::make_shared<HlsServing>();
  HlsIndex index_;
  std::optional<Error> err_;
  http::Handler handler_;
};

TEST_F(HlsHandlerTest, ServesPlaylistsSubtitlesAndSegments) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;  // "" when only the start is checked below
  };
  // The index decides what is served, not the folder: seg-000002.ts and caption-0.vtt exist on
  // disk and still give 404. Numbers count only in their exact spelling, so sub-00 and 1.vtt are
  // refused although they would parse as valid numbers.
  const Case cases[] = {
      {"/master.m3u8", 200, kPlaylistType, ""},
      {"/video.m3u8", 200, kPlaylistType, ""},
      {"/sub-0.m3u8", 200, kPlaylistType, ""},
      {"/sub-0/000001.vtt", 200, "text/vtt; charset=utf-8",
       "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n00:00.500 --> 00:01.500\nAcross\n\n"},
      {"/seg-000001.ts", 200, "video/mp2t", "bytes of seg-000001.ts"},
      {"/seg-000002.ts", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/sub-1.m3u8", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/sub-00.m3u8", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/sub-0/000002.vtt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/sub-0/1.vtt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/raw.m3u8", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/caption-0.vtt", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"/../seg-000000.ts", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w = Get(c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
  }
  // The index is not complete yet, so the playlist carries no end tag and a player keeps asking
  // for more.
  EXPECT_EQ(Get("/video.m3u8").body,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXTINF:1.000000,\nseg-000000.ts\n#EXTINF:2.000000,\nseg-000001.ts\n");
  EXPECT_NE(Get("/master.m3u8").body.find("URI=\"sub-0.m3u8\""), std::string::npos);

  // The same handler now serves the third segment, and the end tag appears because the index is
  // complete.
  index_.complete = true;
  index_.segments.push_back({"seg-000002.ts", 1.0});
  EXPECT_EQ(Get("/seg-000002.ts").body, "bytes of seg-000002.ts");
  EXPECT_TRUE(Get("/sub-0.m3u8").body.ends_with("#EXTINF:1.000000,\nsub-0/000002.vtt\n#EXT-X-ENDLIST\n"));
}

TEST_F(HlsHandlerTest, RangesAndConditionsApply) {
  RecordingWriter part = Get("/seg-000000.ts", "GET", "bytes=0-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "bytes");
  // The total is 22: nine bytes of "bytes of " and thirteen of the file name.
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-4/22");
  EXPECT_FALSE(part.headers.Has("Last-Modified"));

  // The last 14 bytes are the final segment name, 13 characters, and its newline. Ranges therefore
  // work on generated playlists as well as on files.
  RecordingWriter tail = Get("/video.m3u8", "GET", "bytes=-14");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "seg-000001.ts\n");

  EXPECT_EQ(Get("/master.m3u8", "GET", "bytes=5000-").status, 416);

  // Built by hand because `Get` can only add a Range header. The star matches whatever exists, so
  // a GET is answered with 304 and no body.
  RecordingWriter w;
  http::Request r;
  r.method = "GET";
  r.path = "/seg-000000.ts";
  r.ctx = Context::Background();
  r.header.Set("If-None-Match", "*");
  handler_(w, r);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.body, "");
}

TEST_F(HlsHandlerTest, MissingFilesAndStoppedPreparations) {
  // The index still lists this segment. A published segment that has vanished gives 404, while
  // lost captions give 503.
  ASSERT_EQ(::unlink((dir_.path() + "/seg-000001.ts").c_str()), 0);
  ASSERT_EQ(::unlink((dir_.path() + "/caption-0.vtt").c_str()), 0);
  EXPECT_EQ(Get("/seg-000001.ts").status, 404);
  RecordingWriter subtitles = Get("/sub-0/000000.vtt");
  EXPECT_EQ(subtitles.status, 503);
  EXPECT_EQ(subtitles.body, "Subtitles unavailable");

  // The error is checked before the path: even /nothing gets 503 here instead of 404.
  err_ = Error("AirPlay preparation failed");
  for (const char* path : {"/master.m3u8", "/video.m3u8", "/seg-000000.ts", "/frame-100.jpg", "/nothing"}) {
    SCOPED_TRACE(path);
    RecordingWriter w = Get(path);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "Preparation stopped");
  }
}

TEST(FrameArgs, TakesTheSegmentHoldingTheTime) {
  HlsIndex index;
  index.segments = {{"seg-000000.ts", 1.0}, {"seg-000001.ts", 2.0}};
  // The second segment starts at 1.0 s, so 1.5 s becomes an offset of 0.500 within it. With -ss
  // after -i, ffmpeg decodes from the start of the segment and drops frames up to the offset, so
  // the offset need not fall on a key frame.
  auto args = FrameArgs("/c/x.hls", index, 1.5);
  ASSERT_TRUE(args.has_value());
  const std::vector<std::string> want = {"-nostdin", "-v", "error", "-threads", "1", "-i", "/c/x.hls/seg-000001.ts",
                                         "-ss", "0.500", "-map", "0:v:0", "-frames:v", "1",
                                         "-q:v", "2", "-f", "image2pipe", "pipe:1"};
  EXPECT_EQ(*args, want);
  EXPECT_EQ(FrameArgs("/c/x.hls", index, 0)->at(6), "/c/x.hls/seg-000000.ts");
  // A time on the boundary belongs to the segment that starts there. Argument 6 is the input path
  // and 8 the offset.
  EXPECT_EQ(FrameArgs("/c/x.hls", index, 1.0)->at(8), "0.000");
  // The segments cover 0 up to but not including 1.0 + 2.0 = 3.0.
  EXPECT_FALSE(FrameArgs("/c/x.hls", index, 3.0).has_value());
}

TEST_F(HlsHandlerTest, FrameRoutes) {
  struct Case {
    const char* path;
    const char* method;
    int status;
    const char* body;
  };
  // The number in the path is in milliseconds, so 1500 asks for 1.5 s. Only plain digits without a
  // leading zero are accepted; a sign, a fraction or an empty number gives 404.
  const Case cases[] = {
      // The frame's type is known before any run; HEAD asks for nothing more.
      {"/frame-1500.jpg", "HEAD", 200, ""},
      // A run is attempted, and this cache's ffmpeg does not exist.
      {"/frame-1500.jpg", "GET", 503, "Frame unavailable"},
      {"/frame-01500.jpg", "HEAD", 404, "404 page not found"},
      {"/frame-+1500.jpg", "HEAD", 404, "404 page not found"},
      {"/frame-1.5.jpg", "HEAD", 404, "404 page not found"},
      {"/frame-.jpg", "HEAD", 404, "404 page not found"},
      {"/frame-10000.jpg", "HEAD", 404, "404 page not found"},  // the video's end
      {"/frame-3000.jpg", "HEAD", 404, "404 page not found"},   // past the published segments
      {"/frame-0.jpg", "HEAD", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w = Get(c.path, c.method);
    // A HEAD answer may set headers only and leave the recorded status at 0, which counts as 200.
    EXPECT_EQ(w.status == 0 ? 200 : w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "image/jpeg");
    }
  }
}

// A stream-copied segment often has one key frame, at its start; a frame
// from its middle must still come out.
TEST(ServeFrame, MiddleOfASegmentWithOneKeyFrame) {
  TempDir dir;
  const std::string source = dir.path() + "/source.mkv";
  // Four seconds at 25 frames a second are 100 frames, so the key frame interval of 250 never
  // forces a second one.
  ProcessRun made = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc2=duration=4:size=160x120:rate=25", "-c:v", "libx264", "-g", "250", source});
  ASSERT_TRUE(made.status) << made.err;
  // Copying without encoding keeps the key frame layout, and the timestamp options keep the
  // segment on the source's timeline.
  made = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-copyts", "-start_at_zero", "-i", source, "-c", "copy",
                  "-f", "mpegts", "-mpegts_copyts", "1", dir.path() + "/seg-000000.ts"});
  ASSERT_TRUE(made.status) << made.err;
  HlsServing serving;
  Remux cache(RemuxSettings{"/usr/bin/ffmpeg", "", dir.path(), 0, nullptr});
  serving.cache = &cache;
  serving.dir = dir.path();
  serving.duration = 4;
  HlsIndex index;
  index.target = 4;
  index.segments = {{"seg-000000.ts", 4.0}};
  RecordingWriter w;
  http::Request r;
  r.method = "GET";
  r.path = "/frame-2500.jpg";
  r.ctx = Context::Background();
  // The index and the time are passed in, so this test sets no snapshot callback.
  ServeFrame(w, r, serving, index, 2.5);
  EXPECT_EQ(w.status, 200) << w.body;
  // FF D8 is the marker that starts a JPEG image.
  EXPECT_TRUE(w.body.starts_with("\xFF\xD8")) << w.body.size();
}

TEST_F(HlsHandlerTest, FrameWaitingForASlotEndsEmpty) {
  SlotQueue slots(1);
  // Takes the only slot, so the request below has to wait for as long as it lives.
  ASSERT_TRUE(slots.TryAcquire());
  Remux busy(RemuxSettings{"/nonexistent/ffmpeg", "", dir_.path(), 0, &slots});
  serving_->cache = &busy;
  // The request's own time ends long before the frame's 20 seconds would.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  RecordingWriter w = Get("/frame-1500.jpg", "GET", "", ctx);
  cancel();
  // Had a run been attempted, the nonexistent ffmpeg would have given 503. An empty 200 shows that
  // the request ended while still waiting.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  // The abandoned request neither kept a slot nor gave back the one held by the test.
  EXPECT_EQ(slots.InUse(), 1u);
  slots.Release();
}

// What a preparation keeps (segments, captions, ffmpeg's playlist) and a
// prepared copy, each replaced by something ffmpeg did not write: every
// reader answers at once, as for a missing or damaged file. Each round runs
// on a thread of its own, so a reader that waits fails the test instead of
// holding it up.
TEST_F(HlsHandlerTest, FilesReplacedByOtherShapesAnswerAtOnce) {
  const std::string segment = dir_.path() + "/seg-000000.ts";
  const std::string caption = dir_.path() + "/caption-0.vtt";
  const std::string playlist = dir_.path() + "/raw.m3u8";
  const std::string copy = dir_.path() + "/copy.mp4";
  const std::string valid_playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg-000000.ts\n#EXT-X-ENDLIST\n";
  TempDir aside;
  struct Answers {
    int segment = 0, subtitles = 0, frame = 0;
    std::string subtitles_body, frame_body;
    std::optional<Error> playlist, copy;
  };
  for (Shape shape : tovali::testing::AllShapes()) {
    SCOPED_TRACE(tovali::testing::ShapeName(shape));
    for (const std::string& path : {segment, caption, playlist, copy}) {
      // Removes folders as well as files, and accepts a path that does not exist, as the playlist
      // and the copy do not in the first round.
      std::filesystem::remove_all(path);
      ASSERT_TRUE(tovali::testing::Plant(path, shape, path == playlist ? valid_playlist : "WEBVTT\n\n", aside.path()));
    }
    // The detached thread shares ownership of the answers and the promise, so both stay valid for
    // it even after a timeout has ended the test.
    auto answers = std::make_shared<Answers>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> answered = done->get_future();
    std::thread([this, answers, done, playlist, copy] {
      answers->segment = Get("/seg-000000.ts", "HEAD").status;
      RecordingWriter subtitles = Get("/sub-0/000000.vtt");
      answers->subtitles = subtitles.status;
      answers->subtitles_body = subtitles.body;
      RecordingWriter frame = Get("/frame-500.jpg");
      answers->frame = frame.status;
      answers->frame_body = frame.body;
      // Only a failure is stored; an empty optional means the playlist was read.
      if (auto read = ReadHlsIndex(playlist); !read) answers->playlist = read.error();
      if (auto opened = cache_.Open(copy, Info{})) {
        opened->close();
      } else {
        answers->copy = opened.error();
      }
      // Comes last, after every answer is stored: the test reads them without a lock once the
      // future is ready.
      done->set_value();
    }).detach();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader is waiting";

    const bool not_regular = tovali::testing::NotRegular(shape);
    // A segment's content is not inspected, so any regular file is served with 200, whatever it
    // holds. The captions and the playlist go by `Refused` instead, a separate condition.
    EXPECT_EQ(answers->segment, not_regular ? 404 : 200);
    if (tovali::testing::Refused(shape)) {
      EXPECT_EQ(answers->subtitles, 503);
      EXPECT_EQ(answers->subtitles_body, "Subtitles unavailable");
      ASSERT_TRUE(answers->playlist.has_value());
      // The planted file must not be reported as missing, because something does exist at that
      // path.
      EXPECT_FALSE(answers->playlist->IsNotExist());
    } else {
      EXPECT_EQ(answers->subtitles, 200);
    }
    // Only a regular file goes to ffmpeg, which does not exist here.
    EXPECT_EQ(answers->frame, not_regular ? 404 : 503);
    EXPECT_EQ(answers->frame_body, not_regular ? "404 page not found" : "Frame unavailable");
    // For a regular file the outcome of opening the copy is left unchecked.
    if (not_regular) {
      ASSERT_TRUE(answers->copy.has_value());
      EXPECT_EQ(answers->copy->Text(), "invalid prepared file");
    }
    // Holds on both paths: a successful open was closed again, and a failed one must not leave a
    // pin behind.
    EXPECT_EQ(cache_.Pins(copy), 0);
  }
}

}  // namespace
}  // namespace tovali::delivery
