#include "remote/local/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "temp_dir.h"

namespace tovali::remote {
namespace {

void write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(files::WriteAtomic(path, data, 0644, ".t-"));
}

TEST(Local, ListsSortedSkipsHiddenAndDoesNotFollowLinks) {
  TempDir dir;
  const std::string& d = dir.path();
  write(d + "/b.MKV", "bb");
  write(d + "/A.mp4", "a");
  write(d + "/a.txt", "");
  write(d + "/Movie.mp4", "");
  write(d + "/movie.mp4", "");
  write(d + "/.hidden.mp4", "");
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((d + "/sub").c_str(), (d + "/zlink").c_str()), 0);

  Local local;
  auto entries = local.List(Context::Background(), d);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "A.mp4", "a.txt", "b.MKV", "Movie.mp4",
                                             "movie.mp4", "zlink"}));
  const Entry& mkv = (*entries)[3];
  EXPECT_EQ(mkv.path, d + "/b.MKV");
  EXPECT_EQ(mkv.size, 2);
  EXPECT_TRUE(mkv.video);
  EXPECT_GT(mkv.modified, 1'600'000'000'000'000'000);
  EXPECT_TRUE((*entries)[0].dir);
  EXPECT_FALSE(entries->back().dir);  // the link to a folder is listed as a link

  auto missing = local.List(Context::Background(), d + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(Local, ReadAtReturnsShortReadsWithEndOfFile) {
  TempDir dir;
  std::string path = dir.path() + "/v.mp4";
  std::string data(1000, 'x');
  for (int i = 0; i < 1000; ++i) data[i] = static_cast<char>(i % 251);
  write(path, data);
  Local local;
  struct Case {
    std::int64_t offset;
    std::size_t ask;
    std::size_t got;
    bool eof;
  };
  for (auto c : {Case{0, 100, 100, false}, Case{990, 100, 10, true}, Case{1000, 100, 0, true},
                 Case{5000, 10, 0, true}, Case{900, 100, 100, false}}) {
    std::vector<char> buffer(c.ask);
    auto read = local.ReadAt(Context::Background(), path, buffer, c.offset);
    EXPECT_EQ(read.count, c.got) << c.offset;
    EXPECT_EQ(read.Eof(), c.eof) << c.offset;
    EXPECT_EQ(std::string(buffer.data(), read.count), data.substr(std::min<std::size_t>(c.offset, 1000), c.got));
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::vector<char> buffer(10);
  auto read = local.ReadAt(ctx, path, buffer, 0);
  ASSERT_FALSE(read.status);
  EXPECT_TRUE(read.status.error().IsCanceled());
  EXPECT_FALSE(local.OpenRange(ctx, path, 0));
  EXPECT_TRUE(local.ReadAt(Context::Background(), dir.path() + "/none", buffer, 0)
                  .status.error().IsNotExist());
}

TEST(Local, OpenRangeStreamsFromTheOffsetToTheEnd) {
  TempDir dir;
  std::string path = dir.path() + "/v.mp4";
  write(path, "0123456789");
  Local local;
  auto reader = local.OpenRange(Context::Background(), path, 4);
  ASSERT_TRUE(reader);
  std::string got;
  char buffer[4];
  for (int i = 0; i < 10; ++i) {
    auto n = (*reader)->Read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().IsEof());
      break;
    }
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "456789");
}

TEST(Local, RenameNeverReplacesAndWantsAbsoluteDestinations) {
  TempDir dir;
  const std::string& d = dir.path();
  write(d + "/a.mp4", "A");
  write(d + "/b.mp4", "B");
  Local local;
  auto ctx = Context::Background();
  struct Case {
    std::string to;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {d + "/b.mp4", "Destination already exists"},
           {"movies/x.mp4", "Destination must be an absolute path"},
       }) {
    auto renamed = local.Rename(ctx, d + "/a.mp4", c.to);
    ASSERT_FALSE(renamed) << c.to;
    EXPECT_EQ(renamed.error().Text(), c.error);
  }
  EXPECT_EQ(*files::ReadFile(d + "/a.mp4"), "A");
  EXPECT_EQ(*files::ReadFile(d + "/b.mp4"), "B");

  // An existing relative destination reports the existence first.
  ASSERT_EQ(::chdir(d.c_str()), 0);
  EXPECT_EQ(local.Rename(ctx, d + "/a.mp4", "b.mp4").error().Text(), "Destination already exists");

  ASSERT_TRUE(local.Rename(ctx, d + "/a.mp4", d + "/c.mp4"));
  EXPECT_EQ(*files::ReadFile(d + "/c.mp4"), "A");
  EXPECT_FALSE(local.Rename(ctx, d + "/a.mp4", d + "/d.mp4"));  // the system's error passes through
}

}  // namespace
}  // namespace tovali::remote
