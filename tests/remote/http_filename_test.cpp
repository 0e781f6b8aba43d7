// How an HTTP video is named from Content-Disposition and the URL's path.
#include <gtest/gtest.h>

#include "remote/http/http_filename.h"

namespace tovali::remote {
namespace {

TEST(DispositionFilename, Cases) {
  struct Case {
    const char* header;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"attachment; filename=clip.mkv", "clip.mkv"},
      {"attachment; filename=\"my clip.mkv\"", "my clip.mkv"},
      {"Attachment; FILENAME=\"x.mp4\";", "x.mp4"},
      {"inline; filename=\"a\\\"b.mp4\"", "a\"b.mp4"},
      // Unescaped Windows paths keep their backslashes.
      {"attachment; filename=\"..\\x\\movie.mp4\"", "..\\x\\movie.mp4"},
      {"attachment; filename*=UTF-8''caf%C3%A9.mp4", "caf\xC3\xA9.mp4"},
      {"attachment; filename=plain.mp4; filename*=UTF-8''better.mp4", "better.mp4"},
      {"attachment; filename*0=\"long \"; filename*1=name.mkv", "long name.mkv"},
      {"attachment; filename*0*=UTF-8''caf%C3; filename*1*=%A9; filename*2=.mp4", "caf\xC3\xA9.mp4"},
      {"attachment; filename=short.mp4; filename*0=split; filename*1=.mp4", "split.mp4"},
      {"attachment; filename=short.mp4; filename*1=orphan.mp4", "short.mp4"},  // no piece 0
      {"attachment; filename*0*=koi8-r''%C1; filename=short.mp4", "short.mp4"},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename", std::nullopt},
      {"attachment; filename=a.mp4; filename=b.mp4", std::nullopt},
      {"; filename=a.mp4", std::nullopt},
      {"attachment; filename=\"unterminated", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(DispositionFilename(c.header), c.name);
  }
}

TEST(VideoName, Cases) {
  struct Case {
    const char* in;
    const char* name;
  };
  const Case cases[] = {
      {"movie.mp4", "movie.mp4"},
      {"..\\x\\movie.mp4", "movie.mp4"},
      {"dir/movie.mp4/", "movie.mp4"},
      {"a\x01" "b\x7f.mp4", "ab.mp4"},
      {"", "HTTP video"},
      {"/", "HTTP video"},
      {".", "HTTP video"},
      {"..", "HTTP video"},
      {"\\", "HTTP video"},
      {"\x01", "HTTP video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VideoName(c.in), c.name);
  }
}

TEST(PathBase, Cases) {
  EXPECT_EQ(PathBase(""), ".");
  EXPECT_EQ(PathBase("/"), "/");
  EXPECT_EQ(PathBase("///"), "/");
  EXPECT_EQ(PathBase("/a/b.mp4"), "b.mp4");
  EXPECT_EQ(PathBase("/a/b.mp4//"), "b.mp4");
  EXPECT_EQ(PathBase("b.mp4"), "b.mp4");
}

}  // namespace
}  // namespace tovali::remote
