/*
 * Exercises file helpers on a real file system, each file test inside its own temporary folder.
 * The usual pattern is to set up names, call one helper, then list the folder to see that nothing
 * unexpected stayed behind. Temporaries are recognised by the prefix passed to each call, which is
 * why the tests use different ones for setup and for the helper being checked. The last test is
 * separate and compares digests, random strings and Base64 with fixed expectations.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/new_file.h"
#include "temp_dir.h"

namespace tovali {
namespace {

// Gives the entries in whatever order readdir returns them, hidden ones included, so a leftover
// temporary shows up too. A test that compares several names has to sort them first. The folder
// must exist and be readable.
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
  ASSERT_TRUE(files::WriteAtomic(path, "old", 0644, ".tovali-"));
  // The second mode differs from the first, so finding 0600 at the end shows that a replacement
  // takes the new mode and does not inherit 0644 from the old file.
  ASSERT_TRUE(files::WriteAtomic(path, "new contents", 0600, ".tovali-"));
  EXPECT_EQ(*files::ReadFile(path), "new contents");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Files, WriteAtomicFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string path = dir.path() + "/target";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // renaming a file over a folder fails
  auto written = files::WriteAtomic(path, "data", 0600, ".x-");
  EXPECT_FALSE(written);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"target"});
}

TEST(Files, RenameExclusiveNeverReplaces) {
  TempDir dir;
  std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
  ASSERT_TRUE(files::WriteAtomic(a, "A", 0600, ".t-"));
  ASSERT_TRUE(files::WriteAtomic(b, "B", 0600, ".t-"));
  auto refused = files::RenameExclusive(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kExists);
  EXPECT_EQ(*files::ReadFile(b), "B");
  EXPECT_TRUE(files::RenameExclusive(a, c));
  EXPECT_EQ(*files::ReadFile(c), "A");
  // The call before moved `a` to `c`, so now the source is missing and the destination is taken.
  // The missing source is what must be reported.
  EXPECT_TRUE(files::RenameExclusive(a, c).error().IsNotExist());
}

TEST(Files, MakeDirs) {
  TempDir dir;
  std::string deep = dir.path() + "/x/y/z";
  ASSERT_TRUE(files::MakeDirs(deep, 0700));
  ASSERT_TRUE(files::MakeDirs(deep, 0700));  // existing is fine
  struct stat info {};
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(files::WriteAtomic(dir.path() + "/file", "x", 0600, ".t-"));
  // A regular file stands where a folder is needed, so the call has to fail; only an existing
  // folder counts as success.
  EXPECT_FALSE(files::MakeDirs(dir.path() + "/file/sub", 0700));
}

TEST(NewFile, AppearsOnlyWhenCommittedAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir.path() + "/copy.mp4";
  {
    // Leaving this block destroys `dropped` without a commit, and that alone must remove the
    // temporary. Without the block it would live to the end of the test and the folder would not
    // be empty below.
    auto dropped = files::NewFile::Create(path, ".download-");
    ASSERT_TRUE(dropped) << dropped.error().Text();
    ASSERT_TRUE(dropped->Write("half"));
    // The bytes written so far sit under the temporary name, in the same folder as the
    // destination; "copy.mp4" is not there yet.
    EXPECT_EQ(names(dir.path()).size(), 1u);
    EXPECT_TRUE(names(dir.path())[0].starts_with(".download-"));
  }
  EXPECT_TRUE(names(dir.path()).empty());  // dropped uncommitted: nothing left

  auto out = files::NewFile::Create(path, ".download-");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Write("whole"));
  // Someone takes the name meanwhile: the commit refuses and keeps their file.
  ASSERT_TRUE(files::WriteAtomic(path, "theirs", 0600, ".t-"));
  auto committed = out->Commit();
  ASSERT_FALSE(committed);
  // Create succeeded while the name was still free, so this refusal has to come from the commit
  // itself. A check at creation alone would let the later file be overwritten.
  EXPECT_EQ(committed.error().Kind(), ErrorKind::kExists);
  EXPECT_EQ(*files::ReadFile(path), "theirs");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  auto again = files::NewFile::Create(path, ".download-");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write("whole"));
  ASSERT_TRUE(again->Commit());
  EXPECT_EQ(*files::ReadFile(path), "whole");
}

TEST(NewFile, RefusesEveryKindOfExistingNameWithoutOpeningIt) {
  TempDir dir;
  const std::string file = dir.path() + "/precious.txt", fifo = dir.path() + "/fifo",
                    link = dir.path() + "/dangling", folder = dir.path() + "/folder";
  ASSERT_TRUE(files::WriteAtomic(file, "precious", 0600, ".t-"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for writing would block
  // The link's target does not exist, so a check that follows links would call this name free. The
  // name itself has to count as taken.
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const auto& taken : {file, fifo, link, folder}) {
    auto refused = files::NewFile::Create(taken, ".download-");
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().Kind(), ErrorKind::kExists) << taken;
    EXPECT_EQ(refused.error().Text(), "Destination already exists");
  }
  EXPECT_EQ(*files::ReadFile(file), "precious");
  // The parent folder is missing, and Create must fail rather than make it.
  EXPECT_FALSE(files::NewFile::Create(dir.path() + "/no/such/folder/x", ".download-"));
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL. As a plain literal the text would end at
  // "nul.mp4", an ordinary name that Create has no reason to refuse.
  auto nul = files::NewFile::Create(dir.path() + "/nul.mp4\0/../../evil"s, ".download-");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "Paths and names cannot contain NUL characters");
  // The four are the file, fifo, link and folder made above; a temporary left by any refused call
  // would raise the count.
  EXPECT_EQ(names(dir.path()).size(), 4u);  // nothing written
}

TEST(Files, RemovesOnlyOurStaleTemporaries) {
  TempDir dir;
  // An ASSERT in here leaves just the lambda, so the test body carries on after a failure. The
  // ".w-" prefix is not among those cleaned below.
  const auto make = [&](const std::string& name, bool old) {
    ASSERT_TRUE(files::WriteAtomic(dir.path() + "/" + name, "x", 0600, ".w-"));
    if (old) {
      // The first entry is the access time, left untouched; the second sets the modification time
      // an hour back, well past the five-minute age used below.
      struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/" + name).c_str(), times, 0), 0);
    }
  };
  make(".block-old", true);
  make(".listing-old", true);
  make(".block-fresh", false);    // may still be in the middle of a write
  make(".other-old", true);       // not ours
  make("v2-block", true);         // not a temporary
  ASSERT_EQ(::mkdir((dir.path() + "/.block-folder").c_str(), 0700), 0);
  // Two are removed, ".block-old" and ".listing-old": each has a listed prefix and is 60 minutes
  // old against a limit of 5.
  EXPECT_EQ(files::RemoveStaleTemporaries(dir.path(), {".block-", ".listing-"}, std::chrono::minutes(5)), 2);
  auto left = names(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".block-folder", ".block-fresh", ".other-old", "v2-block"}));
}

TEST(Crypto, DigestsRandomAndBase64) {
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each of the 32 bytes becomes two hex digits, hence 64 characters.
  EXPECT_EQ(crypto::RandomHex(32).size(), 64u);
  EXPECT_NE(crypto::RandomHex(32), crypto::RandomHex(32));
  // Two bytes are 16 bits, which fill three 6-bit characters and leave one "=" to complete the
  // group of four. Passing false drops that padding.
  EXPECT_EQ(crypto::Base64("ab"), "YWI=");
  EXPECT_EQ(crypto::Base64("ab", false), "YWI");
  EXPECT_EQ(crypto::Base64(""), "");
}

}  // namespace
}  // namespace tovali
