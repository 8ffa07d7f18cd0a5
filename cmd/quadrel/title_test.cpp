#include "cmd/quadrel/title.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

// Rows 5 to 23 of the 34 middle columns (the title screens' own column, below the name),
// right-trimmed.
std::vector<std::string> MiddleColumn(const term::MemoryScreen& screen) {
  std::vector<std::string> rows;
  for (int y = 5; y < 24; ++y) {
    std::string row;
    for (int x = 23; x < 57; ++x) row += screen.GetContent(x, y).cluster;
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

// Each title screen as drawn on an 80x24 terminal, reached by keys from the title menu.
TEST_F(TitleFixture, EveryScreenAsDrawn) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"title menu", {}, {
    "",
    "               Play",
    "",
    "",
    "         Play with others",
    "",
    "",
    "             Practice",
    "",
    "",
    "            Play alone",
    "",
    "",
    "             Settings",
    "",
    "",
    "  Player name, keybindings, etc.",
    "",
    "",
      }},
      {"settings menu", {kTab, kTab, kEnter}, {
    "",
    "         Player Settings",
    "",
    "",
    "           Change name",
    "",
    "",
    "          Game Settings",
    "",
    "",
    "        Change keybindings",
    "",
    "",
    "              Return",
    "",
    "",
    "    Return to the last screen",
    "",
    "",
      }},
      {"player settings", {kTab, kTab, kEnter, kEnter}, {
    "         Player Settings",
    "",
    "",
    "Name             Anonymous",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "        Cancel      Save",
    "",
    " Previous: Shift+Tab - Next: Tab",
      }},
      {"game settings", {kTab, kTab, kEnter, kTab, kEnter}, {
    "          Game Settings",
    "",
    "",
    "             Options",
    "",
    "Ghost Piece            Enabled",
    "",
    "           Keybindings",
    "",
    "Rotate CCW                   Set",
    "Rotate CW                    Set",
    "Move Left                    Set",
    "Move Right                   Set",
    "Soft Drop                    Set",
    "Hard Drop                    Set",
    "",
    "        Cancel      Save",
    "",
    " Previous: Shift+Tab - Next: Tab",
      }},
      {"game list, fetch failed", {kEnter}, {
    " Failed to connect to game server",
    "",
    "Game                       Players",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    " New Game  Join by IP    Return",
    "",
    "            Refresh: R",
    " Previous: Shift+Tab - Next: Tab",
      }},
      {"new game", {kEnter, kTab, kEnter}, {
    "             New Game",
    "",
    "Name             quadrel",
    "",
    "Player Limit     0",
    "",
    "Speed Limit      0",
    "",
    "        Cancel     Start",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    " Limits set to zero are disabled",
    " Previous: Shift+Tab - Next: Tab",
      }},
  };
  for (const auto& c : cases) {
    setTitleVisible(*gui, false);
    setTitleVisible(*gui, true);
    for (const auto& k : c.keys) Press(k);
    clk->Advance(std::chrono::milliseconds(20));  // the next frame is due
    Pump();
    EXPECT_EQ(MiddleColumn(*screen), c.rows) << c.name << ":\n" << screen->ToString();
  }
}

}  // namespace
}  // namespace quadrel::client
