/*
 * Builds the open, read and close requests as byte strings and takes the server's answers apart. A
 * request is made in three steps: Begin reserves room for the length and writes type and id, the
 * Put helpers append the fields in protocol order, and Finish fills in the length once the size is
 * known. LoadU32 and TakeString do the reverse for answers, and StatusError turns a failure code
 * into an error kind.
 */
#include "remote/sftp/sftp_messages.h"

#include <libssh/sftp.h>

namespace tovali::remote::sftp {
namespace {

void PutU32(std::string& out, std::uint32_t value) {
  // The most significant byte goes first, whatever the machine's own order: 0x00010203 is sent as
  // 00 01 02 03.
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Starts a message whose length is filled in by Finish.
std::string Begin(std::uint8_t type, std::uint32_t id) {
  std::string out(4, '\0');
  out.push_back(static_cast<char>(type));
  PutU32(out, id);
  return out;
}

std::string Finish(std::string out) {
  // The length does not count its own four bytes. Closing a 4-byte handle gives 4 + 1 + 4 + 4 + 4
  // = 17 bytes, and the field says 13.
  const auto length = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out;
}

}  // namespace

std::string OpenMessage(std::uint32_t id, std::string_view path) {
  std::string out = Begin(kFxpOpen, id);
  PutString(out, path);
  PutU32(out, SSH_FXF_READ);
  PutU32(out, 0);  // no attributes
  return Finish(std::move(out));
}

std::string ReadMessage(std::uint32_t id, std::string_view handle, std::int64_t offset, std::uint32_t length) {
  std::string out = Begin(kFxpRead, id);
  PutString(out, handle);
  const auto position = static_cast<std::uint64_t>(offset);
  // The 64-bit offset travels as two halves, high one first: 0x100000005 is sent as 1, then 5.
  PutU32(out, static_cast<std::uint32_t>(position >> 32));
  PutU32(out, static_cast<std::uint32_t>(position));
  PutU32(out, length);
  return Finish(std::move(out));
}

std::string CloseMessage(std::uint32_t id, std::string_view handle) {
  std::string out = Begin(kFxpClose, id);
  PutString(out, handle);
  return Finish(std::move(out));
}

std::uint32_t LoadU32(const char* bytes) {
  // Read as unsigned, because a byte of 0x80 or more in a signed char would be sign-extended and
  // corrupt the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<std::string_view> TakeString(std::string_view body, std::size_t& at) {
  // `at` must not lie beyond the end of the body, or this unsigned subtraction wraps. On failure
  // `at` stays where it was; on success the returned view points into the body and lives no longer
  // than its bytes.
  if (body.size() - at < 4) return std::nullopt;
  const std::uint32_t length = LoadU32(body.data() + at);
  if (body.size() - at - 4 < length) return std::nullopt;
  std::string_view text = body.substr(at + 4, length);
  at += 4 + length;
  return text;
}

Error StatusError(const std::string& what, std::uint32_t code, std::string_view message) {
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return Error(what + ": file does not exist", ErrorKind::kNotExist);
    case SSH_FX_PERMISSION_DENIED:
      return Error(what + ": permission denied", ErrorKind::kPermissionDenied);
    case SSH_FX_FILE_ALREADY_EXISTS:
      return Error(what + ": file already exists", ErrorKind::kExists);
    default:
      // Without a server text the number is all there is: code 4 for "open /a" reads "open /a:
      // SFTP error 4".
      if (message.empty()) return Error(what + ": SFTP error " + std::to_string(code));
      return Error(what + ": " + std::string(message));
  }
}

}  // namespace tovali::remote::sftp
