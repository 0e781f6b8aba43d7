/*
 * Checks path helpers that work on text; the paths used need not exist.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace tovali {
namespace {

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* out;
  };
  // ".." removes the name before it. At the root there is nothing to remove and it vanishes, so
  // "/../x" gives "/x"; a relative path keeps it, so "a/../.." gives "..".
  for (auto c : {Case{"", "."}, Case{"/", "/"}, Case{"//", "/"}, Case{"a/b", "a/b"},
                 Case{"a//b/", "a/b"}, Case{"/a/./b/../c", "/a/c"}, Case{"/../x", "/x"},
                 Case{"../x", "../x"}, Case{"a/../..", ".."}, Case{"a/..", "."},
                 Case{"/movies/", "/movies"}, Case{"./a", "a"}}) {
    EXPECT_EQ(paths::Clean(c.in), c.out) << c.in;
  }
}

TEST(Paths, JoinBaseDir) {
  EXPECT_EQ(paths::Join({"/a", "b"}), "/a/b");
  // A leading slash in a later part does not restart at the root, and the joined result is
  // cleaned.
  EXPECT_EQ(paths::Join({"/a/", "/b/"}), "/a/b");
  EXPECT_EQ(paths::Join({"", "b"}), "b");
  EXPECT_EQ(paths::Join({"/", "../x"}), "/x");
  EXPECT_EQ(paths::Join({"", ""}), "");
  EXPECT_EQ(paths::Base("/a/b.mp4"), "b.mp4");
  EXPECT_EQ(paths::Base("/a/b/"), "b");
  EXPECT_EQ(paths::Base("/"), "/");
  EXPECT_EQ(paths::Dir("/a/b.mp4"), "/a");
  EXPECT_EQ(paths::Dir("/b.mp4"), "/");
  EXPECT_EQ(paths::Dir("b.mp4"), ".");
}

}  // namespace
}  // namespace tovali
