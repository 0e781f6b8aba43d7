// The SFTP messages the source writes and reads itself on libssh's channel
// for opening, reading and closing files (protocol version 3, the one
// OpenSSH speaks): their encoding, and the errors their status answers mean.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovali::remote::sftp {

// Message types.
inline constexpr std::uint8_t kFxpOpen = 3;
inline constexpr std::uint8_t kFxpClose = 4;
inline constexpr std::uint8_t kFxpRead = 5;
inline constexpr std::uint8_t kFxpStatus = 101;
inline constexpr std::uint8_t kFxpHandle = 102;
inline constexpr std::uint8_t kFxpData = 103;

// Status codes.
inline constexpr std::uint32_t kFxOk = 0;
inline constexpr std::uint32_t kFxEof = 1;

// Every message starts with its length (of what follows it), type and id.
inline constexpr std::size_t kHeaderSize = 9;

// Complete messages, length first, ready for the channel.
std::string OpenMessage(std::uint32_t id, std::string_view path);
std::string ReadMessage(std::uint32_t id, std::string_view handle, std::int64_t offset, std::uint32_t length);
std::string CloseMessage(std::uint32_t id, std::string_view handle);

std::uint32_t LoadU32(const char* bytes);

// The SSH string (length and bytes) at `at` in `body`, which moves past it;
// nothing when the body ends first.
std::optional<std::string_view> TakeString(std::string_view body, std::size_t& at);

// What a status answer other than OK and EOF means for the operation `what`
// ("open /a/b.mp4"): the kind of error a caller recognises, the server's
// message otherwise.
Error StatusError(const std::string& what, std::uint32_t code, std::string_view message);

}  // namespace tovali::remote::sftp
