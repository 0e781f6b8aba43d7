/*
 * Runs the block store against real temporary folders and scripted sources, and checks block names
 * and lengths, the memory cache, the files on disk, pruning and local files. The usual path is to
 * register a source with one of its entries, take the File that comes back, fetch through Prefetch
 * or Block, and then look at memory or at the file named by BlockKey. Block files are written
 * behind the fetch, so a test has to poll, flush, close the store or let it go out of scope before
 * it relies on what the folder holds. Opening a second store on the same folder starts with empty
 * memory and so shows what the disk alone provides. The spare block buffers are reached through
 * free functions, not through a store.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "remote/local/local.h"
#include "script_fs.h"
#include "stream/block_buffers.h"
#include "stream/block_file.h"
#include "stream/reader.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

using test::ScriptFs;
using test::TempDir;

// The limit is the number of bytes of block files that Prune works towards. The default of 4 GiB
// is far above what the tests write, so only those that pass a small limit see files pruned.
std::unique_ptr<Store> MakeStore(const std::string& dir, std::int64_t limit = 4294967296) {
  auto store = Store::Create(dir, limit);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// Fills the file with 'x' and sets both its access and modification time, so a test decides the
// age order that pruning sees instead of depending on when the files were made. The content
// carries no trailer, so such a file never counts as a good block file.
void WriteFile(const std::string& path, std::int64_t size, std::int64_t mtime_seconds) {
  std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
  struct timespec times[2] = {{mtime_seconds, 0}, {mtime_seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Unlinks first so that the bytes go into a new file: opening an existing path would write through
// a symbolic link into its target. A failing unlink is ignored, which lets the same helper create
// a file that was not there.
void ReplaceFile(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A block file as the cache writes it: the bytes, then their trailer.
void PlantBlockFile(const std::string& path, const std::string& bytes) { ReplaceFile(path, bytes + BlockTrailer(bytes)); }

// The bytes differ from run to run. To pass for a block file by chance they would need the right
// magic, length and checksum in their last 16 bytes, which is too unlikely to matter.
std::string RandomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// Starts at the highest byte and shifts down to the lowest, so the bytes 0a 00 00 00 give 10. The
// cast to unsigned char matters: a plain char of 0x80 or above may be negative and would set all
// the upper bits. A count above 8 would lose the high bytes.
std::uint64_t LittleEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(Key, IsTheDigestOfIdentityPathSizeAndTime) {
  remote::Local local;
  remote::Entry entry{"a.mp4", "/v/a.mp4", 100, 5, false, true};
  // printf 'local\000/v/a.mp4\000100\0005' | sha256sum
  EXPECT_EQ(Store::Key(local, entry), "9ed471bd0103e25dc00ce866ee16bd8db093ed30a59cf46aa9d9a0e7925a2e3e");
}

TEST(Key, DependsOnPathSizeAndTimeButNotOnName) {
  remote::Local local;
  remote::Entry entry{"a.mp4", "/v/a.mp4", 100, 5, false, true};
  std::string key = Store::Key(local, entry);
  EXPECT_EQ(key.size(), 64u);
  remote::Entry renamed = entry;
  renamed.name = "b.mp4";
  renamed.video = false;
  EXPECT_EQ(Store::Key(local, renamed), key);
  // The unary plus turns the lambdas into plain function pointers; without it each has a type of
  // its own and the braced list has no common element type. Every change starts from a fresh copy,
  // so one field at a time differs from the original entry.
  for (auto change : {+[](remote::Entry& e) { e.size = 101; }, +[](remote::Entry& e) { e.modified = 6; },
                      +[](remote::Entry& e) { e.path = "/v/b.mp4"; }}) {
    remote::Entry other = entry;
    change(other);
    EXPECT_NE(Store::Key(local, other), key);
  }
}

TEST(Geometry, BlockCountsAndLengths) {
  struct Case {
    std::int64_t size;
    std::int64_t blocks;
    std::int64_t last_length;
  };
  // The sizes sit on both sides of a block boundary. 262145 needs a second block for its one extra
  // byte, and 3 * 262144 - 5 = 786427 leaves 786427 - 524288 = 262139 bytes for the third.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{262144, 1, 262144},
                        Case{262145, 2, 1}, Case{3 * 262144 - 5, 3, 262139}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(BlockCount(c.size), c.blocks);
    if (c.blocks > 0) {
      EXPECT_EQ(BlockLength(c.size, c.blocks - 1), c.last_length);
    }
    // The index just past the end has length 0 rather than a negative one; for an empty file that
    // is already index 0.
    EXPECT_EQ(BlockLength(c.size, c.blocks), 0);
  }
  // The "v3-" prefix belongs to the file name on disk, so names of another format never collide
  // with these.
  EXPECT_EQ(BlockKey(std::string(64, 'a'), 17), "v3-" + std::string(64, 'a') + "-17");
}

// A source that hands out a different source for its entries. Both report 10 bytes and differ in
// the second constructor argument, which is enough to give the same entry two different keys.
class BoundSource : public ScriptFs, public remote::EntryFs {
 public:
  BoundSource() : ScriptFs(10, "outer") {}
  std::shared_ptr<remote::Fs> ForEntry(const remote::Entry&) override { return bound; }
  // Created once and returned by each ForEntry call, so a test can compare the pointer that
  // Register stored with this one.
  std::shared_ptr<ScriptFs> bound = std::make_shared<ScriptFs>(10, "inner");
};

TEST(Register, UsesTheSourceForTheEntryAndServesTheKey) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto outer = std::make_shared<BoundSource>();
  auto entry = outer->entry("/a.mkv");
  File file = store->Register(outer, entry);
  EXPECT_EQ(file.fs, outer->bound);
  EXPECT_EQ(file.key, Store::Key(*outer->bound, entry));
  // Guards against a key computed from the outer source: blocks fetched through the bound one
  // would then be filed under the wrong identity.
  EXPECT_NE(file.key, Store::Key(*outer, entry));
  auto found = store->Lookup(file.key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry, entry);
  // A well-formed key that was never registered finds nothing.
  EXPECT_FALSE(store->Lookup(std::string(64, '0')));
}

TEST(New, CreatesThePrivateFolderWithParents) {
  TempDir dir;
  std::string nested = dir.path() + "/a/b/blocks";
  auto store = MakeStore(nested);
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: full
  // access for the owner and none for others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // 67108864 bytes are 256 blocks of 262144, the window before resilient mode is switched on.
  EXPECT_EQ(store->LookAhead(), 67108864);
}

TEST(New, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating anything below it must
  // fail. Create reports that through its empty result.
  WriteFile(dir.path() + "/file", 1, 1);
  EXPECT_FALSE(Store::Create(dir.path() + "/file/blocks", 1).has_value());
}

TEST(SetResilient, SwitchesTheLookAheadWindow) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  store->SetResilient(true);
  // 201326592 bytes are 768 blocks, three times the normal window. The second switch below shows
  // that the change can be undone.
  EXPECT_EQ(store->LookAhead(), 201326592);
  store->SetResilient(false);
  EXPECT_EQ(store->LookAhead(), 67108864);
}

TEST(Memory, KeepsTheMostRecent256Blocks) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto data = std::make_shared<const std::string>("x");
  for (int i = 0; i < 256; ++i) store->Blocks().Remember("b" + std::to_string(i), data);
  // Touching b0 moves it to the front, so the 257th block drops b1 instead.
  EXPECT_TRUE(store->Blocks().Cached("b0"));
  store->Blocks().Remember("b256", data);
  EXPECT_TRUE(store->Blocks().Cached("b0"));
  EXPECT_FALSE(store->Blocks().Cached("b1"));
  EXPECT_TRUE(store->Blocks().Cached("b256"));
  // The lookups above count as uses as well, so b0 and b256 are recent again. With b1 gone, b2 is
  // the oldest and makes room.
  store->Blocks().Remember("b257", data);
  EXPECT_FALSE(store->Blocks().Cached("b2"));
}

// A reader streaming ahead of itself fills memory with blocks it has not
// reached yet; the blocks it has passed must leave before those, even though
// reading them made them the most recently used.
TEST(Memory, BlocksAReaderHasPassedLeaveFirst) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto data = std::make_shared<const std::string>("x");
  for (std::size_t i = 0; i < kMemoryBlocks; ++i) store->Blocks().Remember("other" + std::to_string(i), data);

  auto fs = std::make_shared<ScriptFs>(3 * kBlockSize);
  File file = store->Register(fs, fs->entry("/f.mkv"));
  // In memory before the reader starts (other0-2 make room), so reading
  // fetches nothing more.
  ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, 3 * kBlockSize));
  store->Blocks().Flush();  // blocks waiting to be written count as held
  Reader reader(*store, file, Context::Background());
  // One block long, so three successful reads cover blocks 0 to 2 and leave the reader at the end
  // of block 2.
  std::string buffer(kBlockSize, '\0');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.Read(buffer));  // blocks 0-2 read; 0 and 1 passed

  // Memory is full at this point, so two new blocks force two others out, exactly as many as the
  // reader has passed.
  store->Blocks().Remember("new0", data);
  store->Blocks().Remember("new1", data);
  EXPECT_FALSE(store->Blocks().InMemory(file, 0));
  EXPECT_FALSE(store->Blocks().InMemory(file, 1));
  EXPECT_TRUE(store->Blocks().InMemory(file, 2));
  // Plain recency would have dropped these two instead.
  EXPECT_TRUE(store->Blocks().Cached("other3"));
  EXPECT_TRUE(store->Blocks().Cached("other4"));
}

TEST(BlockBuffers, ALetGoBufferIsReusedAndAtMost32AreKept) {
  const char* first = nullptr;
  {
    auto buffer = TakeBlockBuffer(kBlockSize);
    // Kept only to compare addresses. The buffer goes back to the spares when its last shared_ptr
    // goes, at the closing brace.
    first = buffer->data();
  }
  // A smaller request may reuse a full-sized buffer: the storage stays the same and only the
  // string's size becomes 100.
  auto again = TakeBlockBuffer(100);
  EXPECT_EQ(again->data(), first);
  EXPECT_EQ(again->size(), 100u);

  std::vector<std::shared_ptr<std::string>> many;
  // Holding 8 more than the spares may number and then letting them all go shows that the surplus
  // is freed instead of kept.
  for (std::size_t i = 0; i < kSpareBuffers + 8; ++i) many.push_back(TakeBlockBuffer(kBlockSize));
  many.clear();
  EXPECT_EQ(SpareBlockBuffers(), kSpareBuffers);
}

TEST(BlockBuffers, SparesAreMadeAgainWhileTheTakenOnesAreHeld) {
  TempDir dir;
  auto store = MakeStore(dir.path());  // its block cache keeps the spares
  std::vector<std::shared_ptr<std::string>> held;
  // Taking twice the number of spares empties the pool on the way, so later calls have to make
  // their own buffers. Holding on to them means that spares seen afterwards cannot be returned
  // ones.
  for (std::size_t i = 0; i < 2 * kSpareBuffers; ++i) held.push_back(TakeBlockBuffer(kBlockSize));
  for (const auto& buffer : held) ASSERT_EQ(buffer->size(), static_cast<std::size_t>(kBlockSize));
  // The refill thread runs on idle processor time only; a loaded machine
  // may keep it waiting for a while.
  for (int tries = 0; tries < 6000 && SpareBlockBuffers() < kSpareBuffers; ++tries) {
    // 6000 tries of 10 ms give the refill about a minute before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SpareBlockBuffers(), kSpareBuffers);
  // A buffer is taken from the spares; one less leaves plenty, so none is made.
  auto taken = TakeBlockBuffer(kBlockSize);
  EXPECT_EQ(SpareBlockBuffers(), kSpareBuffers - 1);
}

TEST(Memory, RememberingAgainKeepsTheFirstBytes) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  store->Blocks().Remember("b", std::make_shared<const std::string>("first"));
  // A block's name stands for fixed bytes, so a second Remember under the same name leaves the
  // stored data as it is.
  store->Blocks().Remember("b", std::make_shared<const std::string>("second"));
  EXPECT_EQ(*store->Blocks().Cached("b"), "first");
}

TEST(Cached, BlockFilesCountOnlyWithTheExpectedLength) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto fs = std::make_shared<ScriptFs>(kBlockSize + 10);
  File file = store->Register(fs, fs->entry("/f.mkv"));
  // The file is one block and 10 bytes long, so block 1 holds 10 bytes and its good block file has
  // 10 + 16 = 26. The wrong sizes below include 25 and 27, one on either side, and 10, the bytes
  // without a trailer.
  std::string last = dir.blocks() + "/" + BlockKey(file.key, 1);
  std::string first = dir.blocks() + "/" + BlockKey(file.key, 0);

  // A file of any other size is damaged: it is removed as soon as it is seen.
  for (std::int64_t wrong : {0, 9, 10, 11, 25, 27, 262144}) {
    SCOPED_TRACE(wrong);
    WriteFile(last, wrong, 1000);
    EXPECT_FALSE(store->HasCached(file, 1));
    EXPECT_FALSE(exists(last));
    // The file has to be planted again before the next call, because the call before it removed
    // the damaged one. This way HasCached, ReadCached and AllCached are each shown to discard it
    // by themselves.
    WriteFile(last, wrong, 1000);
    EXPECT_FALSE(store->ReadCached(file, 1));
    EXPECT_FALSE(exists(last));
    WriteFile(last, wrong, 1000);
    EXPECT_FALSE(store->AllCached(file, {1}));
    EXPECT_FALSE(exists(last));
  }
  // Seven wrong sizes times three calls, each discarding one file, make 21.
  EXPECT_EQ(store->DiscardedBlocks(), 21);
  PlantBlockFile(last, std::string(10, 'x'));
  PlantBlockFile(first, std::string(kBlockSize, 'y'));
  EXPECT_TRUE(store->HasCached(file, 1));
  EXPECT_TRUE(store->AllCached(file, {0, 1}));
  auto data = store->ReadCached(file, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string(10, 'x'));
  // Once read, the block is in memory and survives the file's removal.
  ::unlink(last.c_str());
  EXPECT_TRUE(store->HasCached(file, 1));
  // Still 21: neither the good files nor the one unlinked by the test count as discarded.
  EXPECT_EQ(store->DiscardedBlocks(), 21);
}

TEST(Cached, AllCachedRejectsEmptyNegativeAndOutOfRangeLists) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto fs = std::make_shared<ScriptFs>(kBlockSize);
  File file = store->Register(fs, fs->entry("/f.mkv"));
  PlantBlockFile(dir.blocks() + "/" + BlockKey(file.key, 0), std::string(kBlockSize, 'x'));
  EXPECT_TRUE(store->AllCached(file, {0}));
  // An empty list is refused instead of being true for want of a counterexample.
  EXPECT_FALSE(store->AllCached(file, {}));
  // Block 0 is cached, but the file is exactly one block long, so index 1 lies outside it and
  // fails the whole list.
  EXPECT_FALSE(store->AllCached(file, {0, 1}));
  EXPECT_FALSE(store->AllCached(file, {-1, 0}));
}

TEST(Cached, PresenceSaysWhyABlockIsNotCached) {
  TempDir dir;
  auto fs = std::make_shared<ScriptFs>(3 * kBlockSize);
  {
    auto store = MakeStore(dir.blocks());
    File file = store->Register(fs, fs->entry("/f.mkv"));
    // The range stops at the end of block 1, so block 2 is never fetched and later reports
    // kMissing. Leaving the scope closes the store, which puts the two blocks on disk.
    ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, 2 * kBlockSize));
  }
  auto store = MakeStore(dir.blocks());  // nothing in memory
  File file = store->Register(fs, fs->entry("/f.mkv"));
  const std::string second = dir.blocks() + "/" + BlockKey(file.key, 1);
  // Cuts off just the 16-byte trailer. The block's own bytes are intact, yet without the trailer
  // the file counts as damaged.
  ASSERT_EQ(::truncate(second.c_str(), kBlockSize), 0);
  EXPECT_EQ(store->Presence(file, 0), BlockPresence::kCached);
  EXPECT_EQ(store->Presence(file, 1), BlockPresence::kDamaged);
  EXPECT_FALSE(exists(second));
  // The first query removed the damaged file, so the same question now has a different answer.
  // Asking for the presence of a block can therefore change the folder.
  EXPECT_EQ(store->Presence(file, 1), BlockPresence::kMissing);
  EXPECT_EQ(store->Presence(file, 2), BlockPresence::kMissing);
  EXPECT_EQ(store->Presence(file, -1), BlockPresence::kOutsideFile);
  EXPECT_EQ(store->Presence(file, 3), BlockPresence::kOutsideFile);
  EXPECT_EQ(store->DiscardedBlocks(), 1);
}

// Planning remembers which block files it has seen, so a file removed after
// that must still be fetched again when it is read, not waited on.
TEST(Cached, ABlockFileRemovedAfterPlanningSawItIsFetchedAgain) {
  TempDir dir;
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  {
    auto store = MakeStore(dir.blocks());
    File file = store->Register(fs, fs->entry("/f.mkv"));
    ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, 2 * kBlockSize));
  }
  auto store = MakeStore(dir.blocks());  // nothing in memory
  File file = store->Register(fs, fs->entry("/f.mkv"));
  const std::size_t reads_before = fs->reads().size();
  // Makes the planner look at the folder and note block 1 as stored, which is the knowledge that
  // the unlink below makes stale.
  EXPECT_TRUE(store->Fetches().Stored(file, 1));
  const std::string second = dir.blocks() + "/" + BlockKey(file.key, 1);
  ASSERT_EQ(::unlink(second.c_str()), 0);
  auto got = store->Block(Context::Background(), file, 1, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, test::expected(kBlockSize, kBlockSize));
  // Correct bytes alone would not show where they came from; the higher read count proves that the
  // source was asked again.
  EXPECT_GT(fs->reads().size(), reads_before);
}

TEST(Cached, TruncatedBlockFileIsReplacedByTheNextFetch) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto fs = std::make_shared<ScriptFs>(2 * kBlockSize);
  File file = store->Register(fs, fs->entry("/f.mkv"));
  std::string path = dir.blocks() + "/" + BlockKey(file.key, 1);
  WriteFile(path, 100, 1000);
  auto got = store->Block(Context::Background(), file, 1, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, test::expected(kBlockSize, kBlockSize));
  // Block returns before its file is necessarily on disk, so this polls until the size is 262144 +
  // 16. The 100-byte file planted above cannot satisfy it.
  ASSERT_TRUE(test::eventually([&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_size == BlockFileSize(kBlockSize);
  }));
  const std::string bytes = test::expected(kBlockSize, kBlockSize);
  EXPECT_EQ(ReadWhole(path), bytes + BlockTrailer(bytes));
}

// The block file's layout is what lets a later run trust it: the bytes, the
// magic, the length and XXH3 of the bytes (the values below come from the
// reference xxHash library, so the form this processor runs is checked
// against it).
TEST(BlockFiles, HoldTheBytesAndTheirChecksumAndAreServedWithoutTheSource) {
  TempDir dir;
  const std::int64_t size = 2 * kBlockSize + 10;
  auto fs = std::make_shared<ScriptFs>(size);
  {
    auto store = MakeStore(dir.blocks());
    File file = store->Register(fs, fs->entry("/f.mkv"));
    ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, size));
  }  // closing writes every block file
  const std::size_t reads = fs->reads().size();
  auto store = MakeStore(dir.blocks());
  File file = store->Register(fs, fs->entry("/f.mkv"));
  struct Case {
    std::int64_t index;
    std::uint64_t checksum;
  };
  for (const Case& c : {Case{1, 0xc5df722ef1606a18}, Case{2, 0x1f87d9bfda2e026e}}) {
    SCOPED_TRACE(c.index);
    // For block 2 this is 10, so its file is 26 bytes: the data at 0 to 9, the magic at 10, the
    // length at 14 and the checksum at 18, both numbers little-endian.
    const std::int64_t length = BlockLength(size, c.index);
    const std::string bytes = test::expected(c.index * kBlockSize, length);
    const std::string stored = ReadWhole(dir.blocks() + "/" + BlockKey(file.key, c.index));
    ASSERT_EQ(static_cast<std::int64_t>(stored.size()), length + 16);
    EXPECT_EQ(stored.substr(0, bytes.size()), bytes);
    EXPECT_EQ(stored.substr(bytes.size(), 4), "TVB3");
    EXPECT_EQ(LittleEndian(stored, bytes.size() + 4, 4), static_cast<std::uint64_t>(length));
    EXPECT_EQ(LittleEndian(stored, bytes.size() + 8, 8), c.checksum);

    auto got = store->Block(Context::Background(), file, c.index, Priority::kForeground);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(**got, bytes);
  }
  // Both blocks came from disk, as this store began with nothing in memory and the source's read
  // count has not moved.
  EXPECT_EQ(fs->reads().size(), reads);
  EXPECT_EQ(store->DiscardedBlocks(), 0);

  // A block file of the earlier format (the bytes alone, under a "v2-" name)
  // is not read: the block is fetched and the old file left to the prunes.
  remote::Entry other = fs->entry("/g.mkv");
  File unfetched = store->Register(fs, other);
  const std::string old_name = dir.blocks() + "/v2-" + unfetched.key + "-0";
  ReplaceFile(old_name, std::string(kBlockSize, 'o'));
  auto got = store->Block(Context::Background(), unfetched, 0, Priority::kForeground);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(**got, test::expected(0, kBlockSize));
  EXPECT_EQ(fs->ReadsOf("/g.mkv").size(), 1u);
  EXPECT_EQ(ReadWhole(old_name), std::string(kBlockSize, 'o'));
  EXPECT_EQ(store->DiscardedBlocks(), 0);
}

// Whatever lies under a block's name that is not the block file the cache
// wrote is never served: it is removed and counted once, the block is
// fetched from its source again and its block file written anew.
TEST(BlockFiles, DamagedOnesAreRemovedCountedAndFetchedAgain) {
  const std::int64_t size = 2 * kBlockSize + 10;
  using Damage = std::function<void(const std::string& path, const std::string& good, const std::string& dir)>;
  // The inner lambda takes the good bytes by value because it changes them. XOR with 0x20 flips a
  // single bit, so the byte always differs from the original, whatever it was.
  auto flip = [](std::size_t at) -> Damage {
    return [at](const std::string& path, std::string good, const std::string&) {
      good[at] ^= 0x20;
      ReplaceFile(path, good);
    };
  };
  const std::size_t trailer = kBlockSize;  // where block 1's trailer starts
  struct Case {
    const char* what;
    std::int64_t index;
    Damage damage;
  };
  const Case cases[] = {
      {"random bytes of the right size", 1,
       [](const std::string& path, const std::string& good, const std::string&) {
         ReplaceFile(path, RandomBytes(good.size()));
       }},
      {"random bytes of the right size, the short last block", 2,
       [](const std::string& path, const std::string& good, const std::string&) {
         ReplaceFile(path, RandomBytes(good.size()));
       }},
      {"cut short", 1,
       [](const std::string& path, const std::string& good, const std::string&) {
         ReplaceFile(path, good.substr(0, good.size() / 2));
       }},
      {"the bytes without their trailer", 1,
       [](const std::string& path, const std::string& good, const std::string&) {
         // The size equals the block's length, so a check that compared the file with the block
         // alone would accept it.
         ReplaceFile(path, good.substr(0, kBlockSize));
       }},
      {"a byte more", 1,
       [](const std::string& path, const std::string& good, const std::string&) { ReplaceFile(path, good + "x"); }},
      {"one byte of the block changed", 1, flip(100000)},
      {"the magic changed", 1, flip(trailer)},
      {"the length changed", 1, flip(trailer + 4)},
      {"the checksum changed", 1, flip(trailer + 15)},
      {"a symbolic link to a good block file", 1,
       [](const std::string& path, const std::string& good, const std::string& dir) {
         // The target holds perfectly good bytes, so the only thing left to reject is that the
         // name is a link.
         ReplaceFile(dir + "/elsewhere", good);
         ::unlink(path.c_str());
         ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), path.c_str()), 0);
       }},
      {"a named pipe", 1,
       [](const std::string& path, const std::string&, const std::string&) {
         ::unlink(path.c_str());
         // Opening a pipe for reading normally waits for a writer, and there is none. A lookup
         // that opened it that way would hang here instead of failing.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto fs = std::make_shared<ScriptFs>(size);
    {
      auto store = MakeStore(dir.blocks());
      File file = store->Register(fs, fs->entry("/f.mkv"));
      ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, size));
    }
    auto store = MakeStore(dir.blocks());
    File file = store->Register(fs, fs->entry("/f.mkv"));
    const std::string path = dir.blocks() + "/" + BlockKey(file.key, c.index);
    // Read before the damage is done, as both the material for the damaged variants and the
    // content that the rewritten file must match.
    const std::string good = ReadWhole(path);
    ASSERT_EQ(static_cast<std::int64_t>(good.size()), BlockFileSize(BlockLength(size, c.index)));
    c.damage(path, good, dir.path());
    const std::size_t reads = fs->reads().size();

    auto got = store->Block(Context::Background(), file, c.index, Priority::kForeground);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(**got, test::expected(c.index * kBlockSize, BlockLength(size, c.index)));
    // Exactly one more read: the damaged block is fetched and its intact neighbours are not.
    EXPECT_EQ(fs->reads().size(), reads + 1);
    EXPECT_EQ(store->DiscardedBlocks(), 1);
    // Finishes the queued writes, so the new block file can be compared without polling.
    store->Close();
    EXPECT_EQ(ReadWhole(path), good);
    struct stat info {};
    // lstat looks at the name itself. With stat, a link left in place would be followed and pass
    // for a regular file.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the link went, not what it pointed to.
    if (exists(dir.path() + "/elsewhere")) {
      EXPECT_EQ(ReadWhole(dir.path() + "/elsewhere"), good);
    }
  }
}

class PruneTest : public ::testing::Test {
 protected:
  // Five 100-byte files written at times 1..5, a stale temporary and a folder.
  void SetUp() override {
    // 250 bytes hold two of the 100-byte files but not three, so pruning has to stop below the
    // limit and not exactly on it.
    store = MakeStore(dir.blocks(), 250);
    for (int i = 1; i <= 5; ++i) WriteFile(path("n" + std::to_string(i)), 100, i);
    // Older than n1 to n5 and larger than the limit on its own, so the results below would differ
    // if names with a leading dot were counted or removed.
    WriteFile(path(".block-stale"), 1000, 0);
    ::mkdir(path("folder").c_str(), 0700);
  }
  std::string path(const std::string& name) const { return dir.blocks() + "/" + name; }

  // Declared before the store because members are destroyed in reverse order: the store closes
  // while this object still exists.
  TempDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(PruneTest, RemovesOldestFirstUntilWithinTheLimit) {
  // The five files make 500 bytes. Removing n1, n2 and n3 brings that to 400, 300 and 200, and 200
  // is the first total within 250.
  store->Prune();
  for (auto name : {"n1", "n2", "n3"}) EXPECT_FALSE(exists(path(name))) << name;
  for (auto name : {"n4", "n5", ".block-stale", "folder"}) EXPECT_TRUE(exists(path(name))) << name;
}

TEST_F(PruneTest, KeepsPinnedBlocksAndRemovesTheNextOldest) {
  // Block files named after a real block of a registered file.
  auto fs = std::make_shared<ScriptFs>(100);
  File file = store->Register(fs, fs->entry("/p.mkv"));
  std::string pinned = path(BlockKey(file.key, 0));
  WriteFile(pinned, 100, 0);  // the oldest of all
  // Pin returns the function that ends it. Until that is called, pruning passes over the block but
  // still counts its bytes.
  auto release = store->Pin(file, {0});
  store->Prune();
  EXPECT_TRUE(exists(pinned));
  // 600 bytes counted; the pinned 100 stay, so n1..n4 go to reach 200.
  for (auto name : {"n1", "n2", "n3", "n4"}) EXPECT_FALSE(exists(path(name))) << name;
  EXPECT_TRUE(exists(path("n5")));
  release();
  store->Prune();
  EXPECT_TRUE(exists(pinned));  // 200 bytes fit the limit
}

TEST_F(PruneTest, ReturnsAtOnceWhileAnotherPruneHoldsTheLock) {
  {
    // The lock is held by this same thread, so Prune must only try it and give up; waiting for it
    // would never end. The braces release it before the next Prune.
    MutexLock running(store->Blocks().PruneLock());
    store->Prune();
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(exists(path("n" + std::to_string(i))));
  }
  store->Prune();
  EXPECT_FALSE(exists(path("n1")));
}

TEST_F(PruneTest, PinsCountAndReleaseActsOnce) {
  auto fs = std::make_shared<ScriptFs>(100);
  File file = store->Register(fs, fs->entry("/p.mkv"));
  std::string name = BlockKey(file.key, 0);
  auto first = store->Pin(file, {0});
  auto second = store->Pin(file, {0});
  EXPECT_EQ(store->Blocks().Pins(name), 2);
  first();
  // A repeated release must do nothing. If it lowered the count again, the block would lose the
  // protection that the second pin still gives it.
  first();
  EXPECT_EQ(store->Blocks().Pins(name), 1);
  WriteFile(path(name), 100, 0);
  store->Prune();
  EXPECT_TRUE(exists(path(name)));
  second();
  EXPECT_EQ(store->Blocks().Pins(name), 0);
  // An index listed twice is pinned twice, and the one release takes both back.
  auto repeated = store->Pin(file, {0, 0});
  EXPECT_EQ(store->Blocks().Pins(name), 2);
  repeated();
  EXPECT_EQ(store->Blocks().Pins(name), 0);
}

TEST(PruneEvery, The512thStoredBlockStartsAPrune) {
  TempDir dir;
  auto store = MakeStore(dir.blocks(), 8 * kBlockSize);
  // 511 full blocks and one byte make 512 blocks, so the last write costs almost nothing.
  auto fs = std::make_shared<ScriptFs>(511 * kBlockSize + 1);
  File file = store->Register(fs, fs->entry("/big.mkv"));
  auto count_files = [&] {
    int n = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir.blocks())) {
      if (item.path().filename().string()[0] != '.') ++n;
    }
    return n;
  };
  ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, 511 * kBlockSize));
  // Waits for the writes and not just the fetches, since it is the stored blocks that bring a
  // prune nearer.
  ASSERT_TRUE(test::eventually([&] { return store->Writes() == 511; }));
  EXPECT_EQ(count_files(), 511);  // no prune yet
  ASSERT_TRUE(store->Prefetch(Context::Background(), file, 511 * kBlockSize, 511 * kBlockSize + 1));
  // The prune runs on its own time, so this polls. A full block's file takes 262160 bytes with its
  // trailer, so eight of them would be 128 bytes over the limit of 8 * 262144.
  EXPECT_TRUE(test::eventually([&] { return count_files() <= 8; }));
}

// Names and modification times of the block files in a folder, temporaries left out.
std::map<std::string, std::int64_t> BlockFiles(const std::string& dir) {
  std::map<std::string, std::int64_t> files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().filename().string().starts_with(".")) continue;  // a block being written
    struct stat info {};
    ::stat(item.path().c_str(), &info);
    // Joins seconds and nanoseconds into one number, so a file rewritten within the same second
    // still shows up as changed.
    files[item.path().filename().string()] = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
  }
  return files;
}

TEST(LocalFiles, AreReadFromTheFileAndLeaveTheBlockFilesOfOtherFilesAlone) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  auto remote_fs = std::make_shared<ScriptFs>(3 * kBlockSize);
  File remote_file = store->Register(remote_fs, remote_fs->entry("/remote.mkv"));
  ASSERT_TRUE(store->Prefetch(Context::Background(), remote_file, 0, 3 * kBlockSize));
  // The snapshot below is only useful once the three files are in place; one arriving later would
  // look like a change caused by the local file.
  ASSERT_TRUE(test::eventually([&] { return BlockFiles(dir.blocks()).size() == 3; }));
  const auto before = BlockFiles(dir.blocks());

  // More blocks than memory holds, so the first ones must be read again.
  const std::int64_t size = (kMemoryBlocks + 20) * kBlockSize + 5;
  const std::string path = dir.path() + "/local.mkv";
  std::string bytes = test::expected(0, size);
  std::ofstream(path, std::ios::binary) << bytes;
  auto local = std::make_shared<remote::Local>();
  remote::Entry entry{.name = "local.mkv", .path = path, .size = size, .modified = 1};
  File file = store->Register(local, entry);
  const std::int64_t writes = store->Writes();
  // The file has kMemoryBlocks + 21 blocks, so the first pass pushes its own early blocks out and
  // the second has to read them from the file again.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t index = 0; index < BlockCount(size); ++index) {
      auto got = store->Block(Context::Background(), file, index, Priority::kForeground);
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(**got, bytes.substr(index * kBlockSize, BlockLength(size, index))) << index;
    }
  }
  // Any write wrongly queued for the local file would be done by now and show in the count and the
  // folder.
  store->Blocks().Flush();
  EXPECT_EQ(store->Writes(), writes);
  EXPECT_EQ(BlockFiles(dir.blocks()), before);
  // Long gone from memory and never in a block file, yet the file holds it.
  EXPECT_FALSE(store->Blocks().InMemory(file, 0));
  EXPECT_TRUE(store->HasCached(file, 0));
  EXPECT_TRUE(store->AllCached(file, {0, 1, BlockCount(size) - 1}));
}

// A local file is its own cache: its blocks count as cached, in memory or
// not, for as long as the file is as it was registered.
TEST(LocalFiles, CountAsCachedWhileTheFileHoldsThem) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  // Three full blocks and 5 bytes give the indexes 0 to 3, which makes 4 the first one outside the
  // file.
  const std::int64_t size = 3 * kBlockSize + 5;
  const std::string path = dir.path() + "/local.mkv";
  std::ofstream(path, std::ios::binary) << test::expected(0, size);
  auto local = std::make_shared<remote::Local>();
  File file = store->Register(local, remote::Entry{.name = "local.mkv", .path = path, .size = size, .modified = 1});
  ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, size));
  auto other = std::make_shared<const std::string>("x");
  // As many other blocks as memory holds, enough to push out the four that were just prefetched.
  for (std::size_t i = 0; i < kMemoryBlocks; ++i) store->Blocks().Remember("other" + std::to_string(i), other);
  for (std::int64_t index = 0; index < 4; ++index) ASSERT_FALSE(store->Blocks().InMemory(file, index));

  EXPECT_TRUE(store->AllCached(file, {0, 1, 2, 3}));
  EXPECT_EQ(store->Presence(file, 4), BlockPresence::kOutsideFile);
  EXPECT_FALSE(store->AllCached(file, {3, 4}));

  ASSERT_EQ(::truncate(path.c_str(), 2 * kBlockSize), 0);
  // The bytes of block 0 are still in the shortened file, but it is no longer the file that was
  // registered, so none of its blocks may be vouched for.
  EXPECT_EQ(store->Presence(file, 0), BlockPresence::kFileChanged);
  EXPECT_FALSE(store->AllCached(file, {0}));
  ::unlink(path.c_str());
  // A local file that is gone also reports kFileChanged, not kMissing.
  EXPECT_EQ(store->Presence(file, 0), BlockPresence::kFileChanged);
  EXPECT_TRUE(BlockFiles(dir.blocks()).empty());
}

TEST(WriteBehind, CloseWritesEveryQueuedBlock) {
  TempDir dir;
  auto store = MakeStore(dir.blocks());
  // More blocks than the write queue holds, so the prefetch also has to get past a full queue
  // without losing a block.
  const std::int64_t blocks = kWriteQueueBlocks + 8;
  auto fs = std::make_shared<ScriptFs>(blocks * kBlockSize);
  File file = store->Register(fs, fs->entry("/f.mkv"));
  ASSERT_TRUE(store->Prefetch(Context::Background(), file, 0, blocks * kBlockSize));
  // No polling follows: once Close returns, the files must be complete, trailer included.
  store->Close();
  for (std::int64_t index = 0; index < blocks; ++index) {
    const std::string bytes = test::expected(index * kBlockSize, kBlockSize);
    ASSERT_EQ(ReadWhole(dir.blocks() + "/" + BlockKey(file.key, index)), bytes + BlockTrailer(bytes)) << index;
  }
}

}  // namespace
}  // namespace tovali::stream
