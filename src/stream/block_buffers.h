// Buffers for block bytes, reused instead of freed and made ahead of need.
// A fresh 256 KiB allocation takes a page fault for every 4 KiB it touches;
// on a virtual machine whose page tables the host shadows that is 0.7-1 ms
// a block, even for memory freed a moment before, and more than the fetch of
// the block itself over loopback. Blocks
// come and go as fast as the cache streams, but until the memory list is
// full every fetched block is a new one.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

namespace tovali::stream {

// Idle buffers kept for the next block: 8 MiB. Once a buffer has been asked
// for, KeepSpareBlockBuffers tops them up, so that a fetch rarely waits for
// fresh pages.
inline constexpr std::size_t kSpareBuffers = 32;

// A buffer of `length` bytes (at most kBlockSize) whose contents are
// unspecified: the caller overwrites them. When its last owner lets go it is
// kept for a later call while fewer than kSpareBuffers are idle, else freed.
std::shared_ptr<std::string> TakeBlockBuffer(std::size_t length);

// Idle buffers held now.
std::size_t SpareBlockBuffers();

// Keeps the idle buffers topped up, one fresh buffer at a time, on idle
// processor time, until `stop` is requested; the block cache runs it on a
// thread of its own.
void KeepSpareBlockBuffers(const std::stop_token& stop);

}  // namespace tovali::stream
