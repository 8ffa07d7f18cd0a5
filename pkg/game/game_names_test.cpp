/*
 * Checks the name cleaning and the uptime text with tables of input and expected output, one table
 * per function. Each row goes through Nickname, GameName or FormatUptime on its own, with no state
 * between rows, and a failure prints the row's input.
 */
#include "pkg/game/game.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quadrel::game {
namespace {

struct NameCase {
  std::string in;
  std::string want;
};

// Non-ASCII letters vanish byte by byte without leaving a gap, and a name with nothing left falls
// back to the default.
TEST(NicknameTest, KeepsOnlyItsSetAndTenCharacters) {
  const NameCase cases[] = {
      {"  Bob Smith!  ", "BobSmith!"},
      {"     ", "Anonymous"},
      {"", "Anonymous"},
      {"Ünïcödé", "ncd"},
      {"ÄÖÜßé", "Anonymous"},
      {"abcdefghijklmnop", "abcdefghij"},
      {"a_-!@#$%^&", "a_-!@#$%^&"},
      {"*+=,./?xyz", "*+=,./?xyz"},
      {"(x)[y]{z};:<>'\"", "xyz"},
      {"tab\there\x1b[31m", "tabhere31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Nickname(c.in), c.want) << c.in;
}

TEST(GameNameTest, TrimsOuterSpaceKeepsInnerAndCutsAt24) {
  const NameCase cases[] = {
      {"  My  game (2)  ", "My  game (2)"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {"", "quadrel"},
      {" \t\n ", "quadrel"},
      {"\u00a0 nbsp\u3000", "nbsp"},
      {"[a]{b}<c>;:'\"", "[a]{b}<c>;:'\""},
      {"caf\u00e9 au lait", "caf au lait"},
      {"\x01 a", " a"},
  };
  for (const auto& c : cases) EXPECT_EQ(GameName(c.in), c.want) << c.in;
}

// 3599 s is 59 whole minutes, the last value before the hour form begins at 3600 s.
TEST(FormatUptimeTest, WholeMinutes) {
  using std::chrono::seconds;
  const std::pair<seconds, std::string> cases[] = {
      {seconds(30), "0s"},       {seconds(90), "1m0s"},     {seconds(3599), "59m0s"},
      {seconds(3600), "1h0m0s"}, {seconds(7530), "2h5m0s"}, {seconds(0), "0s"},
      {seconds(-90), "-1m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatUptime(d), want) << d.count();
}

}  // namespace
}  // namespace quadrel::game
