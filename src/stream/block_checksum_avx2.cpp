// Built with -mavx2. Only XXH3 is compiled here, and with XXH_INLINE_ALL all
// of it has internal linkage: no AVX2 code can stand in for an inline
// function that other files share.
#include "stream/block_checksum_avx2.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tovali::stream {

std::uint64_t BlockChecksumAvx2(const char* bytes, std::size_t length) { return XXH3_64bits(bytes, length); }

}  // namespace tovali::stream
