// The checksum a block file carries: XXH3 with 64 bits. It is checked on
// every block read back from the cache folder, so it has to cost little
// beside the read itself: XXH3 takes about 5 µs for a 256 KiB block with
// AVX2 here, where CRC32C with the SSE4.2 instruction takes 40.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovali::stream {

std::uint64_t BlockChecksum(std::string_view bytes);

}  // namespace tovali::stream
