// XXH3's vector code is chosen when it is compiled, so the AVX2 form lives
// in a file of its own built for AVX2 and is taken only on processors that
// have it; the form built here uses what every processor of the target has
// (SSE2 on x86-64). Both give the same checksum.
#include "stream/block_checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#ifdef TOVALI_BLOCK_CHECKSUM_AVX2
#include "stream/block_checksum_avx2.h"
#endif

namespace tovali::stream {

std::uint64_t BlockChecksum(std::string_view bytes) {
#if defined(TOVALI_BLOCK_CHECKSUM_AVX2) && !defined(__AVX2__)
  static const bool kAvx2 = __builtin_cpu_supports("avx2");
  if (kAvx2) return BlockChecksumAvx2(bytes.data(), bytes.size());
#endif
  return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace tovali::stream
