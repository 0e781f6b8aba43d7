// What a video holds, told without reading it whole: its size and a hash of
// its first and last 64 KiB. The same film copied to another folder, served
// by another server or downloaded gets another key in the store but the same
// fingerprint. The stretches are the ones a warm-up fetches anyway, so
// telling it costs no extra trip to a remote source.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "stream/file.h"

namespace tovali::stream {

class Store;

// How much of each end goes into the hash.
inline constexpr std::int64_t kFingerprintSpan = 64 * 1024;

// "<size>:<SHA-256 of the first and last 64 KiB, lowercase hexadecimal>"; a
// file shorter than 64 KiB hashes all of it, twice. Waits for the blocks
// through the store at foreground priority.
[[nodiscard]] Result<std::string> ContentFingerprint(const ContextPtr& ctx, Store& store, const File& file);

}  // namespace tovali::stream
