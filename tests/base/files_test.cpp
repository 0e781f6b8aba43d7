#include "base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "temp_dir.h"

namespace tovali {
namespace {

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* item = ::readdir(d)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

TEST(Files, WriteAtomicReplacesWithModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.path() + "/settings.json";
  ASSERT_TRUE(files::write_atomic(path, "old", 0644, ".tovali-"));
  ASSERT_TRUE(files::write_atomic(path, "new contents", 0600, ".tovali-"));
  EXPECT_EQ(*files::read_file(path), "new contents");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Files, WriteAtomicFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string path = dir.path() + "/target";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // renaming a file over a folder fails
  auto written = files::write_atomic(path, "data", 0600, ".x-");
  EXPECT_FALSE(written);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

TEST(Files, RenameExclusiveNeverReplaces) {
  TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
  ASSERT_TRUE(files::write_atomic(a, "A", 0600, ".t-"));
  ASSERT_TRUE(files::write_atomic(b, "B", 0600, ".t-"));
  auto refused = files::rename_exclusive(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::exists);
  EXPECT_EQ(*files::read_file(b), "B");
  EXPECT_TRUE(files::rename_exclusive(a, c));
  EXPECT_EQ(*files::read_file(c), "A");
  EXPECT_TRUE(files::rename_exclusive(a, c).error().is_not_exist());
}

TEST(Files, MakeDirs) {
  TempDir dir;
  std::string deep = dir.path() + "/x/y/z";
  ASSERT_TRUE(files::make_dirs(deep, 0700));
  ASSERT_TRUE(files::make_dirs(deep, 0700));  // existing is fine
  struct stat info {};
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(files::write_atomic(dir.path() + "/file", "x", 0600, ".t-"));
  EXPECT_FALSE(files::make_dirs(dir.path() + "/file/sub", 0700));
}

TEST(Crypto, DigestsRandomAndBase64) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::random_hex(32).size(), 64u);
  EXPECT_NE(crypto::random_hex(32), crypto::random_hex(32));
  EXPECT_EQ(crypto::base64("ab"), "YWI=");
  EXPECT_EQ(crypto::base64("ab", false), "YWI");
  EXPECT_EQ(crypto::base64(""), "");
}

}  // namespace
}  // namespace tovali
