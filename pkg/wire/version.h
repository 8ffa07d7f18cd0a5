#pragma once
// The version both programs report; the package build (cmake/Package.cmake) reads it from
// here too, so it is changed only here.

#include <string_view>

namespace quadrel::game {

inline constexpr std::string_view kVersion = "0.1.6";

}  // namespace quadrel::game
