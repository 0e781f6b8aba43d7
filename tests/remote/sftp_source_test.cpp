// Listing, reading, renaming and the connection's life of the SFTP source
// against a real sshd.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "remote/fs.h"
#include "remote/sftp/sftp_fs.h"
#include "remote/sftp/sftp_session.h"
#include "sftp_support.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(generator());
  return data;
}

struct Served : SftpSetup {
  FsPtr fs;
  std::string big = random_bytes(3 * 1024 * 1024 + 12345, 7);
  Served() {
    if (!server.problem().empty()) return;
    server.write("media/b.MKV", "bb");
    server.write("media/A.mp4", "tiny");
    server.write("media/a.txt", "text");
    server.write("media/.hidden.mp4", "");
    server.write("media/sub/inner.mp4", "x");
    server.write("big.bin", big);
    fs = trusted();
  }
  std::string path(const std::string& relative) const { return server.root() + "/" + relative; }
};

TEST(SftpSource, ListsSortedWithHiddenNames) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto entries = s.fs->List(test_context(), s.path("media"));
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", ".hidden.mp4", "A.mp4", "a.txt", "b.MKV"}));
  const Entry& a = (*entries)[2];
  EXPECT_EQ(a.path, s.path("media/A.mp4"));
  EXPECT_EQ(a.size, 4);
  EXPECT_TRUE(a.video);
  EXPECT_FALSE(a.dir);
  EXPECT_GT(a.modified, 1'500'000'000LL * 1'000'000'000LL);
  EXPECT_TRUE((*entries)[0].dir);
}

TEST(SftpSource, IdUsesTheDefaultPortIdentity) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  EXPECT_EQ(s.fs->Id(), Identity(s.config()));
}

TEST(SftpSource, MissingFolderFailsWithoutDroppingTheConnection) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  ASSERT_TRUE(s.fs->List(test_context(), s.path("media")));
  auto before = s.server.connections();
  ASSERT_EQ(before.size(), 1u);
  auto missing = s.fs->List(test_context(), s.path("nothing-here"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Text();
  ASSERT_TRUE(s.fs->List(test_context(), s.path("media")));
  EXPECT_EQ(s.server.connections(), before);
}

TEST(SftpSource, ReconnectsAfterTheServerDropsTheConnection) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  ASSERT_TRUE(s.fs->List(test_context(), s.path("media")));
  auto first = s.server.connections();
  s.server.drop_connections();
  auto again = s.fs->List(test_context(), s.path("media"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 5u);
  auto second = s.server.connections();
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

TEST(SftpSource, CloseEndsEveryOperation) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto* ranged = dynamic_cast<RangeFs*>(s.fs.get());
  ASSERT_NE(ranged, nullptr);
  auto reader = ranged->OpenRange(test_context(), s.path("big.bin"), 0);
  ASSERT_TRUE(reader);
  s.fs->Close();
  auto listed = s.fs->List(test_context(), s.path("media"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "Connection closed");
  char buffer[16];
  auto read = s.fs->ReadAt(test_context(), s.path("big.bin"), buffer, 0);
  EXPECT_EQ(read.count, 0u);
  ASSERT_FALSE(read.status);
  EXPECT_EQ(read.status.error().Text(), "Connection closed");
  auto ranged_read = (*reader)->Read(buffer);
  ASSERT_FALSE(ranged_read);
  EXPECT_EQ(ranged_read.error().Text(), "Connection closed");
}

// Reconnection is decided by the error's kind, whatever its sentence says.
TEST(SftpSource, ConnectionLossIsAKindNotAWord) {
  EXPECT_TRUE(sftp::ConnectionLost(Error("The server went away", ErrorKind::kConnectionLost)));
  EXPECT_TRUE(sftp::ConnectionLost(Error::Wrap("read /a", sftp::Lost("socket closed"))));
  EXPECT_TRUE(sftp::ConnectionLost(errors::UnexpectedEof()));
  EXPECT_FALSE(sftp::ConnectionLost(Error("open /connection.mp4: file does not exist", ErrorKind::kNotExist)));
  EXPECT_FALSE(sftp::ConnectionLost(Error("connection")));
  EXPECT_FALSE(sftp::ConnectionLost(errors::Canceled()));
}

TEST(SftpSource, RenameNeverReplaces) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto refused = s.fs->Rename(test_context(), s.path("media/a.txt"), s.path("media/A.mp4"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Destination already exists");
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kExists);
  EXPECT_EQ(slurp(s.path("media/a.txt")), "text");
  EXPECT_EQ(slurp(s.path("media/A.mp4")), "tiny");

  ASSERT_TRUE(s.fs->Rename(test_context(), s.path("media/a.txt"), s.path("media/sub/moved.txt")));
  EXPECT_EQ(slurp(s.path("media/sub/moved.txt")), "text");
  EXPECT_FALSE(std::filesystem::exists(s.path("media/a.txt")));
}

TEST(SftpSource, ReadAtReturnsWhatExistsWithEndOfFile) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  const auto size = static_cast<std::int64_t>(s.big.size());
  std::string buffer(1024 * 1024, '\0');
  auto middle = s.fs->ReadAt(test_context(), s.path("big.bin"), buffer, 1000);
  ASSERT_TRUE(middle.status) << middle.status.error().Text();
  EXPECT_EQ(middle.count, buffer.size());
  EXPECT_EQ(buffer, s.big.substr(1000, buffer.size()));

  std::string tail(100, '\0');
  auto end = s.fs->ReadAt(test_context(), s.path("big.bin"), tail, size - 10);
  EXPECT_EQ(end.count, 10u);
  EXPECT_TRUE(end.Eof());
  EXPECT_EQ(tail.substr(0, 10), s.big.substr(s.big.size() - 10));

  auto past = s.fs->ReadAt(test_context(), s.path("big.bin"), tail, size);
  EXPECT_EQ(past.count, 0u);
  EXPECT_TRUE(past.Eof());

  auto missing = s.fs->ReadAt(test_context(), s.path("nothing.bin"), tail, 0);
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().IsNotExist());
}

TEST(SftpSource, ParallelRangesReadTheRightBytes) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto* ranged = dynamic_cast<RangeFs*>(s.fs.get());
  ASSERT_NE(ranged, nullptr);
  constexpr int Readers = 8;
  std::vector<std::string> got(Readers);
  std::vector<std::string> problems(Readers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < Readers; ++i) {
      threads.emplace_back([&, i] {
        const std::int64_t offset = i * 262144 + (i % 3);
        auto reader = ranged->OpenRange(test_context(), s.path("big.bin"), offset);
        if (!reader) {
          problems[i] = reader.error().Text();
          return;
        }
        std::string block(262144, '\0');
        for (;;) {
          auto read = ReadFull(**reader, block);
          got[i].append(block.data(), read.count);
          if (!read.status) {
            if (!read.Eof()) problems[i] = read.status.error().Text();
            return;
          }
        }
      });
    }
  }
  for (int i = 0; i < Readers; ++i) {
    EXPECT_EQ(problems[i], "") << "reader " << i;
    const std::size_t offset = i * 262144 + (i % 3);
    EXPECT_TRUE(got[i] == s.big.substr(offset)) << "reader " << i << " got " << got[i].size();
  }
  // The connection is still good for other work afterwards.
  EXPECT_TRUE(s.fs->List(test_context(), s.path("media")));
}

TEST(SftpSource, BoundedRangesReadExactlyTheirBytes) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto* bounded = dynamic_cast<BoundedRangeFs*>(s.fs.get());
  ASSERT_NE(bounded, nullptr);
  const auto size = static_cast<std::int64_t>(s.big.size());
  struct Case {
    std::int64_t offset;
    std::int64_t end;
  };
  const Case cases[] = {
      {0, 262144},                                  // one block
      {3 * 262144, 3 * 262144 + 40 * 65536 + 100},  // past a full window, ending inside a request
      {size - 262144 - 7, size},                    // the file's last bytes, a short final request
      {size - 1000, size + 5000},                   // an end past the file: what exists, then the end
  };
  for (const auto& c : cases) {
    auto reader = bounded->OpenRangeTo(test_context(), s.path("big.bin"), c.offset, c.end);
    ASSERT_TRUE(reader) << reader.error().Text();
    // An odd buffer size, so that reads cross the requests' boundaries.
    std::string buffer(100003, '\0');
    std::string got;
    Status last;
    for (int i = 0; i < 1000 && last; ++i) {
      auto n = (*reader)->Read(buffer);
      if (n) got.append(buffer.data(), *n);
      else last = Fail(n.error());
    }
    ASSERT_FALSE(last) << "no end after " << got.size() << " bytes";
    EXPECT_TRUE(last.error().IsEof()) << last.error().Text();
    const auto expected = s.big.substr(c.offset, std::min(c.end, size) - c.offset);
    EXPECT_TRUE(got == expected) << "range at " << c.offset << " got " << got.size() << " of " << expected.size();
  }
}

TEST(SftpSource, AbandonedRequestsLeaveTheConnectionInStep) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto* bounded = dynamic_cast<BoundedRangeFs*>(s.fs.get());
  const auto size = static_cast<std::int64_t>(s.big.size());
  auto [reading, stop_reading] = Context::WithCancel(test_context());
  constexpr int kReaders = 4;
  std::vector<std::string> got(kReaders);
  std::vector<std::string> problems(kReaders);
  std::atomic<int> started = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        const std::int64_t offset = i * 100001;
        auto reader = bounded->OpenRangeTo(reading, s.path("big.bin"), offset, size);
        if (!reader) {
          problems[i] = reader.error().Text();
          started.fetch_add(1);
          return;
        }
        std::string buffer(65536, '\0');
        for (int reads = 0; reads < 1000; ++reads) {
          auto n = (*reader)->Read(buffer);
          if (reads == 0) started.fetch_add(1);
          if (!n) {
            if (!n.error().IsCanceled() && !n.error().IsEof()) problems[i] = n.error().Text();
            return;
          }
          got[i].append(buffer.data(), *n);
        }
      });
    }
    // Every reader has a full window of requests out when the reads are called off.
    for (int i = 0; i < 1000 && started.load() < kReaders; ++i) std::this_thread::sleep_for(1ms);
    stop_reading();
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(problems[i], "") << "reader " << i;
    EXPECT_TRUE(got[i] == s.big.substr(i * 100001, got[i].size())) << "reader " << i;
  }
  // The answers nobody waits for any more are read and dropped: later reads
  // on the same connection get their own bytes.
  std::string buffer(1024 * 1024, '\0');
  auto read = s.fs->ReadAt(test_context(), s.path("big.bin"), buffer, 12345);
  ASSERT_TRUE(read.status) << read.status.error().Text();
  EXPECT_TRUE(buffer == s.big.substr(12345, buffer.size()));
  EXPECT_TRUE(s.fs->List(test_context(), s.path("media")));
}

TEST(SftpSource, EndedContextStopsWaitsPromptly) {
  Served s;
  SKIP_WITHOUT_SSHD(s);
  ASSERT_TRUE(s.fs);
  auto* ranged = dynamic_cast<RangeFs*>(s.fs.get());
  auto [reading, stop_reading] = Context::WithCancel(test_context());
  auto reader = ranged->OpenRange(reading, s.path("big.bin"), 0);
  ASSERT_TRUE(reader);

  s.server.freeze_connections(true);
  // A read waiting for data from a server that does not answer ends with its
  // context. It comes first: the listing below must end the connection.
  std::jthread canceller([stop = stop_reading] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  std::string block(262144, '\0');
  auto started = Clock::now();
  auto read = ReadFull(**reader, block);
  auto took = Clock::now() - started;
  ASSERT_FALSE(read.status);
  EXPECT_TRUE(read.status.error().IsCanceled()) << read.status.error().Text();
  EXPECT_LT(took, 200ms + 150ms);

  // So does a listing, which waits inside libssh.
  auto [listing, stop_listing] = Context::WithTimeout(test_context(), 300ms);
  started = Clock::now();
  auto listed = s.fs->List(listing, s.path("media"));
  took = Clock::now() - started;
  s.server.freeze_connections(false);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().IsDeadlineExceeded()) << listed.error().Text();
  EXPECT_LT(took, 300ms + 150ms);

  // Whatever happened to the connection, the source works afterwards.
  auto after = s.fs->List(test_context(), s.path("media"));
  EXPECT_TRUE(after) << after.error().Text();
}

}  // namespace
}  // namespace tovali::remote
