/*
 * Builds errors whose causes form a chain, searches that chain by kind, and turns errno codes into
 * a sentence and a kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tovali {

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  Error e(std::string(prefix) + ": " + inner.Text());
  // The wrapper's own kind stays kOther: around a kNotExist error, Kind() gives kOther, while
  // Is(kNotExist) is true because it follows this cause.
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

namespace errors {

Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }
Error Eof() { return Error("EOF", ErrorKind::kEof); }
Error UnexpectedEof() { return Error("unexpected EOF", ErrorKind::kUnexpectedEof); }

Error FromErrno(int code, std::string_view op, std::string_view path) {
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
  // The GNU strerror_r may return a static string and leave the buffer untouched, so its return
  // value is what gets appended.
  text += strerror_r(code, buffer, sizeof buffer);
  ErrorKind kind = ErrorKind::kOther;
  if (code == ENOENT) kind = ErrorKind::kNotExist;
  if (code == EEXIST) kind = ErrorKind::kExists;
  if (code == EACCES || code == EPERM) kind = ErrorKind::kPermissionDenied;
  return Error(std::move(text), kind);
}

}  // namespace errors
}  // namespace tovali
