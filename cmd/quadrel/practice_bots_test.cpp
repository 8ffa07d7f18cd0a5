#include "cmd/quadrel/practice_bots.h"

#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quadrel/client_e2e.h"

// Practice against bots in a real terminal: the bots are opponents on the game screen whose
// playfields change as they play, and their clears reach the player as garbage.

namespace quadrel::client {
namespace {

using namespace testing;

std::vector<std::string> BotScreenLines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the opponents' side of the screen shows: the rows above the name line, right of the
// player's own panel.
std::string OpponentsArea(const std::string& screen, int from_column) {
  std::string area;
  for (const std::string& line : BotScreenLines(screen)) {
    if (line.find("Ada") != std::string::npos) break;
    if (line.size() > std::size_t(from_column)) area += line.substr(std::size_t(from_column));
    area += '\n';
  }
  return area;
}

// The figure of "Pending" in the side panel (the line under the label at this size); -1 when
// there is none.
int PendingGarbage(const std::string& screen) {
  const auto lines = BotScreenLines(screen);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("Pending") == std::string::npos) continue;
    const std::string& row = lines[i + 1];
    const auto start = row.find_first_not_of(' ', 26);
    if (start == std::string::npos || start > 34) return -1;
    int value = -1;
    std::from_chars(row.data() + start, row.data() + row.size(), value);
    return value;
  }
  return -1;
}

TEST(PracticeBotsEndToEnd, TwoBotsPlayAndAHardOneSendsGarbage) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
  t.Start("bots", {QUADREL_CLIENT_BINARY, "--bots", "2", "--bot-level", "hard"}, 130, 40);
  ASSERT_TRUE(t.WaitForText("bots", "Practice")) << t.Capture("bots");
  t.Keys("bots", "Down Enter");
  bool ok = false;
  std::string screen = t.WaitFor(
      "bots",
      [](const std::string& s) {
        return s.find("Ada") != std::string::npos && s.find("Basil") != std::string::npos;
      },
      &ok);
  ASSERT_TRUE(ok) << "two opponents:\n" << screen;
  const std::string before = OpponentsArea(screen, 38);
  screen = t.WaitFor(
      "bots", [&](const std::string& s) { return OpponentsArea(s, 38) != before; }, &ok);
  EXPECT_TRUE(ok) << "the opponents' playfields change:\n" << screen;
  // The player does nothing; within a minute of play a hard bot's clears are pending.
  screen = t.WaitFor(
      "bots", [](const std::string& s) { return PendingGarbage(s) > 0; }, &ok);
  EXPECT_TRUE(ok) << "garbage pending for the player:\n" << screen;
  EXPECT_EQ(screen.find("Connection to server lost"), std::string::npos) << screen;
}

}  // namespace
}  // namespace quadrel::client
