/*
 * Builds JSON command lines, without a line end, and predicates that test a received line. The
 * readers go through Parse, which throws on a line that is not JSON, so a malformed line stops a
 * test instead of just not matching.
 */
#pragma once
// Protocol lines and matchers for the fleet's tests, which speak raw lines as any client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace quadrel::fleet::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = std::chrono::milliseconds(10000);

// The name goes in unescaped and the listing as raw JSON, so neither may break the quoting.
// Doubled braces are fmt's escape for one brace.
inline std::string JoinLine(std::string_view name, int game,
                            std::string_view listing = "{\"ID\":0}") {
  return fmt::format(R"({{"cmd":7,"Data":{{"n":"{}","g":{},"l":{}}}}})", name, game, listing);
}
inline const std::string kListLine = R"({"cmd":16,"Data":{}})";
inline const std::string kGameOverLine = R"({"cmd":11,"Data":{}})";
inline const std::string kDisconnectLine = R"({"cmd":1,"Data":{}})";

inline boost::json::object Parse(const std::string& line) {
  return boost::json::parse(line).as_object();
}
inline std::function<bool(const std::string&)> IsCmd(std::int64_t cmd) {
  return [cmd](const std::string& l) { return Parse(l).at("cmd").as_int64() == cmd; };
}
// A missing key reads as 0, the same as a key that holds 0.
inline std::int64_t DataInt(const std::string& line, std::string_view key) {
  const auto o = Parse(line);
  const auto* v = o.at("Data").as_object().if_contains(key);
  return v ? v->as_int64() : 0;
}
// Copies the name, since the text behind the view may be gone when the predicate runs.
inline std::function<bool(const std::string&)> IsWinner(std::string_view name) {
  return [n = std::string(name)](const std::string& l) {
    const auto o = Parse(l);
    if (o.at("cmd").as_int64() != 11) return false;
    const auto* w = o.at("Data").as_object().if_contains("w");
    return w && w->as_string() == n;
  };
}

}  // namespace quadrel::fleet::testing
