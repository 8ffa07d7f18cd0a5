#pragma once
// The error value of every operation that can fail: a message text that nests.

#include <string>
#include <utility>

#include <fmt/format.h>

namespace quadrel {

struct Error {
  std::string message;

  const std::string& What() const { return message; }
  bool operator==(const Error&) const = default;
};

// Error whose text is the format applied to args, checked when compiled ("{}" placeholders).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

// A new error wrapping an inner one: Wrap("failed to read configuration file: {}", inner).
inline Error Wrap(fmt::format_string<const std::string&> format, const Error& inner) {
  return Error{fmt::format(format, inner.message)};
}

}  // namespace quadrel
