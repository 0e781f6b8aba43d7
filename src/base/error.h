// Errors are values: a sentence for the user, a kind callers can test, an
// optional typed payload and an optional inner error that was wrapped.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace tovali {

enum class ErrorKind {
  kOther,
  kCanceled,
  kDeadlineExceeded,
  kEof,
  kUnexpectedEof,
  kNotExist,
  kExists,
  kPermissionDenied,
  // The connection to a server ended under an operation; a new one may work.
  kConnectionLost,
  // The server refused more connections or sessions for now (FTP 421, limits).
  kResourceExhausted,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // Attaches a typed value (TrustError, HttpAuthError, ...) that callers can
  // find again with as<T>(), also through wrapping.
  template <typename T>
  static Error WithPayload(std::string message, T payload, ErrorKind kind = ErrorKind::kOther) {
    Error e(std::move(message), kind);
    e.payload_ = std::make_shared<const T>(std::move(payload));
    e.payload_type_ = typeid(T);
    return e;
  }

  // "prefix: inner text", keeping the inner error findable.
  static Error Wrap(std::string_view prefix, const Error& inner);

  const std::string& Text() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  bool IsCanceled() const { return Is(ErrorKind::kCanceled); }
  bool IsDeadlineExceeded() const { return Is(ErrorKind::kDeadlineExceeded); }
  // Canceled or deadline exceeded: the scope of the operation ended.
  bool IsContextError() const { return IsCanceled() || IsDeadlineExceeded(); }
  bool IsEof() const { return Is(ErrorKind::kEof); }
  bool IsNotExist() const { return Is(ErrorKind::kNotExist); }

  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_ && e->payload_type_ == typeid(T)) {
        return static_cast<const T*>(e->payload_.get());
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  std::type_index payload_type_ = typeid(void);
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace errors {
Error Canceled();           // "context canceled"
Error DeadlineExceeded();  // "context deadline exceeded"
Error Eof();                // "EOF"
Error UnexpectedEof();     // "unexpected EOF"
// The system's error for errno `code`, as "<op> <path>: <reason>" when op is
// given. ENOENT becomes not_exist and EEXIST exists.
Error FromErrno(int code, std::string_view op = {}, std::string_view path = {});
}  // namespace errors

}  // namespace tovali
