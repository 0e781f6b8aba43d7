#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tovali {

Error Error::wrap(std::string_view prefix, const Error& inner) {
  Error e(std::string(prefix) + ": " + inner.text());
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

namespace errors {

Error canceled() { return Error("context canceled", ErrorKind::canceled); }
Error deadline_exceeded() { return Error("context deadline exceeded", ErrorKind::deadline_exceeded); }
Error eof() { return Error("EOF", ErrorKind::eof); }
Error unexpected_eof() { return Error("unexpected EOF", ErrorKind::unexpected_eof); }

Error from_errno(int code, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) {
    text += op;
    if (!path.empty()) {
      text += ' ';
      text += path;
    }
    text += ": ";
  }
  char buffer[256];
  text += strerror_r(code, buffer, sizeof buffer);
  ErrorKind kind = ErrorKind::other;
  if (code == ENOENT) kind = ErrorKind::not_exist;
  if (code == EEXIST) kind = ErrorKind::exists;
  if (code == EACCES || code == EPERM) kind = ErrorKind::permission_denied;
  return Error(std::move(text), kind);
}

}  // namespace errors
}  // namespace tovali
