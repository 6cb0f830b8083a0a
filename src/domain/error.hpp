#pragma once
// The error value every fallible operation returns inside std::expected.
//
// An Error carries its full text and, when it wraps another error (the "%w" form), that cause. A `code`
// marks errors that callers compare against (for example the Redis nil reply); `Is` looks for it along the
// chain of causes.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct Error {
  std::string message;
  std::string code;                    // empty unless the error is one that callers test for
  std::shared_ptr<const Error> cause;  // the wrapped error, if any

  Error() = default;
  explicit Error(std::string msg, std::string errCode = {})
      : message(std::move(msg)), code(std::move(errCode)) {}

  // "prefix: cause" keeping the cause, like fmt.Errorf("prefix: %w", cause).
  static Error Wrap(std::string_view prefix, const Error& inner) {
    Error e(std::string(prefix) + ": " + inner.message);
    e.cause = std::make_shared<const Error>(inner);
    return e;
  }
  // A wrapping error whose whole text is given by the caller (the cause's text already inside it).
  static Error WrapText(std::string text, const Error& inner) {
    Error e(std::move(text));
    e.cause = std::make_shared<const Error>(inner);
    return e;
  }

  const std::string& what() const noexcept { return message; }

  // True when this error or one of its causes carries `errCode`.
  bool Is(std::string_view errCode) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (!e->code.empty() && e->code == errCode) return true;
    return false;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
