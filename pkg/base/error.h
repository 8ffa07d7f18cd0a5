#pragma once
// The error value of every operation that can fail: a message text that nests.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

namespace quadrel {

struct Error {
  std::string message;

  const std::string& What() const { return message; }
  bool operator==(const Error&) const = default;
};

// Error whose text is a printf-style format applied to args ("%s", "%d", ...).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error{fmt::sprintf(format, args...)};
}

// A new error wrapping an inner one: Wrap("failed to read configuration file: %s", inner).
inline Error Wrap(std::string_view format, const Error& inner) {
  return Error{fmt::sprintf(format, inner.message)};
}

}  // namespace quadrel
