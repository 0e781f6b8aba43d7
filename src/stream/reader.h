// A seekable byte stream over one registered file, read block by block
// through the fetch scheduler. One per loopback request (or per
// download); used by one task only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/http_content.h"
#include "stream/capture.h"
#include "stream/fetch_job.h"
#include "stream/file.h"

namespace tovali::stream {

class Scheduler;
class Store;

class Reader final : public http::Content {
 public:
  Reader(Scheduler& scheduler, File file, ContextPtr ctx, bool background = false)
      : scheduler(scheduler), file(std::move(file)), ctx(std::move(ctx)), background(background) {}
  // Reads through the store's scheduler.
  Reader(Store& store, File file, ContextPtr ctx, bool background = false);

  // Copies at most the rest of the current block; eof at the end of the file.
  Result<std::size_t> Read(std::span<char> buffer) override;
  // At most the rest of the current block, from the block's own bytes.
  Result<std::string_view> ReadView(std::size_t max, std::string& scratch) override;
  // True when the block at pos is neither in memory nor in a block file.
  bool NextReadWaits() override;
  // Moves pos to `offset` from the start, from pos or from the size.
  Result<std::int64_t> Seek(std::int64_t offset, http::SeekOrigin origin) override;

  Scheduler& scheduler;
  const File file;
  ContextPtr ctx;           // jobs the reader queues end with it
  bool background = false;  // background priority and a short plan
  std::int64_t pos = 0;     // next byte to read
  std::int64_t end = 0;     // exclusive end hint from the request's Range; 0 when none
  std::shared_ptr<stream::Capture> capture;  // reports admitted and delivered blocks

  // The priority the reader's blocks are fetched at.
  Priority ReadPriority() const;

 private:
  void Plan(std::int64_t index);
  // The next bytes, at most `max`, as a view into the block that holds them.
  Result<std::string_view> Next(std::size_t max);

  std::int64_t next_plan_ = 0;  // block index at which to plan again
  bool started_ = false;       // false after creation and after every seek
  BlockData held_;             // the block the last view points into
  std::int64_t held_index_ = -1;  // its index
};

// Sets the reader's end from a single closed "bytes=a-b" Range header.
void SetReaderEnd(Reader& reader, const http::Request& request, std::int64_t size);

}  // namespace tovali::stream
