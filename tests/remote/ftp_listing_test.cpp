// Listing lines as vsftpd, ProFTPD and Pure-FTPd write them, and what a
// hostile server might send instead.
#include "remote/ftp/ftp_listing.h"

#include <gtest/gtest.h>

#include <random>

#include "remote/ftp/ftp_client.h"

namespace tovali::remote {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-10 12:00:00 UTC
constexpr std::int64_t kNow = 1710072000;

// The clock is fixed at kNow because a recent LIST line has no year and the parser picks one from
// the current time. "Mar 09 18:30" falls in 2024, and "Feb 29 23:59" gives 1709251140, a date that
// exists only because 2024 is a leap year.
TEST(FtpListing, ListLines) {
  using Type = FtpItem::Type;
  struct Case {
    const char* line;
    const char* name;
    std::int64_t size;
    std::int64_t modified;  // Unix seconds
    Type type;
  };
  // Some rules the table fixes: a link's name ends before " -> ", a DOS folder has size 0 while a
  // Unix one keeps its 4096, and DOS dates put the month first, so 03-09-24 06:30PM gives the same
  // 1710009000 as Mar 09 18:30.
  for (const auto& c : std::vector<Case>{
           // vsftpd: numeric owners, recent files with a time, older with a year
           {"-rw-r--r--    1 1000     1000      1048576 Mar 09 18:30 clip one.mp4", "clip one.mp4",
            1048576, 1710009000, Type::kFile},
           {"drwxr-xr-x    2 1000     1000         4096 Jan 02  2021 Old Shows", "Old Shows", 4096,
            1609545600, Type::kFolder},
           {"lrwxrwxrwx    1 0        0               4 Mar 01 09:00 latest -> sub", "latest", 4,
            1709283600, Type::kLink},
           // a date in December seen in March belongs to the year before
           {"-rw-r--r--    1 1000     1000            7 Dec 24 20:15 xmas.mkv", "xmas.mkv", 7,
            1703448900, Type::kFile},
           // ProFTPD: user and group names
           {"-rw-r--r--   1 ftpuser  ftpgroup 734003200 Feb 29 23:59 movie.mkv", "movie.mkv",
            734003200, 1709251140, Type::kFile},
           {"drwxr-xr-x   3 ftpuser  ftpgroup     4096 Sep 12  2019 .", ".", 4096, 1568246400,
            Type::kFolder},
           // Pure-FTPd: no group column in some setups
           {"-rw-r--r--    1 owner  5 Mar 10 01:02 a.ts", "a.ts", 5, 1710032520, Type::kFile},
           // DOS / IIS style
           {"03-09-24  06:30PM              1048576 show.mp4", "show.mp4", 1048576, 1710009000,
            Type::kFile},
           {"01-02-2021  09:05AM       <DIR>          Folder Name", "Folder Name", 0, 1609578300,
            Type::kFolder},
       }) {
    auto item = ParseListLine(c.line, kNow);
    ASSERT_TRUE(item) << c.line;
    EXPECT_EQ(item->name, c.name) << c.line;
    EXPECT_EQ(item->size, c.size) << c.line;
    // The table is in seconds and the item in nanoseconds.
    EXPECT_EQ(item->modified, c.modified * kSecond) << c.line;
    EXPECT_EQ(item->type, c.type) << c.line;
  }
  // Lines that are no items at all or have a bad field: a size, day or hour past the integer
  // range, an unknown month, hour 25. The parser must return nothing for them instead of throwing
  // or storing a cut-off number.
  for (auto line : {"total 12", "", "garbage", "-rw-r--r-- 1 a b notasize Mar 09 18:30 x",
                    "-rw-r--r-- 1 a b 10 Foo 09 18:30 x",
                    "-rw-r--r-- 1 a b 99999999999999999999 Mar 09 18:30 x",
                    "-rw-r--r-- 1 a b 10 Mar 99999999999 18:30 x",
                    "-rw-r--r-- 1 a b 10 Mar 09 99999999999 x", "-rw-r--r-- 1 a b 10 Mar 09 25:30 x",
                    "99-99-99999999999  09:05AM  5 x", "03-09-24  99999999999:30PM  5 x"}) {
    EXPECT_FALSE(ParseListLine(line, kNow)) << line;
  }
}

// The facts end at the first space, so a name may hold spaces itself. Fact names match in either
// case, a missing size gives 0, and the time carries its own year, so no clock is passed. The
// fraction in 20240310010203.5 adds 500,000,000 ns to second 1710032523.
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
            "clip one.mp4", 1048576, 1710009000 * kSecond, Type::kFile},
           {"modify=20210102000000;perm=flcdmpe;type=dir;unique=FD01U3; Old Shows", "Old Shows", 0,
            1609545600 * kSecond, Type::kFolder},
           {"modify=20210102000000;perm=flcdmpe;type=cdir; .", ".", 0, 1609545600 * kSecond,
            Type::kFolder},
           // Pure-FTPd, with a fraction of a second and upper-case facts
           {"Type=file;Size=5;Modify=20240310010203.5;UNIX.mode=0644; a.ts", "a.ts", 5,
            1710032523 * kSecond + 500'000'000, Type::kFile},
           {"type=OS.unix=symlink;size=4;modify=20240301090000; latest", "latest", 4,
            1709283600 * kSecond, Type::kLink},
       }) {
    auto item = ParseMlsdLine(c.line);
    ASSERT_TRUE(item) << c.line;
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->size, c.size);
    EXPECT_EQ(item->modified, c.modified);
    EXPECT_EQ(item->type, c.type);
  }
  // Refused in turn: no type, no name, a size past the integer range, a negative size, and a time
  // with month 99.
  for (auto line : {"size=3; no-type", "type=file;", "type=file;size=99999999999999999999999; x",
                    "type=file;size=-1; x", "type=file;modify=99999999999999; x"}) {
    EXPECT_FALSE(ParseMlsdLine(line)) << line;
  }
}

// Feeds `bytes` to every parser of server input and checks that what they
// accept is within the bounds the callers rely on.
void parse_all(const std::string& bytes) {
  for (auto item : {ParseListLine(bytes, kNow), ParseMlsdLine(bytes)}) {
    if (item) {
      ASSERT_GE(item->size, 0);
    }
  }
  // TakeFtpReply removes what it takes from the buffer, so it works on a copy.
  std::string buffered = bytes;
  for (int replies = 0; replies < 4; ++replies) {
    const std::size_t before = buffered.size();
    auto reply = TakeFtpReply(buffered);
    if (!reply || !*reply) return;
    const FtpReply& r = **reply;
    // A reply taken without shrinking the buffer would come back again and again to a client that
    // reads replies in a loop.
    ASSERT_LT(buffered.size(), before);
    ASSERT_FALSE(r.lines.empty());
    ASSERT_EQ(r.text, r.lines.back());
    // stoi throws if the text does not begin with a number, which the caller reports as a failure.
    ASSERT_EQ(r.code, std::stoi(r.text.substr(0, 3)));
    OffersMlst(r);
    for (auto port : {ParseEpsvPort(r.text), ParsePasvPort(r.text)}) {
      if (port) {
        // Port 0 cannot be connected to, and a number above 65535 does not fit the 16 bits of a
        // port.
        ASSERT_TRUE(*port >= 1 && *port <= 65535) << *port;
      }
    }
  }
}

// Mutations of good replies and listing lines: whatever comes out, nothing
// throws.
TEST(FtpListing, MutatedServerBytesNeverThrow) {
  const std::vector<std::string> seeds = {
      "229 Entering Extended Passive Mode (|||2121|)\r\n",
      "227 Entering Passive Mode (127,0,0,1,8,73)\r\n",
      "211-Features:\r\n EPSV\r\n MLST type*;size*;modify*;\r\n211 End\r\n",
      "150 Here.\r\n226 Done.\r\n",
      "-rw-r--r--    1 1000     1000      1048576 Mar 09 18:30 clip one.mp4",
      "drwxr-xr-x    2 1000     1000         4096 Jan 02  2021 Old Shows",
      "-rw-r--r--    1 owner  5 Mar 10 01:02 a.ts",
      "03-09-24  06:30PM              1048576 show.mp4",
      "01-02-2021  09:05AM       <DIR>          Folder Name",
      "modify=20240309183000;perm=adfr;size=1048576;type=file;unique=FD01U2; clip one.mp4",
      "Type=file;Size=5;Modify=20240310010203.5;UNIX.mode=0644; a.ts",
  };
  using namespace std::string_literals;
  // The s suffix keeps the whole literal; as a plain C string it would end at the NUL and lose
  // "dlMLST".
  const std::string alphabet = "0123456789 -:;=|(),.\r\n\0dlMLST"s;
  // A fixed seed repeats the same inputs on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20240310);
  // Gives 0 to n - 1, so n must be at least 1, as n - 1 would wrap around at 0. Callers pass
  // bytes.size() + 1 because edits can empty the string.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int i = 0; i < 20000; ++i) {
    std::string bytes = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(6); edits > 0; --edits) {
      // May equal the size, where insert appends but overwriting and erasing need the guards
      // below.
      const std::size_t at = pick(bytes.size() + 1);
      switch (pick(5)) {
        case 0: bytes.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // A run of 1 to 24 equal digits can exceed a signed 64-bit integer, which has at most 19.
        case 1: bytes.insert(at, 1 + pick(24), static_cast<char>('0' + pick(10))); break;
        case 2: if (at < bytes.size()) bytes[at] = static_cast<char>(pick(256)); break;
        case 3: if (at < bytes.size()) bytes.erase(at, 1 + pick(8)); break;
        case 4: bytes.insert(at, bytes.substr(pick(bytes.size() + 1), 1 + pick(16))); break;
      }
    }
    SCOPED_TRACE(::testing::PrintToString(bytes));
    ASSERT_NO_THROW(parse_all(bytes));
    // An ASSERT in parse_all only leaves parse_all, so the loop has to stop by itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tovali::remote
