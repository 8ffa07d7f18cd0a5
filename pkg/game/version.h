#pragma once
// The version text both programs report (--version, the chat line's "/version") and the
// package carries; the build reads it from here, so change it only here.

#include <string_view>

namespace quadrel::game {

inline constexpr std::string_view kVersion = "0.1.6";

}  // namespace quadrel::game
