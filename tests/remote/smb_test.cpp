// The SMB source against a real smbd on loopback.
#include "remote/smb/smb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "remote/connect.h"
#include "remote/errors.h"
#include "remote/source_kinds.h"
#include "smbd.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;
using testing::Smbd;

Config Settings(const Smbd& server, std::string path = "/") {
  Config config;
  config.protocol = "smb";
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = Smbd::user();
  config.password = Smbd::password();
  config.path = std::move(path);
  return config;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  return data;
}

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadAll(RangeReader& reader) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().IsEof()) << n.error().Text();
      return out;
    }
    out.append(buffer, *n);
  }
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.dir ? "/" : ""));
  return names;
}

FsPtr Open(const Config& config) {
  auto source = Connect(Context::Background(), "", config);
  EXPECT_TRUE(source) << source.error().Text();
  return source ? *source : nullptr;
}

TEST(Smb, IsAServerKindWithItsOwnPort) {
  const SourceKind* kind = FindSourceKind("smb");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->title, "SMB");
  EXPECT_EQ(kind->default_port, 445);
  EXPECT_FALSE(kind->read_only);
  EXPECT_EQ(kind->route, SourceRoute::kServer);
}

TEST(Smb, ListsSharesAtTheTopAndFoldersInside) {
  Smbd server;
  Write(server.folder("files") + "/Movies/b.MKV", "bb");
  Write(server.folder("files") + "/Movies/A 100% sure #1.mp4", "a");
  Write(server.folder("files") + "/Movies/notes.txt", "nnn");
  std::filesystem::create_directories(server.folder("files") + "/Movies/sub");
  const auto source = Open(Settings(server));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Id(), Identity(Settings(server)));

  auto shares = source->List(Context::Background(), "/");
  ASSERT_TRUE(shares) << shares.error().Text();
  // IPC$ and other hidden shares hold no files to show.
  EXPECT_EQ(Names(*shares), (std::vector<std::string>{"files/", "public/", "secret/"}));
  EXPECT_EQ((*shares)[0].path, "/files");

  auto entries = source->List(Context::Background(), "/files/Movies");
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"sub/", "A 100% sure #1.mp4", "b.MKV", "notes.txt"}));
  const Entry& video = (*entries)[2];
  EXPECT_EQ(video.path, "/files/Movies/b.MKV");
  EXPECT_EQ(video.size, 2);
  EXPECT_TRUE(video.video);
  EXPECT_FALSE((*entries)[3].video);
  const auto on_disk = std::filesystem::last_write_time(server.folder("files") + "/Movies/b.MKV");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(on_disk).time_since_epoch());
  EXPECT_EQ(video.modified / 1'000'000'000, seconds.count());

  // A name with "%" and "#" reads back as it is.
  auto odd = dynamic_cast<RangeFs&>(*source).OpenRange(Context::Background(), (*entries)[1].path, 0);
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(ReadAll(**odd), "a");

  auto missing = source->List(Context::Background(), "/files/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Text();
  auto no_share = source->List(Context::Background(), "/nothere");
  EXPECT_FALSE(no_share);

  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  auto canceled = source->List(ended, "/files");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().IsCanceled());
}

TEST(Smb, ReadsRangesFromAPoolOfConnections) {
  Smbd server;
  const std::string data = Pattern(3 * 1048576 + 123);
  Write(server.folder("files") + "/v.mkv", data);
  const auto source = Open(Settings(server, "/files"));
  ASSERT_TRUE(source);
  const auto ctx = Context::Background();

  struct Case {
    std::int64_t offset;
    std::size_t size;
    std::size_t expected;
    bool eof;
  } cases[] = {
      {0, 1000, 1000, false},
      {1048576 + 17, 300000, 300000, false},
      {static_cast<std::int64_t>(data.size()) - 10, 100, 10, true},
      {static_cast<std::int64_t>(data.size()), 100, 0, true},
  };
  for (const auto& c : cases) {
    std::string buffer(c.size, '\0');
    auto read = source->ReadAt(ctx, "/files/v.mkv", buffer, c.offset);
    ASSERT_EQ(read.count, c.expected) << c.offset;
    EXPECT_EQ(read.Eof(), c.eof) << c.offset << (read.status ? "" : read.status.error().Text());
    EXPECT_EQ(buffer.substr(0, read.count), data.substr(static_cast<std::size_t>(c.offset), c.expected));
  }

  auto* bounded = dynamic_cast<BoundedRangeFs*>(source.get());
  ASSERT_NE(bounded, nullptr);
  auto middle = bounded->OpenRangeTo(ctx, "/files/v.mkv", 5000, 2'000'000);
  ASSERT_TRUE(middle) << middle.error().Text();
  EXPECT_EQ(ReadAll(**middle), data.substr(5000, 2'000'000 - 5000));
  middle->reset();
  auto to_end = dynamic_cast<RangeFs&>(*source).OpenRange(ctx, "/files/v.mkv", 2'500'000);
  ASSERT_TRUE(to_end) << to_end.error().Text();
  EXPECT_EQ(ReadAll(**to_end), data.substr(2'500'000));
  to_end->reset();

  auto folder = source->ReadAt(ctx, "/files", std::span<char>(), 0);
  EXPECT_FALSE(folder.status);
  std::string one(1, '\0');
  auto absent = source->ReadAt(ctx, "/files/absent.mkv", one, 0);
  ASSERT_FALSE(absent.status);
  EXPECT_TRUE(absent.status.error().IsNotExist()) << absent.status.error().Text();

  // Block fetches run side by side on connections of their own, and the
  // pool keeps no more than its limit however many readers ask.
  const int ahead = dynamic_cast<ReadAheadFs&>(*source).ReadAheadConcurrency();
  EXPECT_GT(ahead, 1);
  std::vector<std::jthread> readers;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      got[i].resize(262144);
      auto read = source->ReadAt(ctx, "/files/v.mkv", got[i], static_cast<std::int64_t>(i) * 262144);
      got[i].resize(read.count);
    });
  }
  readers.clear();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], data.substr(i * 262144, 262144)) << i;
  const SmbPoolStats stats = SmbStats(*source);
  EXPECT_LE(stats.made, ahead);
  EXPECT_EQ(stats.connections, stats.idle);
  for (int i = 0; i < 5; ++i) {
    std::string buffer(10, '\0');
    EXPECT_EQ(source->ReadAt(ctx, "/files/v.mkv", buffer, i).count, 10u);
  }
  EXPECT_EQ(SmbStats(*source).made, stats.made);
}

TEST(Smb, RenamesWithinOneShareAndNeverReplaces) {
  Smbd server;
  Write(server.folder("files") + "/a.mkv", "aaa");
  Write(server.folder("files") + "/taken.mkv", "t");
  std::filesystem::create_directories(server.folder("files") + "/done");
  const auto source = Open(Settings(server));
  ASSERT_TRUE(source);
  const auto ctx = Context::Background();

  ASSERT_TRUE(source->Rename(ctx, "/files/a.mkv", "/files/done/b.mkv"));
  EXPECT_FALSE(std::filesystem::exists(server.folder("files") + "/a.mkv"));
  std::ifstream moved(server.folder("files") + "/done/b.mkv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "aaa");

  const struct {
    std::string from, to, error;
  } refused[] = {
      {"/files/taken.mkv", "/files/done/b.mkv", files::DestinationExists().Text()},
      {"/files/taken.mkv", "/secret/taken.mkv", "Files can only be moved within one SMB share"},
      {"/files", "/films", "Shares cannot be renamed"},
  };
  for (const auto& c : refused) {
    auto renamed = source->Rename(ctx, c.from, c.to);
    ASSERT_FALSE(renamed) << c.from;
    EXPECT_EQ(renamed.error().Text(), c.error);
  }
  std::ifstream kept(server.folder("files") + "/done/b.mkv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "aaa");
  EXPECT_TRUE(std::filesystem::exists(server.folder("files") + "/taken.mkv"));
}

TEST(Smb, LogsInAsGuestOrUserAndExplainsRefusals) {
  Smbd server;
  Write(server.folder("public") + "/open.mkv", "guest data");
  Write(server.folder("secret") + "/hidden.mkv", "sealed data");

  // A guest reaches the guest share but nothing that needs an account.
  Config guest = Settings(server, "/public");
  guest.user.clear();
  guest.password.clear();
  const auto as_guest = Open(guest);
  ASSERT_TRUE(as_guest);
  std::string buffer(64, '\0');
  auto read = as_guest->ReadAt(Context::Background(), "/public/open.mkv", buffer, 0);
  EXPECT_EQ(buffer.substr(0, read.count), "guest data");
  EXPECT_FALSE(as_guest->List(Context::Background(), "/files"));

  // The share that demands encryption is read through an encrypted session.
  const auto sealed = Open(Settings(server, "/secret"));
  ASSERT_TRUE(sealed);
  read = sealed->ReadAt(Context::Background(), "/secret/hidden.mkv", buffer, 0);
  EXPECT_EQ(buffer.substr(0, read.count), "sealed data");

  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  Config wrong = Settings(server);
  wrong.password = "wrong";
  Config guest_at_files = guest;
  guest_at_files.path = "/files";
  Config domain = Settings(server);
  domain.user = "TOVALITEST\\" + Smbd::user();
  const struct {
    const char* name;
    Config config;
    std::string error;  // empty: connects
  } cases[] = {
      {"wrong password", wrong, "SMB login to " + where + " failed: check the user name and password"},
      {"guest at a share for users", guest_at_files,
       "The SMB server at " + where + " does not let guests in; enter a user name and password"},
      {"a user of the server's workgroup", domain, ""},
  };
  for (const auto& c : cases) {
    auto source = Connect(Context::Background(), "", c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(source) << c.name << ": " << source.error().Text();
      continue;
    }
    ASSERT_FALSE(source) << c.name;
    EXPECT_EQ(source.error().Text(), c.error) << c.name;
    EXPECT_TRUE(source.error().Is(ErrorKind::kPermissionDenied)) << c.name;
  }
}

TEST(Smb, RefusesAServerThatOnlySpeaksSmb1) {
  Smbd server("NT1");
  auto source = Connect(Context::Background(), "", Settings(server));
  ASSERT_FALSE(source);
  EXPECT_NE(source.error().As<OldProtocolError>(), nullptr) << source.error().Text();
  EXPECT_EQ(source.error().Text(), "The server at 127.0.0.1:" + std::to_string(server.port()) +
                                       " only speaks SMB1, which is not supported; turn on SMB2 or SMB3 on the "
                                       "server");
}

TEST(Smb, AServerThatGoesAwayEndsTheReadAndTheNextReadReconnects) {
  Smbd server;
  const std::string data = Pattern(4 * 1048576);
  Write(server.folder("files") + "/v.mkv", data);
  const auto source = Open(Settings(server, "/files"));
  ASSERT_TRUE(source);

  auto [ctx, end] = Context::WithTimeout(Context::Background(), 30s);
  auto reader = dynamic_cast<RangeFs&>(*source).OpenRange(ctx, "/files/v.mkv", 0);
  ASSERT_TRUE(reader) << reader.error().Text();
  std::string first(65536, '\0');
  ASSERT_EQ((*reader)->Read(first).value_or(0), first.size());
  server.Stop();
  std::string rest(data.size(), '\0');
  const ReadResult cut = ReadFull(**reader, rest);
  ASSERT_FALSE(cut.status);
  // The lost connection ends the read, not the context's deadline.
  EXPECT_TRUE(cut.status.error().Is(ErrorKind::kConnectionLost)) << cut.status.error().Text();
  EXPECT_LT(cut.count, data.size() - first.size());
  reader->reset();

  server.Start();
  std::string again(1000, '\0');
  const ReadResult read = source->ReadAt(Context::Background(), "/files/v.mkv", again, 2'000'000);
  ASSERT_EQ(read.count, again.size()) << (read.status ? "" : read.status.error().Text());
  EXPECT_EQ(again, data.substr(2'000'000, 1000));
}

TEST(Smb, AServerThatHangsEndsTheReadWithTheContext) {
  Smbd server;
  const std::string data = Pattern(2 * 1048576);
  Write(server.folder("files") + "/v.mkv", data);
  const auto source = Open(Settings(server, "/files"));
  ASSERT_TRUE(source);
  auto reader = dynamic_cast<RangeFs&>(*source).OpenRange(Context::Background(), "/files/v.mkv", 0);
  ASSERT_TRUE(reader) << reader.error().Text();
  reader->reset();

  server.Pause(true);
  auto [ctx, end] = Context::WithTimeout(Context::Background(), 2s);
  std::string buffer(65536, '\0');
  const ReadResult stalled = source->ReadAt(ctx, "/files/v.mkv", buffer, 0);
  server.Pause(false);
  ASSERT_FALSE(stalled.status);
  EXPECT_TRUE(stalled.status.error().IsDeadlineExceeded()) << stalled.status.error().Text();

  // The connection that timed out is not lent again.
  const ReadResult read = source->ReadAt(Context::Background(), "/files/v.mkv", buffer, 1000);
  ASSERT_EQ(read.count, buffer.size()) << (read.status ? "" : read.status.error().Text());
  EXPECT_EQ(buffer, data.substr(1000, buffer.size()));
}

}  // namespace
}  // namespace tovali::remote
