/*
 * Checks how a Pipeline picks the way to present a video, and how the Direct strategy serves an
 * MP4 file as it is. Prepare is expected to inspect the source, stop on an error or an ended
 * context, ask the strategies in order and leave the outcome to the first that supports the file.
 * FakeStrategy covers the order and the errors with counters; real files from Media then go
 * through the real selection rules. The Direct tests call the returned handler with requests built
 * by hand, so no server runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "delivery/direct.h"
#include "remote/local/local.h"
#include "stream/store.h"
#include "temp_dir.h"
#include "delivery/strategy.h"
#include "media_files.h"

namespace tovali::delivery {
namespace {

// Compared as a whole, so a change to the pipeline's wording has to be made here too.
constexpr const char* kNoStrategy =
    "AirPlay currently supports 8-bit H.264 video with AAC audio in MP4/MOV, and can prepare compatible MKV "
    "files. This video's codecs require a conversion that is not supported yet. Local playback is still available";

// A strategy whose answers are set by the test and which counts what it was asked.
class FakeStrategy final : public Strategy {
 public:
  // The result may be a presentation or an error, and each Prepare call returns a copy of it.
  FakeStrategy(bool supports, Result<Presentation> result) : supports_(supports), result_(std::move(result)) {}
  Result<Presentation> Prepare(const ContextPtr&, const Source&, const Info&) override {
    ++prepared;
    return result_;
  }
  bool Supports(const Info&) const override {
    ++asked;
    return supports_;
  }
  // Mutable because Supports is const and still has to count its calls.
  mutable int asked = 0;
  int prepared = 0;

 private:
  bool supports_;
  Result<Presentation> result_;
};

Presentation WithMode(std::string mode) {
  Presentation p;
  p.mode = std::move(mode);
  return p;
}

// The inspection succeeds with an empty Info, so only the fakes' answers steer the choice. The
// caller keeps its own shared pointers and can read the counters after the pipeline, often a
// temporary, is gone.
Pipeline Of(std::vector<std::shared_ptr<FakeStrategy>> fakes) {
  Pipeline p;
  p.inspect = [](const ContextPtr&, const Source&) -> Result<Info> { return Info{}; };
  for (auto& f : fakes) p.strategies.push_back(f);
  return p;
}

TEST(Pipeline, FirstSupportingStrategyDecides) {
  auto no = std::make_shared<FakeStrategy>(false, WithMode("no"));
  auto yes = std::make_shared<FakeStrategy>(true, WithMode("yes"));
  auto later = std::make_shared<FakeStrategy>(true, WithMode("later"));
  // The first strategy is asked but never prepares, the second decides, and the third must not
  // even be asked.
  auto got = Of({no, yes, later}).Prepare(Context::Background(), Source{});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->mode, "yes");
  EXPECT_EQ(no->prepared, 0);
  EXPECT_EQ(later->asked, 0);
}

TEST(Pipeline, ChosenStrategysErrorIsFinal) {
  // The later strategy would succeed, but a failure after the choice must not fall through to it.
  // The error keeps both its text and its kind.
  auto failing = std::make_shared<FakeStrategy>(true, Fail(Error("disk full", ErrorKind::kResourceExhausted)));
  auto later = std::make_shared<FakeStrategy>(true, WithMode("later"));
  auto got = Of({failing, later}).Prepare(Context::Background(), Source{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "disk full");
  EXPECT_EQ(got.error().Kind(), ErrorKind::kResourceExhausted);
  EXPECT_EQ(later->asked, 0);
}

TEST(Pipeline, NoStrategyGivesTheConversionMessage) {
  auto no = std::make_shared<FakeStrategy>(false, WithMode("no"));
  // An empty list and a list where every strategy declines must end in the same message.
  for (const Pipeline& p : {Of({}), Of({no})}) {
    auto got = p.Prepare(Context::Background(), Source{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), kNoStrategy);
  }
}

TEST(Pipeline, InspectionErrorAndEndedContextStopBeforeStrategies) {
  auto yes = std::make_shared<FakeStrategy>(true, WithMode("yes"));
  Pipeline failing = Of({yes});
  failing.inspect = [](const ContextPtr&, const Source&) -> Result<Info> { return Fail("probe failed"); };
  auto got = failing.Prepare(Context::Background(), Source{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "probe failed");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Pipeline cancelled = Of({yes});
  // The hand-over is abandoned while inspection runs.
  cancelled.inspect = [cancel = cancel](const ContextPtr&, const Source&) -> Result<Info> {
    // The inspection itself reports success, so the cancellation is noticed only if the pipeline
    // looks at the context again before it asks a strategy.
    cancel();
    return Info{};
  };
  got = cancelled.Prepare(ctx, Source{});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsCanceled());
  // Both pipelines above share this strategy, so a count of 0 covers the failed inspection as well
  // as the cancelled one.
  EXPECT_EQ(yes->asked, 0);
}

// A stand-in for the repackaging strategy with the real Matroska rule.
class MatroskaOnly final : public Strategy {
 public:
  // Only the mode is filled in, which is enough to show that this strategy was chosen; nothing is
  // repackaged.
  Result<Presentation> Prepare(const ContextPtr&, const Source&, const Info&) override {
    return WithMode("hls-remux");
  }
  bool Supports(const Info& info) const override { return MatroskaSupports(info); }
};

TEST(Pipeline, ChoosesByRealFiles) {
  struct Case {
    const char* name;
    std::string path;
    std::string mode;  // empty: no strategy
  };
  const auto& media = testing::Media();
  // The last file is an MP4 too, but its video is MPEG-4 Part 2. Direct must therefore look at the
  // codec and not just the container, and the Matroska rule must decline it as well.
  const Case cases[] = {
      {"mp4", media.mp4, "direct"},
      {"mkv", media.mkv, "hls-remux"},
      {"mpeg-4 part 2", media.mpeg4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    // Inspection ignores the empty Source and probes the case's path, which the lambda holds as
    // its own copy.
    p.inspect = [path = c.path](const ContextPtr& ctx, const Source&) {
      return InspectMedia(ctx, "/usr/bin/ffprobe", path);
    };
    p.strategies = {std::make_shared<Direct>(), std::make_shared<MatroskaOnly>()};
    auto got = p.Prepare(Context::Background(), Source{});
    if (c.mode.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), kNoStrategy);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->mode, c.mode);
    }
  }
}

TEST(Direct, PresentsTheFileAsVideoMp4) {
  // The Source has neither store nor file, so this test checks only what needs no bytes: the
  // description and the refusal of other paths.
  auto got = Direct().Prepare(Context::Background(), Source{}, Info{});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->entry_path, "video.mp4");
  EXPECT_EQ(got->content_type, "video/mp4");
  EXPECT_EQ(got->mode, "direct");
  EXPECT_EQ(got->default_subtitle, -1);
  EXPECT_EQ(got->duration, 0);
  EXPECT_FALSE(got->progressive);
  EXPECT_FALSE(got->close);
  ASSERT_TRUE(got->handler);

  // The last path begins with the entry path, so the handler has to match the whole path and not a
  // prefix.
  for (const char* path : {"/master.m3u8", "/", "/video.mp4/x"}) {
    SCOPED_TRACE(path);
    testing::RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.ctx = Context::Background();
    got->handler(w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_NE(w.body.find("404 page not found"), std::string::npos);
  }
}

TEST(Direct, ServesTheFileThroughTheStreamCache) {
  TempDir dir;
  const std::string path = dir.path() + "/clip.mp4";
  const std::string bytes = "0123456789abcdef";
  ASSERT_TRUE(files::WriteAtomic(path, bytes, 0600, ".clip-").has_value());
  auto store = stream::Store::Create(dir.path() + "/blocks", 1 << 30);
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  Source source;
  source.store = store->get();
  // The entry states the file's real length, 16 bytes, and the returned handle is what ties the
  // Source to the store.
  source.file = (*store)->Register(std::make_shared<remote::Local>(),
                                   remote::Entry{"clip.mp4", path, static_cast<std::int64_t>(bytes.size()), 1, false, true});
  auto p = Direct().Prepare(Context::Background(), source, Info{});
  ASSERT_TRUE(p.has_value()) << p.error().Text();

  testing::RecordingWriter w;
  http::Request r;
  r.method = "GET";
  r.path = "/video.mp4";
  r.ctx = Context::Background();
  // Both ends of a byte range are included, so 4-9 asks for six of the 16 bytes, "456789", and the
  // status is 206 instead of 200.
  r.header.Set("Range", "bytes=4-9");
  p->handler(w, r);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.body, "456789");
  EXPECT_EQ(w.headers.Get("Content-Type"), "video/mp4");
  (*store)->Close();
}

}  // namespace
}  // namespace tovali::delivery
