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
  other,
  canceled,
  deadline_exceeded,
  eof,
  unexpected_eof,
  not_exist,
  exists,
  permission_denied,
  // The connection to a server ended under an operation; a new one may work.
  connection_lost,
  // The server refused more connections or sessions for now (FTP 421, limits).
  resource_exhausted,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  // Attaches a typed value (TrustError, HTTPAuthError, ...) that callers can
  // find again with as<T>(), also through wrapping.
  template <typename T>
  static Error with_payload(std::string message, T payload, ErrorKind kind = ErrorKind::other) {
    Error e(std::move(message), kind);
    e.payload_ = std::make_shared<const T>(std::move(payload));
    e.payload_type_ = typeid(T);
    return e;
  }

  // "prefix: inner text", keeping the inner error findable.
  static Error wrap(std::string_view prefix, const Error& inner);

  const std::string& text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const;
  bool is_canceled() const { return is(ErrorKind::canceled); }
  bool is_deadline_exceeded() const { return is(ErrorKind::deadline_exceeded); }
  // Canceled or deadline exceeded: the scope of the operation ended.
  bool is_context_error() const { return is_canceled() || is_deadline_exceeded(); }
  bool is_eof() const { return is(ErrorKind::eof); }
  bool is_not_exist() const { return is(ErrorKind::not_exist); }

  template <typename T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->payload_ && e->payload_type_ == typeid(T)) {
        return static_cast<const T*>(e->payload_.get());
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  std::type_index payload_type_ = typeid(void);
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace errors {
Error canceled();           // "context canceled"
Error deadline_exceeded();  // "context deadline exceeded"
Error eof();                // "EOF"
Error unexpected_eof();     // "unexpected EOF"
// The system's error for errno `code`, as "<op> <path>: <reason>" when op is
// given. ENOENT becomes not_exist and EEXIST exists.
Error from_errno(int code, std::string_view op = {}, std::string_view path = {});
}  // namespace errors

}  // namespace tovali
