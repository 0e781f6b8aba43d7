// Which ffprobe the AirPlay inspection runs.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/airplay.h"
#include "base/files.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

void MakeProgram(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Restores PATH when the test ends.
class PathSetting {
 public:
  explicit PathSetting(const std::string& value) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathSetting() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(FfprobeFor, BesideThenSearchPathThenBesideAnyway) {
  TempDir dir;
  const std::string tools = dir.path() + "/tools";
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_TRUE(files::MakeDirs(tools, 0700));
  ASSERT_TRUE(files::MakeDirs(elsewhere, 0700));
  const std::string ffmpeg = tools + "/ffmpeg";
  MakeProgram(ffmpeg);

  {
    PathSetting path(dir.path() + "/missing::" + elsewhere);
    // Nothing anywhere: the path beside ffmpeg, whose run will say what is wrong.
    EXPECT_EQ(FfprobeFor(ffmpeg), tools + "/ffprobe");
    // Only on the search path, after an empty and a missing entry.
    MakeProgram(elsewhere + "/ffprobe");
    EXPECT_EQ(FfprobeFor(ffmpeg), elsewhere + "/ffprobe");
    // Beside ffmpeg wins.
    MakeProgram(tools + "/ffprobe");
    EXPECT_EQ(FfprobeFor(ffmpeg), tools + "/ffprobe");
  }
  // A file that is not executable does not count.
  ASSERT_EQ(::chmod((tools + "/ffprobe").c_str(), 0644), 0);
  PathSetting path(elsewhere);
  EXPECT_EQ(FfprobeFor(ffmpeg), elsewhere + "/ffprobe");
}

}  // namespace
}  // namespace tovali::app
