// BlockChecksum's AVX2 form; call it only where the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovali::stream {

std::uint64_t BlockChecksumAvx2(const char* bytes, std::size_t length);

}  // namespace tovali::stream
