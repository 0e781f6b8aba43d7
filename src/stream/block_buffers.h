// Buffers for block bytes, reused instead of freed. A fresh 256 KiB
// allocation is a new mapping, and the first copy into it takes a page fault
// for every 4 KiB it touches; blocks come and go as fast as the cache
// streams, and those faults were a fifth of what a cold seek cost here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tovali::stream {

// Idle buffers kept for the next block: 8 MiB.
inline constexpr std::size_t kSpareBuffers = 32;

// A buffer of `length` bytes (at most kBlockSize) whose contents are
// unspecified: the caller overwrites them. When its last owner lets go it is
// kept for a later call while fewer than kSpareBuffers are idle, else freed.
std::shared_ptr<std::string> NewBlockBuffer(std::size_t length);

// Idle buffers held now.
std::size_t SpareBlockBuffers();

}  // namespace tovali::stream
