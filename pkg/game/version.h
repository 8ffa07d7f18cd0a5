#pragma once
// The version both programs report.

#include <string_view>

namespace quadrel::game {

inline constexpr std::string_view kVersion = "0.1.6";

}  // namespace quadrel::game
