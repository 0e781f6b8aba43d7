// The FTP source against a real vsftpd on loopback.
#include "remote/ftp/ftp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "remote/connect.h"
#include "remote/listing.h"
#include "vsftpd.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;
using testing::Vsftpd;

Config settings(const Vsftpd& server, const std::string& password = Vsftpd::password()) {
  Config config;
  config.protocol = "ftp";
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = Vsftpd::user();
  config.password = password;
  return config;
}

// The i / 4096 term shifts the sequence by one with each 4 KiB block, so the data repeats after
// 251 * 4096 = 1028096 bytes instead of 251. Offset 4096 gives (28672 + 1) % 251 = 59, where
// offset 0 gives 0.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  return data;
}

// Missing parent folders are made first, as ofstream does not create them. The temporary stream
// closes at the end of its statement, so the data is written out before share runs on the root.
void write(const Vsftpd& server, const std::string& name, const std::string& data) {
  std::string path = server.root() + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  server.share(server.root());
}

// Reads until the limit or the end of the file. Whole reads are appended, so the result can be up
// to 65535 bytes longer than the limit, and callers that pass one cut the result before comparing.
// An error other than the end fails the test but still returns what was read.
std::string read_range(RangeReader& reader, std::size_t limit = SIZE_MAX) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    auto n = reader.Read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().IsEof()) << n.error().Text();
      break;
    }
    out.append(buffer, *n);
  }
  return out;
}

TEST(Ftp, ConnectChecksTheLoginAndListsFolders) {
  Vsftpd server;
  auto refused = Connect(Context::Background(), "", settings(server, "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "530 Login incorrect.");

  write(server, "Movies/b.MKV", "bb");
  write(server, "Movies/A.mp4", "a");
  write(server, "Movies/.hidden", "");
  std::filesystem::create_directories(server.root() + "/Movies/sub");
  // A link to a folder is listed without being followed: it appears below as a plain "link", not
  // among the folders. The hidden file does not appear at all.
  std::filesystem::create_symlink(server.root() + "/Movies/sub", server.root() + "/Movies/link");
  server.share(server.root());

  auto source = Connect(Context::Background(), "", settings(server));
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ((*source)->Id(), Identity(settings(server)));
  auto entries = (*source)->List(Context::Background(), server.root() + "/Movies");
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> names;
  // The slash folds the folder flag into the name, so one comparison checks order and kind:
  // folders first, then names without regard to case.
  for (const auto& e : *entries) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "A.mp4", "b.MKV", "link"}));
  EXPECT_EQ((*entries)[2].path, server.root() + "/Movies/b.MKV");
  EXPECT_EQ((*entries)[2].size, 2);
  EXPECT_TRUE((*entries)[2].video);
  EXPECT_GT((*entries)[2].modified, 0);
  // The connection that listed went back to the pool for the next operation.
  EXPECT_EQ(FtpStats(**source).idle, 1);
}

// One login has to carry the whole test. Each reader lives in its own scope because its
// destruction returns the connection, and the idle count shows that only afterwards.
TEST(Ftp, RangesReuseTheirConnectionWhetherReadToTheEndOrClosedEarly) {
  Vsftpd server;
  // Larger than the socket buffers on both sides, so that closing early
  // cuts a transfer off while the server is still sending.
  const std::string data = pattern(32 << 20);
  const auto size = static_cast<std::int64_t>(data.size());
  write(server, "v.mp4", data);
  auto source = MakeFtpFs(settings(server));
  auto* ranges = dynamic_cast<RangeFs*>(source.get());
  ASSERT_NE(ranges, nullptr);
  const std::string path = server.root() + "/v.mp4";

  {
    auto reader = ranges->OpenRange(Context::Background(), path, 1000);
    ASSERT_TRUE(reader) << reader.error().Text();
    EXPECT_EQ(read_range(**reader), data.substr(1000));
  }
  EXPECT_EQ(FtpStats(*source).idle, 1);
  {
    auto reader = ranges->OpenRange(Context::Background(), path, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(FtpStats(*source).idle, 0);  // the idle connection was lent again
    EXPECT_EQ(read_range(**reader, 100000).substr(0, 100000), data.substr(0, 100000));
  }
  // Closed before the end: the transfer was aborted and the connection kept.
  EXPECT_EQ(FtpStats(*source).idle, 1);
  EXPECT_EQ(FtpStats(*source).connections, 1);
  // The next ranges read through it; the last one reaches the end of the
  // file before it is closed, or nearly.
  for (std::int64_t offset : {std::int64_t{20} << 20, std::int64_t{5}, size - 70000}) {
    SCOPED_TRACE(offset);
    auto reader = ranges->OpenRange(Context::Background(), path, offset);
    ASSERT_TRUE(reader) << reader.error().Text();
    // From size - 70000 this leaves at most 4464 bytes unread, so the server may have finished
    // sending when the reader closes; the abort then meets a transfer that is already over.
    EXPECT_EQ(read_range(**reader, 65536).substr(0, 65536), data.substr(offset, 65536));
  }

  struct Case {
    std::int64_t offset;
    std::size_t ask, got;
    bool eof;
  };
  // A short read reports the end together with the bytes it got: at size - 10, asking for 100
  // gives 10 and the end. Exactly at the file's size it gives 0 and the end, not another error.
  for (auto c : {Case{0, 4096, 4096, false}, Case{size - 10, 100, 10, true}, Case{size, 100, 0, true}}) {
    std::string buffer(c.ask, '\0');
    auto read = source->ReadAt(Context::Background(), path, buffer, c.offset);
    EXPECT_EQ(read.count, c.got) << c.offset;
    EXPECT_EQ(read.Eof(), c.eof) << c.offset;
    EXPECT_EQ(buffer.substr(0, read.count), data.substr(std::min<std::size_t>(c.offset, data.size()), c.got));
  }
  // One login carried every range, transfers cut off while the server was
  // still sending among them.
  EXPECT_EQ(FtpStats(*source).logins, 1);
  EXPECT_EQ(FtpStats(*source).connections, 1);
  const std::string log = server.protocol_log();
  // The log shows that transfers were really cut off; the opening quote keeps digits elsewhere in
  // the log from matching.
  EXPECT_NE(log.find("\"426 "), std::string::npos);
  EXPECT_NE(log.find("\"ABOR\""), std::string::npos);
}

// Ten threads each read their own 64 KiB block from a server that admits three connections. The
// source has to learn the lower number from refusals, so early attempts may fail.
TEST(Ftp, ParallelReadsAdaptToTheServersConnectionLimit) {
  Vsftpd server(3);
  const std::string data = pattern(1 << 20);
  write(server, "v.mp4", data);
  auto source = MakeFtpFs(settings(server));
  const std::string path = server.root() + "/v.mp4";
  std::atomic<int> good = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 10; ++i) {
    // The index is copied because the loop changes it while the threads run. The rest is shared by
    // reference and outlives them, as clear() joins them below.
    readers.emplace_back([&, i] {
      auto ctx = Context::WithTimeout(Context::Background(), 60s).first;
      std::string buffer(65536, '\0');
      // Like the block fetcher, try three times: the attempt that meets the
      // server's refusal fails, later ones wait for a free connection.
      ReadResult read;
      for (int attempt = 0; attempt < 3; ++attempt) {
        read = source->ReadAt(ctx, path, buffer, i * 65536);
        if (read.status) break;
        std::this_thread::sleep_for(100ms * (attempt + 1));
      }
      if (read.status && buffer == data.substr(i * 65536, 65536)) ++good;
      else ADD_FAILURE() << (read.status ? "wrong bytes" : read.status.error().Text());
    });
  }
  // Destroying the jthreads joins them, so the count is final before it is read.
  readers.clear();
  EXPECT_EQ(good, 10);
  const int limit = FtpStats(*source).limit;
  EXPECT_GE(limit, 1);
  EXPECT_LE(limit, 3);
}

TEST(Ftp, RenameNeverReplaces) {
  Vsftpd server;
  write(server, "a.mp4", "A");
  write(server, "dir/b.mp4", "B");
  auto source = MakeFtpFs(settings(server));
  auto ctx = Context::Background();
  const std::string& root = server.root();
  auto refused = source->Rename(ctx, root + "/a.mp4", root + "/dir/b.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Destination already exists");
  // RNFR opens a rename, so its absence shows that the destination was checked before the server
  // was asked to rename anything.
  EXPECT_EQ(server.protocol_log().find("RNFR"), std::string::npos);
  ASSERT_TRUE(source->Rename(ctx, root + "/a.mp4", root + "/dir/c.mp4"));
  EXPECT_TRUE(std::filesystem::exists(root + "/dir/c.mp4"));
  EXPECT_FALSE(std::filesystem::exists(root + "/a.mp4"));
  EXPECT_FALSE(source->Rename(ctx, root + "/a.mp4", root + "/d.mp4"));  // the server's refusal
  // A name that would smuggle in a second command is refused before sending.
  auto injected = source->Rename(ctx, root + "/dir/c.mp4", root + "/x\r\nDELE " + root + "/dir/b.mp4");
  EXPECT_FALSE(injected);
  // The file named in the embedded DELE still exists, so that part of the name had no effect on
  // the server.
  EXPECT_TRUE(std::filesystem::exists(root + "/dir/b.mp4"));
}

TEST(Ftp, CancellingAStalledDownloadReturnsAtOnce) {
  Vsftpd server;
  write(server, "big.mp4", pattern(64 << 20));
  auto source = MakeFtpFs(settings(server));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto reader = dynamic_cast<RangeFs&>(*source).OpenRange(ctx, server.root() + "/big.mp4", 0);
  ASSERT_TRUE(reader) << reader.error().Text();
  char buffer[65536];
  ASSERT_TRUE((*reader)->Read(buffer));
  server.pause_sessions(true);
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = Clock::now();
  // Starts as a success so that the loop below runs; the first error ends it, and the bound keeps
  // it finite.
  Result<std::size_t> n = 0;
  // The socket buffers hold some data; reading stalls once they are drained.
  for (int i = 0; i < 100000 && n; ++i) n = (*reader)->Read(buffer);
  auto waited = Clock::now() - start;
  // Resumed before the checks, as a failed ASSERT returns and would leave the sessions paused.
  server.pause_sessions(false);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsCanceled()) << n.error().Text();
  EXPECT_LT(waited, 300ms + 500ms);
}

TEST(Ftp, CloseFailsOperationsWaitingForAConnection) {
  Vsftpd server;
  write(server, "v.mp4", pattern(1 << 20));
  // With a pool of one, the open reader holds the only connection and the listing has to wait.
  auto source = MakeFtpFs(settings(server), 1);
  auto holder = dynamic_cast<RangeFs&>(*source).OpenRange(Context::Background(),
                                                          server.root() + "/v.mp4", 0);
  ASSERT_TRUE(holder);
  // Written by the waiter and read only after join(), so it needs no lock.
  Status waited;
  std::jthread waiter([&] {
    auto listed = source->List(Context::Background(), server.root());
    waited = listed ? Status{} : Fail(listed.error());
  });
  // Gives the waiter time to start waiting. If it comes late it still gets the same error, as a
  // listing after Close() fails too; the last line checks that.
  std::this_thread::sleep_for(200ms);
  source->Close();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "Connection closed");
  // The reader outlived Close(), so its connection is hung up on release and not pooled.
  holder->reset();
  EXPECT_EQ(FtpStats(*source).connections, 0);
  EXPECT_EQ(source->List(Context::Background(), "/").error().Text(), "Connection closed");
}

TEST(Ftp, IdleConnectionsCloseAndLeaveRoomUnderThePerAddressLimit) {
  Vsftpd server(2);
  write(server, "v.mp4", pattern(1 << 20));
  const auto idle_close = 400ms;
  // The pool may grow to nine, so the server's limit of two is the tighter one; idle connections
  // close after 400 ms.
  auto source = MakeFtpFs(settings(server), 9, idle_close);
  auto& ranges = dynamic_cast<RangeFs&>(*source);
  {
    // Two downloads at once take both connections the address may have.
    auto first = ranges.OpenRange(Context::Background(), server.root() + "/v.mp4", 0);
    auto second = ranges.OpenRange(Context::Background(), server.root() + "/v.mp4", 1000);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(read_range(**second, 1000).substr(0, 10), pattern(1 << 20).substr(1000, 10));
  }
  const auto released = Clock::now();
  EXPECT_EQ(FtpStats(*source).idle, 2);

  // While they wait for reuse, the user's other program is refused.
  auto other = MakeFtpFs(settings(server));
  auto refused = CheckFtp(Context::Background(), *other);
  // On a slow machine the idle connections may already have closed, and the login could then
  // succeed, so the refusal is checked only within the idle time.
  if (Clock::now() - released < idle_close) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrorKind::kResourceExhausted)) << refused.error().Text();
  }

  while (FtpStats(*source).idle > 0 && Clock::now() - released < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FtpStats(*source).idle, 0);
  EXPECT_EQ(FtpStats(*source).connections, 0);
  EXPECT_GE(Clock::now() - released, idle_close);
  // The server counts a session until its process has seen the hang-up.
  Status admitted = CheckFtp(Context::Background(), *other);
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(50ms);
    admitted = CheckFtp(Context::Background(), *other);
  }
  EXPECT_TRUE(admitted) << admitted.error().Text();

  // The source itself logs in again when it is used next.
  other->Close();
  auto listed = source->List(Context::Background(), server.root());
  ASSERT_TRUE(listed) << listed.error().Text();
  // Two logins for the parallel downloads and one after the idle close; the other source keeps its
  // own count.
  EXPECT_EQ(FtpStats(*source).logins, 3);
}

TEST(Ftp, ListingStopsOneBeyondTheLimitAndKeepsTheConnection) {
  Vsftpd server;
  const std::string folder = server.root() + "/many";
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < kMaxListEntries + 50; ++i) std::ofstream(folder + "/f" + std::to_string(i));
  write(server, "small/a.mp4", "a");
  // With one connection allowed, the second listing has to use the one whose transfer was cut.
  auto source = MakeFtpFs(settings(server), 1);
  auto listed = source->List(Context::Background(), folder);
  ASSERT_TRUE(listed) << listed.error().Text();
  // The extra entry tells a caller that the folder held more than the limit.
  EXPECT_EQ(listed->size(), kMaxListEntries + 1);
  // The cut transfer left the connection in step for the next listing.
  auto small = source->List(Context::Background(), server.root() + "/small");
  ASSERT_TRUE(small) << small.error().Text();
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ((*small)[0].name, "a.mp4");
  EXPECT_EQ(FtpStats(*source).logins, 1);
}

}  // namespace
}  // namespace tovali::remote
