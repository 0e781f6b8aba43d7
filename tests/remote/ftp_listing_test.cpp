// Listing lines as vsftpd, ProFTPD and Pure-FTPd write them.
#include "remote/ftp_listing.h"

#include <gtest/gtest.h>

namespace tovali::remote {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-10 12:00:00 UTC
constexpr std::int64_t kNow = 1710072000;

TEST(FtpListing, ListLines) {
  using Type = FtpItem::Type;
  struct Case {
    const char* line;
    const char* name;
    std::int64_t size;
    std::int64_t modified;  // Unix seconds
    Type type;
  };
  for (const auto& c : std::vector<Case>{
           // vsftpd: numeric owners, recent files with a time, older with a year
           {"-rw-r--r--    1 1000     1000      1048576 Mar 09 18:30 clip one.mp4", "clip one.mp4",
            1048576, 1710009000, Type::file},
           {"drwxr-xr-x    2 1000     1000         4096 Jan 02  2021 Old Shows", "Old Shows", 4096,
            1609545600, Type::folder},
           {"lrwxrwxrwx    1 0        0               4 Mar 01 09:00 latest -> sub", "latest", 4,
            1709283600, Type::link},
           // a date in December seen in March belongs to the year before
           {"-rw-r--r--    1 1000     1000            7 Dec 24 20:15 xmas.mkv", "xmas.mkv", 7,
            1703448900, Type::file},
           // ProFTPD: user and group names
           {"-rw-r--r--   1 ftpuser  ftpgroup 734003200 Feb 29 23:59 movie.mkv", "movie.mkv",
            734003200, 1709251140, Type::file},
           {"drwxr-xr-x   3 ftpuser  ftpgroup     4096 Sep 12  2019 .", ".", 4096, 1568246400,
            Type::folder},
           // Pure-FTPd: no group column in some setups
           {"-rw-r--r--    1 owner  5 Mar 10 01:02 a.ts", "a.ts", 5, 1710032520, Type::file},
           // DOS / IIS style
           {"03-09-24  06:30PM              1048576 show.mp4", "show.mp4", 1048576, 1710009000,
            Type::file},
           {"01-02-2021  09:05AM       <DIR>          Folder Name", "Folder Name", 0, 1609578300,
            Type::folder},
       }) {
    auto item = parse_list_line(c.line, kNow);
    ASSERT_TRUE(item) << c.line;
    EXPECT_EQ(item->name, c.name) << c.line;
    EXPECT_EQ(item->size, c.size) << c.line;
    EXPECT_EQ(item->modified, c.modified * kSecond) << c.line;
    EXPECT_EQ(item->type, c.type) << c.line;
  }
  for (auto line : {"total 12", "", "garbage", "-rw-r--r-- 1 a b notasize Mar 09 18:30 x",
                    "-rw-r--r-- 1 a b 10 Foo 09 18:30 x"}) {
    EXPECT_FALSE(parse_list_line(line, kNow)) << line;
  }
}

TEST(FtpListing, MlsdLines) {
  using Type = FtpItem::Type;
  struct Case {
    const char* line;
    const char* name;
    std::int64_t size;
    std::int64_t modified;  // nanoseconds
    Type type;
  };
  for (const auto& c : std::vector<Case>{
           // ProFTPD
           {"modify=20240309183000;perm=adfr;size=1048576;type=file;unique=FD01U2;UNIX.group=1000; "
            "clip one.mp4",
            "clip one.mp4", 1048576, 1710009000 * kSecond, Type::file},
           {"modify=20210102000000;perm=flcdmpe;type=dir;unique=FD01U3; Old Shows", "Old Shows", 0,
            1609545600 * kSecond, Type::folder},
           {"modify=20210102000000;perm=flcdmpe;type=cdir; .", ".", 0, 1609545600 * kSecond,
            Type::folder},
           // Pure-FTPd, with a fraction of a second and upper-case facts
           {"Type=file;Size=5;Modify=20240310010203.5;UNIX.mode=0644; a.ts", "a.ts", 5,
            1710032523 * kSecond + 500'000'000, Type::file},
           {"type=OS.unix=symlink;size=4;modify=20240301090000; latest", "latest", 4,
            1709283600 * kSecond, Type::link},
       }) {
    auto item = parse_mlsd_line(c.line);
    ASSERT_TRUE(item) << c.line;
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->size, c.size);
    EXPECT_EQ(item->modified, c.modified);
    EXPECT_EQ(item->type, c.type);
  }
  EXPECT_FALSE(parse_mlsd_line("size=3; no-type"));
  EXPECT_FALSE(parse_mlsd_line("type=file;"));
}

}  // namespace
}  // namespace tovali::remote
