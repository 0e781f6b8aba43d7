// SHA-256 digests, secure random bytes and base64, on OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovali::crypto {

// 32 raw digest bytes.
std::string Sha256(std::string_view data);
// 64 lowercase hexadecimal characters.
std::string Sha256Hex(std::string_view data);
std::string Hex(std::string_view bytes);
// `count` bytes from the system's cryptographic random source.
std::string RandomBytes(std::size_t count);
// 2 × `count` hexadecimal characters of fresh randomness.
std::string RandomHex(std::size_t count);
// Standard alphabet; `padded` false leaves out the trailing "=".
std::string Base64(std::string_view data, bool padded = true);

}  // namespace tovali::crypto
