/*
 * Checks the seekable reader that serves an opened state file as HTTP content. Each test writes
 * ten bytes, opens the file and then changes it on disk, by appending or truncating, before the
 * first read. The open file sits behind a shared pointer, so several content objects can read it,
 * each from its own position.
 */
#include "base/state_file_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "temp_dir.h"

namespace tovali {
namespace {

std::shared_ptr<const files::StateFile> Open(const std::string& path) {
  // The bound of 1 MiB is far above the ten bytes written here, so size is no reason for a
  // refusal.
  auto file = files::OpenStateFile(path, 1 << 20);
  EXPECT_TRUE(file.has_value());
  return std::make_shared<const files::StateFile>(std::move(*file));
}

// Reads everything from the current position on, in pieces of `piece` bytes.
std::string ReadRest(http::Content& content, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  // The cap ends the loop even if the content never reports its end, so a faulty reader fails a
  // comparison instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    auto got = content.Read(buffer);
    if (!got) {
      EXPECT_TRUE(got.error().IsEof()) << got.error().Text();
      break;
    }
    out.append(buffer.data(), *got);
  }
  return out;
}

TEST(StateFileContent, SeeksAndReadsWithinTheSizeSeenAtOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/file";
  ASSERT_TRUE(files::WriteAtomic(path, "0123456789", 0600, ".t-"));
  auto file = Open(path);
  ASSERT_NE(file, nullptr);
  // Bytes added after the open are not served: the answer's length was
  // decided from the size seen at open.
  std::ofstream(path, std::ios::app) << "grown";

  http::StateFileContent content(file, path);
  EXPECT_EQ(ReadRest(content, 3), "0123456789");

  struct Case {
    const char* name;
    std::int64_t offset;
    http::SeekOrigin origin;
    std::int64_t position;
    std::string rest;
  };
  // The end means the size at open: -2 lands on 10 - 2 = 8, although the file on disk now has 15
  // bytes. Seeking past the end succeeds and reads nothing.
  const Case cases[] = {
      {"from the start", 4, http::SeekOrigin::kStart, 4, "456789"},
      {"from the end", -2, http::SeekOrigin::kEnd, 8, "89"},
      {"past the end", 20, http::SeekOrigin::kStart, 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = content.Seek(c.offset, c.origin);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, c.position);
    EXPECT_EQ(ReadRest(content, 4), c.rest);
  }
  ASSERT_TRUE(content.Seek(2, http::SeekOrigin::kStart).has_value());
  auto here = content.Seek(3, http::SeekOrigin::kCurrent);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(*here, 5);
  // The refused seek must leave the position at 5; the last read of `content` relies on it.
  EXPECT_FALSE(content.Seek(-1, http::SeekOrigin::kStart).has_value());

  // Another request over the same descriptor keeps its own position.
  http::StateFileContent other(file, path);
  EXPECT_EQ(ReadRest(other, 64), "0123456789");
  EXPECT_EQ(ReadRest(content, 64), "56789");
}

TEST(StateFileContent, AFileCutShortAfterTheOpenEndsTheReadWithUnexpectedEof) {
  TempDir dir;
  const std::string path = dir.path() + "/file";
  ASSERT_TRUE(files::WriteAtomic(path, "0123456789", 0600, ".t-"));
  auto file = Open(path);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::truncate(path.c_str(), 4), 0);

  http::StateFileContent content(file, path);
  std::string buffer(64, '\0');
  // The four bytes left come back as a success. Only the next read fails, and not with a plain end
  // of file, because six of the ten bytes are missing.
  auto first = content.Read(buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buffer.data(), *first), "0123");
  auto second = content.Read(buffer);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrorKind::kUnexpectedEof));
}

}  // namespace
}  // namespace tovali
