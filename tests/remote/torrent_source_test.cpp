// The torrent source over an in-memory engine torrent: listing, offsets, the
// read-only refusal, closing, and the peer memory file.
#include "remote/torrent/torrent_source.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "temp_dir.h"

namespace tovali::remote::torrent {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Serves files from memory; readers check their context like the engine's.
class FakeBackend final : public Backend {
 public:
  std::map<int, std::string> data;
  std::vector<PeerStats> peers;
  std::vector<std::string> added;
  int releases = 0;

  Result<std::unique_ptr<RangeReader>> OpenReader(const ContextPtr& ctx, int file, std::int64_t offset,
                                                  std::int64_t end, std::int64_t, ReadUrgency) override {
    class Reader final : public RangeReader {
     public:
      Reader(ContextPtr ctx, std::string bytes) : ctx_(std::move(ctx)), bytes_(std::move(bytes)) {}
      Result<std::size_t> Read(std::span<char> buffer) override {
        if (auto status = ctx_->Check(); !status) return Fail(status.error());
        if (bytes_.empty()) return Fail(errors::Eof());
        std::size_t n = std::min(buffer.size(), bytes_.size());
        bytes_.copy(buffer.data(), n);
        bytes_.erase(0, n);
        return n;
      }

     private:
      ContextPtr ctx_;
      std::string bytes_;
    };
    const std::string& bytes = data.at(file);
    const auto stop = static_cast<std::size_t>(std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size())));
    return std::make_unique<Reader>(ctx, bytes.substr(static_cast<std::size_t>(offset), stop - static_cast<std::size_t>(offset)));
  }
  std::shared_ptr<void> HoldFile(int) override { return nullptr; }
  std::vector<PeerStats> Peers() override { return peers; }
  TorrentStatus Stats() override { return {static_cast<int>(peers.size()), 1, 42}; }
  void AddPeers(const std::vector<std::string>& addresses) override { added = addresses; }
  void Release() override { ++releases; }
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  SystemTime now = std::chrono::system_clock::now();
  std::string peers_path = dir.path() + "/abc.peers.json";

  std::shared_ptr<TorrentSource> Make(std::map<std::string, FileInfo> files) {
    TorrentSource::Options options;
    options.peers_path = peers_path;
    options.now = [this] { return now; };
    auto source = std::make_shared<TorrentSource>(backend, options);
    source->SetInfo({"name", "torrent:abc", "magnet:?xt=urn:btih:abc", std::move(files)});
    return source;
  }
};

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back((e.dir ? "d:" : "f:") + e.name + "@" + e.path);
  return names;
}

TEST(TorrentSourceTest, ListDerivesFoldersFromPaths) {
  Fixture f;
  auto source = f.Make({{"/b.MKV", {0, 10}},
                        {"/Show/s1/e1.mkv", {1, 20}},
                        {"/Show/a.mp4", {2, 30}},
                        {"/same", {3, 1}},
                        {"/same/inner.txt", {4, 2}}});
  auto ctx = Context::Background();
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  const std::vector<std::string> root = {"d:same@/same", "d:Show@/Show", "f:b.MKV@/b.MKV"};
  const std::vector<std::string> show = {"d:s1@/Show/s1", "f:a.mp4@/Show/a.mp4"};
  for (const Case& c : std::vector<Case>{{"/", root},
                                         {"", root},
                                         {"/Show", show},
                                         {"Show/", show},
                                         {"/./Show/", show},
                                         {"/Show/s1", {"f:e1.mkv@/Show/s1/e1.mkv"}},
                                         {"/same", {"f:inner.txt@/same/inner.txt"}}}) {
    auto entries = source->List(ctx, c.path);
    ASSERT_TRUE(entries) << c.path << ": " << entries.error().Text();
    EXPECT_EQ(Names(*entries), c.want) << c.path;
  }
  auto root_entries = source->List(ctx, "/");
  ASSERT_TRUE(root_entries);
  EXPECT_EQ(root_entries->back(), (Entry{"b.MKV", "/b.MKV", 10, 0, false, true}));

  for (const std::string missing : {"/nope", "/Show/s2", "/b.MKV/x"}) {
    auto entries = source->List(ctx, missing);
    ASSERT_FALSE(entries) << missing;
    EXPECT_TRUE(entries.error().IsNotExist());
    EXPECT_EQ(entries.error().Text(), "file does not exist");
  }
}

TEST(TorrentSourceTest, ListOfSingleFileAndEmptyTorrents) {
  Fixture f;
  auto single = f.Make({{"/movie.mp4", {0, 99}}});
  auto entries = single->List(Context::Background(), "/");
  ASSERT_TRUE(entries);
  EXPECT_THAT(*entries, ElementsAre(Entry{"movie.mp4", "/movie.mp4", 99, 0, false, true}));
  auto empty = f.Make({});
  auto none = empty->List(Context::Background(), "/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TorrentSourceTest, ReadsAndOffsets) {
  Fixture f;
  f.backend->data[0] = "0123456789abcdefghij";
  auto source = f.Make({{"/f.bin", {0, 20}}});
  auto ctx = Context::Background();

  char buffer[10];
  ReadResult tail = source->ReadAt(ctx, "/f.bin", buffer, 15);
  EXPECT_EQ(tail.count, 5u);
  EXPECT_TRUE(tail.Eof());
  EXPECT_EQ(std::string(buffer, 5), "fghij");

  ReadResult full = source->ReadAt(ctx, "/f.bin", buffer, 2);
  EXPECT_EQ(full.count, 10u);
  EXPECT_TRUE(full.status);
  EXPECT_EQ(std::string(buffer, 10), "23456789ab");

  auto at_end = source->OpenRange(ctx, "/f.bin", 20);
  ASSERT_TRUE(at_end);
  auto n = (*at_end)->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsEof());

  for (std::int64_t bad : {-1, 21}) {
    auto reader = source->OpenRange(ctx, "/f.bin", bad);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().Text(), "Invalid torrent offset");
  }
  auto missing = source->OpenRange(ctx, "/g.bin", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_TRUE(source->ReadAt(ctx, "f.bin", buffer, 0).status.error().IsNotExist());
}

TEST(TorrentSourceTest, ReadOnlyIdentityAndClose) {
  Fixture f;
  f.backend->data[0] = "abc";
  auto source = f.Make({{"/f.bin", {0, 3}}});
  auto ctx = Context::Background();
  EXPECT_EQ(source->Id(), "torrent:abc");
  EXPECT_GT(source->ReadAheadConcurrency(), 1);
  EXPECT_TRUE(source->ReadOnly());
  auto renamed = source->Rename(ctx, "/f.bin", "/g.bin");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Text(), "Torrent contents are read-only; download the file to move it locally");

  auto reader = source->OpenRange(ctx, "/f.bin", 0);
  ASSERT_TRUE(reader);
  source->Close();
  source->Close();
  EXPECT_EQ(f.backend->releases, 1);
  char buffer[3];
  auto n = (*reader)->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsCanceled());
  auto listed = source->List(ctx, "/");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().IsCanceled());
  EXPECT_TRUE(source->ReadAt(ctx, "/f.bin", buffer, 0).status.error().IsCanceled());

  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto other = f.Make({{"/f.bin", {0, 3}}});
  EXPECT_TRUE(other->OpenRange(cancelled, "/f.bin", 0).error().IsCanceled());
}

void WriteFile(const std::string& path, const json::OrderedJson& content) {
  std::ofstream(path) << content.dump();
}

std::vector<std::string> Addresses(int count, int first_port) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("10.0.0." + std::to_string(i + 1) + ":" + std::to_string(first_port + i));
  return out;
}

TEST(PeerMemoryTest, RestoreHonoursAgeLimitAndValidity) {
  Fixture f;
  struct Case {
    std::string name;
    std::chrono::hours age;
    std::vector<std::string> addresses;
    std::vector<std::string> want;
  };
  auto forty = Addresses(40, 1000);
  std::vector<std::string> first32(forty.begin(), forty.begin() + 32);
  for (const Case& c : std::vector<Case>{
           {"eight days old", std::chrono::hours(24 * 8), {"10.0.0.1:1"}, {}},
           {"forty addresses", std::chrono::hours(1), forty, first32},
           {"invalid ones skipped",
            std::chrono::hours(1),
            {"10.0.0.1:0", "host:80", "10.0.0.2", "[::1]:6881", "10.0.0.3:7"},
            {"[::1]:6881", "10.0.0.3:7"}},
       }) {
    f.backend->added.clear();
    json::OrderedJson saved;
    saved["updated"] = FormatRfc3339(f.now - c.age);
    saved["addresses"] = c.addresses;
    WriteFile(f.peers_path, saved);
    f.Make({})->RestorePeers();
    EXPECT_EQ(f.backend->added, c.want) << c.name;
  }
  std::ofstream(f.peers_path) << std::string(40000, ' ');
  f.backend->added = {"untouched"};
  f.Make({})->RestorePeers();
  EXPECT_EQ(f.backend->added, std::vector<std::string>{"untouched"});
}

TEST(PeerMemoryTest, SavesPeersThatDeliveredAtMostEveryTenSeconds) {
  Fixture f;
  f.backend->peers = {{"10.0.0.1:1", 0, 0}, {"10.0.0.2:2", 5000, 10}, {"10.0.0.3:3", 0, 50}};
  auto source = f.Make({});
  source->SavePeers(true);
  auto text = files::ReadFile(f.peers_path);
  ASSERT_TRUE(text);
  auto saved = json::Parse(*text);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["addresses"], json::Json::array({"10.0.0.2:2"}));
  EXPECT_TRUE(ParseRfc3339Time((*saved)["updated"].get<std::string>()).has_value());
  EXPECT_EQ(saved->size(), 2u);

  // Status saves unforced: within 10 s of the last write nothing is written.
  std::filesystem::remove(f.peers_path);
  f.now += std::chrono::seconds(3);
  EXPECT_EQ(source->Status().downloaded, 42);
  f.now += std::chrono::seconds(3);
  source->Status();
  EXPECT_FALSE(std::filesystem::exists(f.peers_path));
  f.now += std::chrono::seconds(5);
  source->Status();
  EXPECT_TRUE(std::filesystem::exists(f.peers_path));

  // The best by rate come first, each address once, at most 32.
  f.backend->peers.clear();
  for (int i = 0; i < 40; ++i) f.backend->peers.push_back({"10.0.1." + std::to_string(i) + ":9", 1, double(i)});
  f.backend->peers.push_back({"10.0.1.39:9", 1, 1});
  source->Close();  // a forced save
  auto closing = json::Parse(*files::ReadFile(f.peers_path));
  auto addresses = (*closing)["addresses"].get<std::vector<std::string>>();
  ASSERT_EQ(addresses.size(), 32u);
  EXPECT_EQ(addresses.front(), "10.0.1.39:9");
  EXPECT_EQ(addresses.back(), "10.0.1.8:9");
}

TEST(PeerMemoryTest, NoDeliveringPeerWritesNothing) {
  Fixture f;
  f.backend->peers = {{"10.0.0.1:1", 0, 100}};
  f.Make({})->SavePeers(true);
  EXPECT_FALSE(std::filesystem::exists(f.peers_path));
}

TEST(PeerMemoryTest, TimesRoundTrip) {
  auto now = std::chrono::system_clock::now();
  auto parsed = ParseRfc3339Time(FormatRfc3339(now));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*parsed - now).count(), 0);
  EXPECT_EQ(ParseRfc3339Time("2024-01-02T03:04:05+02:00"), ParseRfc3339Time("2024-01-02T01:04:05Z"));
  EXPECT_FALSE(ParseRfc3339Time("yesterday"));
}

}  // namespace
}  // namespace tovali::remote::torrent
