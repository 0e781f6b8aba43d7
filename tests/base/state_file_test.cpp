/*
 * Exercises bounded reading of state files: which kinds of file are refused, which sizes pass, and
 * what happens when a file grows between open and read. The tests build files in a temporary
 * folder, then use either the one-step `ReadStateFile` or `OpenStateFile` followed by a read on
 * the open file. A missing file has an error of its own, kept apart from a refusal.
 */
#include "base/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "temp_dir.h"

namespace tovali {
namespace {

// Inclusive: a file of exactly this size is read, one byte more is refused.
constexpr std::uint64_t kBound = 1 << 20;

struct Shape {
  std::string name;
  // Needs a path that does not exist yet; mkfifo, symlink, mkdir and O_EXCL all fail on one that
  // does.
  std::function<void(const std::string& path)> make;
};

// A failed ASSERT leaves only this helper; the calling test goes on.
void WriteBytes(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(files::WriteAtomic(path, bytes, 0600, ".t-"));
}

void Sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so the 1 GB case needs hardly any disk space where the
  // file system supports holes.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Every shape that is not a regular file within the bound is refused at once:
// none of these may block, follow a link or read past the bound.
TEST(StateFile, RefusesEveryShapeButARegularFileWithinItsBound) {
  TempDir dir;
  const std::string fifo = dir.path() + "/a-fifo";
  // Nothing opens this fifo for writing, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = dir.path() + "/target";
  WriteBytes(target, "kept");

  const std::vector<Shape> refused = {
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symlink to a fifo", [&](const std::string& p) { ASSERT_EQ(::symlink(fifo.c_str(), p.c_str()), 0); }},
      {"symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"symlink to a regular file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"sparse 1 GB", [](const std::string& p) { Sparse(p, off_t{1} << 30); }},
      {"one byte over the bound", [](const std::string& p) { Sparse(p, kBound + 1); }},
  };
  for (const auto& shape : refused) {
    SCOPED_TRACE(shape.name);
    // The position in the vector names the file, giving each shape a fresh path.
    const std::string path = dir.path() + "/" + std::to_string(&shape - refused.data());
    shape.make(path);
    auto read = files::ReadStateFile(path, kBound);
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().IsNotExist());
  }

  auto missing = files::ReadStateFile(dir.path() + "/missing", kBound);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(StateFile, ReadsARegularFileUpToItsBound) {
  TempDir dir;
  const std::string small = dir.path() + "/small";
  WriteBytes(small, "settings");
  EXPECT_EQ(*files::ReadStateFile(small, kBound), "settings");

  const std::string empty = dir.path() + "/empty";
  WriteBytes(empty, "");
  EXPECT_EQ(*files::ReadStateFile(empty, kBound), "");

  const std::string exact = dir.path() + "/exact";
  WriteBytes(exact, std::string(kBound, 'x'));
  auto whole = files::ReadStateFile(exact, kBound);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kBound);
}

TEST(StateFile, AFileThatGrowsPastItsBoundAfterTheOpenIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/growing";
  WriteBytes(path, "short");
  auto file = files::OpenStateFile(path, 16);
  ASSERT_TRUE(file.has_value());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // Five bytes passed the bound of 16 at open; now there are 21, so `ReadAll` cannot rely on the
  // earlier size.
  ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
  ::close(fd);
  EXPECT_FALSE(file->ReadAll().has_value());
}

TEST(StateFile, ReadAtReadsExactlyOrReportsTheShortFile) {
  TempDir dir;
  const std::string path = dir.path() + "/block";
  WriteBytes(path, "0123456789");
  auto file = files::OpenStateFile(path, kBound);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Size(), 10u);
  char out[4];
  ASSERT_TRUE(file->ReadAt(3, out, 4));
  EXPECT_EQ(std::string(out, 4), "3456");
  // Asks for bytes 8 to 11 where only 8 and 9 exist: an error, not a partial success.
  auto past = file->ReadAt(8, out, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(ErrorKind::kUnexpectedEof));
}

}  // namespace
}  // namespace tovali
