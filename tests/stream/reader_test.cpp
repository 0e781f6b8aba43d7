/*
 * Checks how a Reader turns seeks and reads on a registered file into bytes, source requests and
 * queued fetch jobs, using a real Store over scripted sources. The tests share one path: a source
 * is registered with the store, a Reader is made on the resulting File, and what it delivers is
 * compared with test::expected for the same offsets. Hooks hold back, shorten or fail source reads
 * to expose the order of work, while busy workers keep planned jobs in the queue where they can be
 * inspected. Captures are attached to a reader before its first read, and their block lists are
 * checked afterwards. The last tests cover the parsing of Range headers without a reader.
 */
#include <gtest/gtest.h>

#include <random>

#include <thread>

#include "base/http_content.h"
#include "script_fs.h"
#include "stream/reader.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

using enum Priority;

using namespace std::chrono_literals;
using http::SeekOrigin;
using test::eventually;
using test::ScriptFs;
using test::TempDir;

// Gives each test its own store and a file of three whole blocks and a 100-byte fourth, so block
// indices run from 0 to 3 and the last block is short.
class ReaderTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the bodies can use the store
  // without checking it again.
  void SetUp() override {
    auto made = Store::Create(dir.blocks(), 4294967296);
    ASSERT_TRUE(made);
    store = std::move(*made);
  }
  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, then the folder it was created on.
  TempDir dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<ScriptFs> fs = std::make_shared<ScriptFs>(3 * kBlockSize + 100);
  ContextPtr bg = Context::Background();
};

// Starting 10 bytes before the end of block 0, a 100-byte request yields just those 10 bytes. The
// next request starts at block 1 and is filled, leaving the position at kBlockSize + 100.
TEST_F(ReaderTest, ReadsNeverCrossABlock) {
  File file = store->Register(fs, fs->entry("/a"));
  Reader reader(*store, file, bg);
  ASSERT_TRUE(reader.Seek(kBlockSize - 10, SeekOrigin::kStart));
  std::string buffer(100, '\0');
  auto got = reader.Read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);
  EXPECT_EQ(buffer.substr(0, 10), test::expected(kBlockSize - 10, 10));
  got = reader.Read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
  EXPECT_EQ(buffer, test::expected(kBlockSize, 100));
  EXPECT_EQ(reader.pos, kBlockSize + 100);
  // An empty buffer gives a successful read of 0 bytes, which callers must be able to tell apart
  // from the end-of-file error.
  std::span<char> empty;
  auto none = reader.Read(empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// The source's first answer is cut to 1000 bytes and later ones wait for the signal. The first
// Read must therefore return a partial block although its buffer has room for all of it.
TEST_F(ReaderTest, APlayerGetsABlocksFirstBytesBeforeTheRestArrives) {
  auto ranged = std::make_shared<test::ScriptRangeFs>(2 * kBlockSize);
  auto rest = std::make_shared<Signal>();  // shared with the hook, which may outlast the test
  ranged->SetHook([rest](const test::ReadEvent&, int call) {
    if (call == 1) return ScriptFs::Outcome{.answer = true, .count = 1000, .status = {}};
    // The wait is bounded, so a reader that insisted on the whole block would fail the check on
    // the count instead of hanging the test.
    rest->WaitFor(5s);
    return ScriptFs::Outcome{};
  });
  File file = store->Register(ranged, ranged->entry("/p.mkv"));
  Reader reader(*store, file, bg);
  std::string buffer(kBlockSize, '\0');
  auto first = reader.Read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1000u);  // while the rest of block 0 is held back
  rest->Fire();
  std::string all = buffer.substr(0, *first);
  // One Read may return less than was asked for, so the pieces are joined until both blocks are
  // in. The limit of 10 turns a reader that stalls into a failed comparison.
  for (int i = 0; i < 10 && static_cast<std::int64_t>(all.size()) < file.Size(); ++i) {
    auto got = reader.Read(buffer);
    ASSERT_TRUE(got);
    all.append(buffer.data(), *got);
  }
  EXPECT_TRUE(all == test::expected(0, file.Size()));
}

// A seek into a block far from its start asks the source for the bytes from
// there first and for the block's first bytes at the end of the job; a short
// way into a block the block is read whole.
TEST_F(ReaderTest, ASeekIntoABlockIsReadFromThereAndTheBlocksStartLast) {
  // `into` is the seek's distance from the start of block 1, and `first_open` is the file offset
  // at which the source must first be opened.
  struct Case {
    std::int64_t into;
    std::int64_t first_open;
  };
  // With blocks of 262144 bytes, a seek 100000 into block 1 must open the source at 362144, while
  // one 1000 bytes in opens it at 262144, the block's own start.
  const Case cases[] = {{100000, kBlockSize + 100000}, {1000, kBlockSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into);
    auto source = std::make_shared<test::ScriptBoundedFs>(3 * kBlockSize, "seek" + std::to_string(c.into));
    auto head = std::make_shared<Signal>();  // shared with the hook, which may outlast the case
    source->SetHook([head, into = c.into](const test::ReadEvent& event, int) {
      // Only the far seek has the block's start held back, proving that its answer does not depend
      // on those bytes. For the near seek that same read is the one the player waits for, so it
      // must not be delayed.
      if (into > 1000 && event.offset == kBlockSize) head->WaitFor(5s);
      return ScriptFs::Outcome{};
    });
    File file = store->Register(source, source->entry("/s.mp4"));
    Reader player(*store, file, bg);
    ASSERT_TRUE(player.Seek(kBlockSize + c.into, SeekOrigin::kStart));
    std::string buffer(1000, '\0');
    auto got = player.Read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(buffer.substr(0, *got), test::expected(kBlockSize + c.into, static_cast<std::int64_t>(*got)));
    EXPECT_EQ(source->opens().front().first, c.first_open);
    head->Fire();

    // Once the job has ended, the block is whole.
    Reader from_start(*store, file, bg);
    ASSERT_TRUE(from_start.Seek(kBlockSize, SeekOrigin::kStart));
    std::string block;
    // Each request is limited to what is still lacking, so the loop stops exactly at the block's
    // end and takes nothing from block 2.
    while (static_cast<std::int64_t>(block.size()) < kBlockSize) {
      std::string piece(kBlockSize, '\0');
      auto read = from_start.Read(std::span<char>(piece.data(), kBlockSize - block.size()));
      ASSERT_TRUE(read);
      block.append(piece.data(), *read);
    }
    EXPECT_TRUE(block == test::expected(kBlockSize, kBlockSize));
    if (c.into > 1000) {
      const auto opens = source->opens();
      // The opens are pairs of start and end. The skipped head must be requested as exactly the
      // first 100000 bytes of block 1, so the tail already read is not fetched again by that open.
      EXPECT_TRUE(std::find(opens.begin(), opens.end(), std::pair{kBlockSize, kBlockSize + c.into}) != opens.end());
    }
  }
}

// A capture lists whole blocks, so its block is read from its start even
// where its reader starts far into it: it does not wait for the rest of the job.
TEST_F(ReaderTest, ACaptureSeekingIntoABlockGetsTheBlockWholeFirst) {
  auto source = std::make_shared<test::ScriptBoundedFs>(3 * kBlockSize, "capture-seek");
  // Shared with the hook: the worker may still be inside it when the test ends.
  auto later = std::make_shared<Signal>();
  // Set only when a held read runs out its 5 seconds. It is shared and atomic because the hook
  // writes it from a worker while the test reads it.
  auto held_until_timeout = std::make_shared<std::atomic<bool>>(false);
  source->SetHook([later, held_until_timeout](const test::ReadEvent& event, int) {
    if (event.offset >= 2 * kBlockSize && !later->WaitFor(5s)) *held_until_timeout = true;
    return ScriptFs::Outcome{};
  });
  File file = store->Register(source, source->entry("/c.mp4"));
  auto run = store->Capture(bg, file);
  // The background flag is left off, so the whole-block read checked here has to come from the
  // capture assigned on the next line, before anything is read.
  Reader reader(*store, file, bg, false);
  reader.capture = run.capture;
  ASSERT_TRUE(reader.Seek(kBlockSize + 100000, SeekOrigin::kStart));
  std::string buffer(1000, '\0');
  auto got = reader.Read(buffer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*held_until_timeout);  // block 2 was still held back
  EXPECT_EQ(buffer.substr(0, *got), test::expected(kBlockSize + 100000, static_cast<std::int64_t>(*got)));
  // Block 1 is listed although the reader took at most 1000 bytes from its middle: a capture
  // records blocks, not byte ranges.
  EXPECT_EQ(run.capture->Blocks(), (std::vector<std::int64_t>{1}));
  later->Fire();
}

TEST_F(ReaderTest, ReadsTheWholeFileThenTheEnd) {
  File file = store->Register(fs, fs->entry("/a"));
  Reader reader(*store, file, bg);
  std::string all, buffer(100000, '\0');
  // Reads stop at block borders, so each whole block needs at least three reads of up to 100000
  // bytes and the tail one more, ten in all before the end is reported. The limit leaves room for
  // shorter reads and still stops a reader that never reports the end.
  for (int i = 0; i < 100; ++i) {
    auto got = reader.Read(buffer);
    if (!got) {
      EXPECT_TRUE(got.error().IsEof());
      break;
    }
    all.append(buffer.data(), *got);
  }
  EXPECT_EQ(all, test::expected(0, file.Size()));
}

TEST_F(ReaderTest, ShortLastBlocksKeepEveryByte) {
  // Small last blocks are where sized string buffers are easiest to get wrong.
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{17}, kBlockSize + 1, kBlockSize + 15,
                            kBlockSize + 16, kBlockSize + 17, kBlockSize + 29, kBlockSize + 31}) {
    auto source = std::make_shared<ScriptFs>(size);
    File file = store->Register(source, source->entry("/short"));
    Reader reader(*store, file, bg);
    std::string all, buffer(kBlockSize, '\0');
    for (int i = 0; i < 10; ++i) {
      auto got = reader.Read(buffer);
      if (!got) {
        EXPECT_TRUE(got.error().IsEof()) << size << ": " << got.error().Text();
        break;
      }
      all.append(buffer.data(), *got);
    }
    EXPECT_EQ(all, test::expected(0, size)) << size;
    // Read again from the block files and the memory list.
    auto last = store->ReadCached(file, BlockCount(size) - 1);
    ASSERT_TRUE(last) << size;
    // For a file of kBlockSize + 17 bytes there are two blocks, and the one at index 1 must hold
    // exactly 17 bytes, with no padding.
    EXPECT_EQ(static_cast<std::int64_t>(last->size()), BlockLength(size, BlockCount(size) - 1));
  }
}

// Seeking only moves the position. Going past the end is allowed, a failed seek leaves the
// position where it was, and the source is not read at all, even by the final Read at the end of
// the file.
TEST_F(ReaderTest, Seek) {
  File file = store->Register(fs, fs->entry("/a"));
  const std::int64_t size = file.Size();
  struct Case {
    std::int64_t start;
    std::int64_t offset;
    SeekOrigin origin;
    std::int64_t position;  // −1: fails
    const char* error;
  };
  // An origin outside the enum, as a bad cast would make one.
  const auto no_origin = static_cast<SeekOrigin>(3);
  using enum SeekOrigin;
  // The negative cases land just one byte before the start: 5 - 6 is -1, and size - size - 1 is -1
  // as well. The mirror case, 10 - 10, gives 0 and must succeed.
  for (const Case& c : {Case{0, 10, kStart, 10, ""}, Case{10, 5, kCurrent, 15, ""}, Case{10, -10, kCurrent, 0, ""},
                        Case{0, 0, kEnd, size, ""}, Case{0, -100, kEnd, size - 100, ""},
                        Case{0, 10, kEnd, size + 10, ""}, Case{5, 0, no_origin, -1, "Invalid seek"},
                        Case{5, -1, kStart, -1, "Negative seek"}, Case{5, -6, kCurrent, -1, "Negative seek"},
                        Case{5, -size - 1, kEnd, -1, "Negative seek"}}) {
    SCOPED_TRACE(::testing::Message() << c.offset << " origin " << static_cast<int>(c.origin));
    Reader reader(*store, file, bg);
    // The position is set directly so that a case's starting point does not rest on the method
    // under test.
    reader.pos = c.start;
    auto moved = reader.Seek(c.offset, c.origin);
    if (c.position < 0) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().Text(), c.error);
      EXPECT_EQ(reader.pos, c.start);
    } else {
      ASSERT_TRUE(moved);
      EXPECT_EQ(*moved, c.position);
      EXPECT_EQ(reader.pos, c.position);
    }
  }
  Reader reader(*store, file, bg);
  ASSERT_TRUE(reader.Seek(0, SeekOrigin::kEnd));
  char byte;
  auto end = reader.Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEof());
  EXPECT_TRUE(fs->reads().empty());
}

// The reader's end is exclusive, so bytes=0-1 gives 2, and 0 means that no end was set. In this
// 1000-byte file bytes=10-999 still names a real last byte and gives 1000, while bytes=10-1000
// goes one byte too far and sets nothing.
TEST(SetReaderEnd, OnlyClosedSingleRangesSetTheEnd) {
  TempDir dir;
  auto store = std::move(*Store::Create(dir.blocks(), 1 << 30));
  auto fs = std::make_shared<ScriptFs>(1000);
  File file = store->Register(fs, fs->entry("/a"));
  struct Case {
    const char* range;
    std::int64_t end;
  };
  for (const Case& c : {Case{"bytes=0-1", 2}, Case{"bytes=10-999", 1000}, Case{"bytes=10-1000", 0},
                        Case{"bytes=100-", 0}, Case{"bytes=-100", 0}, Case{"bytes=0-1,5-6", 0},
                        Case{"bytes=0-x", 0}, Case{"items=0-1", 0}, Case{"", 0},
                        Case{"bytes=0-1-2", 0}}) {
    SCOPED_TRACE(c.range);
    http::Request request;
    // The empty case stands for a request with no Range header at all, not for a header with an
    // empty value.
    if (*c.range) request.header.Set("Range", c.range);
    Reader reader(*store, file, Context::Background());
    SetReaderEnd(reader, request, file.Size());
    EXPECT_EQ(reader.end, c.end);
  }
}

// An attached capture outranks the background flag: an ordinary one raises the reader to kWarm and
// a startup one to kForeground. The priority follows whichever capture is assigned when it is
// asked for.
TEST_F(ReaderTest, ReaderPriorities) {
  File file = store->Register(fs, fs->entry("/a"));
  Reader plain(*store, file, bg), background(*store, file, bg, true);
  EXPECT_EQ(plain.ReadPriority(), kForeground);
  EXPECT_EQ(background.ReadPriority(), kBackground);
  auto slow = store->Capture(bg, file), urgent = store->CaptureStartup(bg, file);
  background.capture = slow.capture;
  EXPECT_EQ(background.ReadPriority(), kWarm);
  background.capture = urgent.capture;
  EXPECT_EQ(background.ReadPriority(), kForeground);
}

TEST_F(ReaderTest, BackgroundReaderPlansFourBlocks) {
  auto big = std::make_shared<ScriptFs>(64 * kBlockSize);
  File file = store->Register(big, big->entry("/big"));
  // The workers must be occupied before the read begins, or one of them could take the job out of
  // the queue before the test looks at it.
  test::BusyWorkers busy(*store);
  ASSERT_TRUE(busy.ok());
  auto [ctx, cancel] = Context::WithCancel(bg);
  Reader reader(*store, file, ctx, true);
  ASSERT_TRUE(reader.Seek(10 * kBlockSize, SeekOrigin::kStart));
  // The read blocks behind the busy workers, so it needs a thread of its own. The thread is
  // declared after the reader it uses and is therefore joined before that reader is destroyed.
  std::jthread read([&] {
    char byte;
    (void)reader.Read(std::span<char>(&byte, 1));
  });
  ASSERT_TRUE(eventually([&] { return !store->Fetches().Queued().empty(); }));
  auto queued = store->Fetches().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].prio, kBackground);
  EXPECT_EQ(queued[0].blocks, (std::vector<std::int64_t>{10, 11, 12, 13}));
  // Ends the waiting read, which lets the thread's destructor join it.
  cancel();
}

// A one-byte read from `offset` that waits behind busy workers, so the jobs
// it plans stay queued for the test to look at. Ended and joined when it
// goes, however the checks turned out.
class WaitingRead {
 public:
  WaitingRead(Store& store, const File& file, std::int64_t offset) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    reader_ = std::make_unique<Reader>(store, file, ctx_);
    (void)reader_->Seek(offset, SeekOrigin::kStart);
    thread_ = std::jthread([this] {
      char byte;
      (void)reader_->Read(std::span<char>(&byte, 1));
    });
  }
  // Cancelling has to come before joining: the read is queued behind busy workers, and the join
  // would otherwise wait for data that is not coming.
  ~WaitingRead() {
    cancel_();
    thread_.join();
  }
  // The running thread holds a pointer to this object, so a copy could not take over the read.
  WaitingRead(const WaitingRead&) = delete;
  WaitingRead& operator=(const WaitingRead&) = delete;

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Reader> reader_;
  // Started last in the constructor, once the reader exists and has been moved to its offset,
  // since the thread uses the reader at once.
  std::jthread thread_;
};

TEST_F(ReaderTest, FilesOnDiskReadAheadTwoSpansAndRemoteFilesTheWholeWindow) {
  struct Case {
    std::shared_ptr<ScriptFs> source;
    std::string path;  // its own key, apart from the jobs the other case leaves queued
    std::size_t ahead_jobs;
  };
  // Long enough that the end of the file does not cut the read-ahead short in either case.
  const std::int64_t size = 512 * kBlockSize;
  for (const Case& c : {Case{std::make_shared<ScriptFs>(size), "/remote", 7},  // 64 MiB past the first span
                        Case{std::make_shared<test::OnDiskScriptFs>(size), "/on-disk", 1}}) {
    File file = store->Register(c.source, c.source->entry(c.path));
    test::BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    WaitingRead read(*store, file, 0);
    auto jobs_of_file = [&](Priority prio) {
      std::size_t count = 0;
      // Jobs are counted by file key because both cases use the same store, and jobs of the
      // earlier case may still be queued.
      for (const auto& job : store->Fetches().Queued()) count += job.key == file.key && job.prio == prio ? 1 : 0;
      return count;
    };
    // Both counts are tested in one condition, since the foreground and read-ahead jobs need not
    // appear in the queue at the same moment. On disk, one foreground job and one ahead make the
    // two spans.
    EXPECT_TRUE(eventually([&] { return jobs_of_file(kForeground) == 1 && jobs_of_file(kAhead) == c.ahead_jobs; }))
        << jobs_of_file(kAhead);
  }
}

TEST_F(ReaderTest, AStartNearTheEndOfASpanTakesTheNextSpanInTheSameForegroundJob) {
  struct Case {
    std::string path;
    std::int64_t start_block;
    std::int64_t foreground_end;  // one past the foreground job's last block
  };
  const std::int64_t size = 512 * kBlockSize;
  auto source = std::make_shared<ScriptFs>(size);
  // Spans here are 32 blocks long. Block 29 has only three blocks left in its span, so its job
  // runs on through block 63, 35 blocks in all; block 20 has twelve left and its job stops at
  // block 31.
  for (const Case& c : {Case{"/near-the-end", 29, 64}, Case{"/far-from-it", 20, 32}}) {
    File file = store->Register(source, source->entry(c.path));
    test::BusyWorkers busy(*store);
    ASSERT_TRUE(busy.ok());
    // The extra 100 bytes put the read inside the block, so the job has to begin with the block
    // that contains the offset.
    WaitingRead read(*store, file, c.start_block * kBlockSize + 100);
    std::vector<std::int64_t> foreground;
    ASSERT_TRUE(eventually([&] {
      for (const auto& job : store->Fetches().Queued()) {
        if (job.key == file.key && job.prio == kForeground) foreground = job.blocks;
      }
      return !foreground.empty();
    })) << c.path;
    EXPECT_EQ(foreground.front(), c.start_block) << c.path;
    EXPECT_EQ(foreground.back(), c.foreground_end - 1) << c.path;
    // With the first and last block already checked, the count shows whether blocks are left out
    // between them.
    EXPECT_EQ(static_cast<std::int64_t>(foreground.size()), c.foreground_end - c.start_block) << c.path;
  }
}

// ---- captures

TEST_F(ReaderTest, CaptureUrlCarriesTheBackgroundFlagAndItsId) {
  ASSERT_TRUE(store->Start());
  File file = store->Register(fs, fs->entry("/a"));
  auto first = store->Capture(bg, file);
  auto second = store->CaptureStartup(bg, file);
  std::string prefix = store->Base() + "/" + store->Token() + "/" + file.key + "?background=1&capture=";
  ASSERT_TRUE(first.url.starts_with(prefix));
  ASSERT_TRUE(second.url.starts_with(prefix));
  EXPECT_NE(first.url, second.url);
  std::string id = first.url.substr(prefix.size());
  EXPECT_EQ(store->FindCapture(id), first.capture);
  first.release();
  // Releasing twice is deliberate: the second call must do no harm. Afterwards the id can no
  // longer be looked up, but the capture itself stays usable through the pointer kept in `first`.
  first.release();
  EXPECT_FALSE(store->FindCapture(id));
  EXPECT_FALSE(first.capture->Urgent());
  EXPECT_TRUE(second.capture->Urgent());
  EXPECT_EQ(store->Token().size(), 64u);
  store->Close();
}

// The budget counts distinct blocks: 256 of 256 KiB each make 64 MiB. The loop records 0, 3, 6 and
// so on up to 765, so block 999 is new and goes over.
TEST(CaptureBudget, The257thDistinctBlockFails) {
  auto fs = std::make_shared<ScriptFs>(1000 * kBlockSize);
  File file{fs, fs->entry("/a"), std::string(64, 'a')};
  Capture capture(Context::Background(), file, false);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(capture.Record(i * 3));
  EXPECT_FALSE(capture.Err());
  // The second attempt shows that a refused block is not remembered as recorded; it fails again
  // with the same text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto over = capture.Record(999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "seek preparation exceeded its 64 MiB budget");
  }
  ASSERT_TRUE(capture.Err());
  EXPECT_EQ(capture.Err()->Text(), "seek preparation exceeded its 64 MiB budget");
  // Blocks that were recorded earlier cost nothing more, so they are accepted even after the
  // budget error has been set.
  EXPECT_TRUE(capture.Record(0));
  EXPECT_TRUE(capture.Record(255 * 3));
  // Recording a block only charges the budget. It enters the list when it is completed, and the
  // list comes out in ascending order: completing 6 and then 3 gives 3, 6.
  EXPECT_TRUE(capture.Blocks().empty());
  capture.Complete(6);
  capture.Complete(3);
  EXPECT_EQ(capture.Blocks(), (std::vector<std::int64_t>{3, 6}));
}

TEST_F(ReaderTest, CaptureListsOnlyDeliveredBlocks) {
  fs->SetHook([](const test::ReadEvent& event, int) {
    // Fails only the source read that begins exactly at block 2; other reads are answered
    // normally.
    if (event.offset == 2 * kBlockSize) return ScriptFs::Outcome{true, 0, Fail(Error("broken disk"))};
    return ScriptFs::Outcome{};
  });
  File file = store->Register(fs, fs->entry("/a"));
  auto run = store->Capture(bg, file);
  Reader reader(*store, file, bg, true);
  reader.capture = run.capture;
  std::string buffer(kBlockSize, '\0');
  ASSERT_TRUE(reader.Read(buffer));
  ASSERT_TRUE(reader.Seek(2 * kBlockSize + 5, SeekOrigin::kStart));
  auto failed = reader.Read(buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broken disk");
  // The failed job took block 3 down with it; once it has ended the block is queued anew.
  ASSERT_TRUE(eventually([&] { return store->Active() == 0; }));
  ASSERT_TRUE(reader.Seek(3 * kBlockSize, SeekOrigin::kStart));
  ASSERT_TRUE(reader.Read(buffer));
  // Block 1 is absent because the reader never delivered from it, and block 2 because its read
  // failed. The source's error is passed to the reader but does not become the capture's own
  // error.
  EXPECT_EQ(run.capture->Blocks(), (std::vector<std::int64_t>{0, 3}));
  EXPECT_FALSE(run.capture->Err());
}

// The reader itself runs under the background context, so the cancellation can reach it only
// through the capture. The second read stays within block 0, so the check must be made even when
// no further block is needed.
TEST_F(ReaderTest, EndingTheCallersScopeFailsTheNextCaptureRead) {
  File file = store->Register(fs, fs->entry("/a"));
  auto [ctx, cancel] = Context::WithCancel(bg);
  auto run = store->Capture(ctx, file);
  Reader reader(*store, file, bg, true);
  reader.capture = run.capture;
  std::string buffer(100, '\0');
  ASSERT_TRUE(reader.Read(buffer));
  cancel();
  auto got = reader.Read(buffer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsCanceled());
}

// ---- RFC 9110 range parsing

TEST(ParseRange, Table) {
  using Kind = http::RangeSet::Kind;
  struct Case {
    const char* header;
    std::int64_t size;
    Kind kind;
    // Each range is a start and a length, not a start and an end: bytes=0-1 is {0, 2} and
    // bytes=-10 of 100 bytes is {90, 10}.
    std::vector<http::ByteRange> ranges;
  };
  // Ranges reaching past the end are clipped, and those wholly outside are dropped; kNoOverlap
  // results only when none is left. Malformed byte ranges are kInvalid, whereas another unit is
  // ignored and means the whole file.
  const std::vector<Case> cases = {
      {"", 100, Kind::kWhole, {}},
      {"bytes=0-1", 100, Kind::kRanges, {{0, 2}}},
      {"bytes=10-", 100, Kind::kRanges, {{10, 90}}},
      {"bytes=-10", 100, Kind::kRanges, {{90, 10}}},
      {"bytes=-1000", 100, Kind::kRanges, {{0, 100}}},
      {"bytes=90-1000", 100, Kind::kRanges, {{90, 10}}},
      {"bytes=0-1, 5-6", 100, Kind::kRanges, {{0, 2}, {5, 2}}},
      {"bytes=0-1,200-300", 100, Kind::kRanges, {{0, 2}}},
      {"bytes=100-", 100, Kind::kNoOverlap, {}},
      {"bytes=-0", 100, Kind::kNoOverlap, {}},
      {"bytes=0-", 0, Kind::kNoOverlap, {}},
      {"bytes=5-1", 100, Kind::kInvalid, {}},
      {"bytes=x-1", 100, Kind::kInvalid, {}},
      {"bytes=1", 100, Kind::kInvalid, {}},
      {"bytes=--5", 100, Kind::kInvalid, {}},
      {"items=0-1", 100, Kind::kWhole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto set = http::ParseRange(c.header, c.size);
    EXPECT_EQ(set.kind, c.kind);
    EXPECT_EQ(set.ranges, c.ranges);
  }
}

// Random Range headers built from the grammar's pieces: whatever the parse
// gives is inside the file, never empty and never throws.
TEST(Ranges, RandomHeadersStayInsideTheFile) {
  // The long numbers probe overflow: 9223372036854775807 is the largest 64-bit signed value, and
  // the twenty nines do not fit in one.
  const std::vector<std::string> pieces = {"bytes=", "-", ",", " ", "0", "1", "9", "99999999999999999999",
                                           "9223372036854775807", "-5", "x", "bytes", "=", "\t", ""};
  // The fixed seed repeats the same headers on every run, so a failure can be reproduced.
  std::mt19937 random(1215);
  for (int i = 0; i < 20000; ++i) {
    std::string header = random() % 4 == 0 ? "" : "bytes=";
    const int count = static_cast<int>(random() % 12);
    for (int p = 0; p < count; ++p) header += pieces[random() % pieces.size()];
    // About a third of the sizes are 0 to 3, where empty files and clipping matter most; the rest
    // span the generator's 32-bit range.
    const std::int64_t size = static_cast<std::int64_t>(random() % 3 == 0 ? random() % 4 : random());
    http::RangeSet set;
    ASSERT_NO_THROW(set = http::ParseRange(header, size)) << header;
    if (set.kind != http::RangeSet::Kind::kRanges) {
      EXPECT_TRUE(set.ranges.empty()) << header;
      continue;
    }
    EXPECT_FALSE(set.ranges.empty()) << header;
    for (const auto& range : set.ranges) {
      EXPECT_GE(range.start, 0) << header << " size " << size;
      EXPECT_GT(range.length, 0) << header << " size " << size;
      EXPECT_LE(range.start + range.length, size) << header << " size " << size;
    }
  }
}

}  // namespace
}  // namespace tovali::stream
