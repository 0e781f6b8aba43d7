// Typed errors that callers of sources recognise with Error::as<T>().
#pragma once

#include <string>

#include "base/error.h"

namespace tovali::remote {

// An SSH host key the user has to confirm before connecting.
struct TrustError {
  std::string host;
  std::string fingerprint;  // "SHA256:" and unpadded base64
};

// An HTTP video that needs a login, or whose login was refused.
struct HttpAuthError {
  std::string source;
};

// A server that speaks only a protocol version this program refuses (SMB1).
struct OldProtocolError {
  std::string protocol;
};

// A source's own failure that carries only its sentence.
struct SourceError {};

inline Error SourceFailure(std::string message) {
  return Error::WithPayload(std::move(message), SourceError{});
}

}  // namespace tovali::remote
