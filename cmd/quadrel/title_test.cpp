/*
 * Drives the title screens as a player would, with keys and mouse clicks, and compares the result
 * with what should be drawn or shown. Both tests are tables of cases that start from the title
 * menu and walk to a screen by key presses. Each case then advances the test clock and pumps the
 * application, because the screen contents and the button positions come from a drawn frame. The
 * first test compares text, the second the current screen and the root widget.
 */
#include "cmd/quadrel/title.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/join_address.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

// Rows 5 to 23 of the 34 middle columns (the title screens' own column, below the name),
// right-trimmed.
std::vector<std::string> MiddleColumn(const term::MemoryScreen& screen) {
  std::vector<std::string> rows;
  // The 34 columns are centred on 80, (80 - 34) / 2 = 23, so x runs from 23 to 56. The 5 rows
  // above belong to the name, which leaves 19 rows for each case to list.
  for (int y = 5; y < 24; ++y) {
    std::string row;
    for (int x = 23; x < 57; ++x) row += screen.GetContent(x, y).cluster;
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased and compares equal to an empty string.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  return rows;
}

// Each title screen as drawn on an 80x24 terminal, reached by keys from the title menu.
TEST_F(TitleFixture, EveryScreenAsDrawn) {
  // An empty keys list means the title menu itself; otherwise the keys are pressed in order from
  // its first item.
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::vector<std::string> rows;
  };
  // Each list must hold exactly 19 strings, blank rows included, as the vectors are compared
  // whole. In the two menus an item takes four rows, a button of three with its label in the
  // middle and then the help line: Play is at index 1, its help at 3, and Practice at 5.
  const std::vector<Case> cases = {
      {"title menu",
       {},
       {
           "", "               Play",
           "", "         Play with others",
           "", "             Practice",
           "", "            Play alone",
           "", "             Settings",
           "", "  Player name, keybindings, etc.",
           "", "               Quit",
           "", "           Quit quadrel",
           "", "",
           "",
       }},
      {"settings menu",
       {kTab, kTab, kEnter},
       {
           "", "         Player Settings",
           "", "           Change name",
           "", "          Game Settings",
           "", "        Change keybindings",
           "", "              Return",
           "", "    Return to the last screen",
           "", "",
           "", "",
           "", "",
           "",
       }},
      {"player settings",
       {kTab, kTab, kEnter, kEnter},
       {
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
      {"game settings",
       {kTab, kTab, kEnter, kTab, kEnter},
       {
           "          Game Settings",
           "",
           "             Options",
           "Ghost Piece            Enabled",
           "DAS (ms)           133",
           "ARR (ms)           33",
           "Soft drop factor   20",
           "held keys: terminal repeat",
           "",
           "           Keybindings",
           "Rotate CCW          z, Z",
           "Rotate CW           x, X",
           "Move Left        Left, h, H",
           "Move Right       Right, l, L",
           "Soft Drop        Down, j, J",
           "Hard Drop         Up, k, K",
           "",
           "   Cancel    Defaults     Save",
           "  Enter: change - Up, Down: move",
       }},
      {"game list, fetch failed",
       {kEnter},
       {
           " Failed to connect to game server",
           "",
           "Game               Players   Speed",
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
           "             Server:",
           "      Refresh: R - Watch: W",
           " Previous: Shift+Tab - Next: Tab",
       }},
      {"join by address",
       {kEnter, kTab, kTab, kEnter},
       {
           "     Join a server by address",
           "",
           "       host:port, [v6]:port",
           "   or the path of a Unix socket",
           "Address",
           "",
           "",
           "",
           "",
           "",
           "",
           "",
           "",
           "        Cancel    Connect",
           "",
           "",
           "",
           " Previous: Shift+Tab - Next: Tab",
           "  Escape: back to the game list",
       }},
      {"new game",
       {kEnter, kTab, kEnter},
       {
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
    // Hiding and showing the title again brings back the title menu at its first item, so a case
    // does not depend on the screen the one before it ended on.
    setTitleVisible(*gui, false);
    setTitleVisible(*gui, true);
    for (const auto& k : c.keys) Press(k);
    clk->Advance(std::chrono::milliseconds(20));  // the next frame is due
    Pump();
    // A mismatch prints the full screen as well, since the compared part leaves out the header and
    // the side columns.
    EXPECT_EQ(MiddleColumn(*screen), c.rows) << c.name << ":\n" << screen->ToString();
  }
}

// A click on a button performs the item the button stands for on its screen, as Enter on
// that item does (the game list's buttons are its items 1 to 3, after the list).
TEST_F(TitleFixture, ClickedButtonsPerformTheirItems) {
  // The widgets are given as functions, so each is looked up only when its case has reached the
  // point of using it.
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;  // from the title menu to the screen
    std::function<toolkit::PrimitivePtr()> button;
    // The screen and the root are both needed: the title menu and the settings menu share one
    // frame, so the root alone cannot tell them apart.
    Screen want_screen;
    std::function<toolkit::PrimitivePtr()> want_root;
  };
  Gui& g = *gui;
  auto title_frame = [&g] { return g.title_menu->Frame(); };
  // The indices count from 0. SetButton(2) is the third keybinding, Move Left, after the two
  // rotations. The capture case has to stay last, because the check after the loop relies on the
  // state it leaves behind.
  const std::vector<Case> cases = {
      {"title menu: Settings",
       {},
       [&g] { return g.title_menu->Button(2); },
       screenSettings,
       title_frame},
      {"settings menu: Game Settings",
       {kTab, kTab, kEnter},
       [&g] { return g.title_menu->Button(1); },
       screenGameSettings,
       [&g] { return g.game_settings->Frame(); }},
      {"game list: New Game",
       {kEnter},
       [&g] { return g.game_list->Button(0); },
       screenNewGame,
       [&g] { return g.new_game->Frame(); }},
      {"game list: Join by IP",
       {kEnter},
       [&g] { return g.game_list->Button(1); },
       screenJoinAddress,
       [&g] { return g.join_address->Frame(); }},
      {"game list: Return",
       {kEnter},
       [&g] { return g.game_list->Button(2); },
       screenTitle,
       title_frame},
      {"new game: Cancel",
       {kEnter, kTab, kEnter},
       [&g] { return g.new_game->CancelButton(); },
       screenGames,
       [&g] { return g.game_list->Frame(); }},
      {"player settings: Save",
       {kTab, kTab, kEnter, kEnter},
       [&g] { return g.player_settings->SaveButton(); },
       screenSettings,
       title_frame},
      {"game settings: Set of Move Left",
       {kTab, kTab, kEnter, kTab, kEnter},
       [&g] { return g.game_settings->SetButton(2); },
       screenGameSettings,
       [&g] { return g.game_settings->CaptureBox(); }},
  };
  for (const auto& c : cases) {
    // Starts each case on the title menu again, whichever screen the previous click opened.
    setTitleVisible(*gui, false);
    setTitleVisible(*gui, true);
    for (const auto& k : c.keys) Press(k);
    clk->Advance(std::chrono::milliseconds(20));  // a frame lays the buttons out
    Pump();
    // Read after the frame is drawn and before the click, which may replace the screen the button
    // is on.
    const toolkit::Rect r = c.button()->GetRect();
    // Without a width there is no button to hit, so the test stops here instead of clicking on a
    // meaningless place.
    ASSERT_GT(r.width, 0) << c.name;
    // A click is two events at one place, button 1 down and then no button down. The point is the
    // middle of the button's top row: a button at x 23 and 34 wide is hit at 23 + 17 = 40.
    for (term::ButtonMask buttons : {term::kButton1, term::kButtonNone})
      gui->app->PostEvent(term::MouseEvent{r.x + r.width / 2, r.y, buttons, term::kModNone});
    // Posted events wait in the application until this call handles them, so the checks have to
    // come after it.
    Pump();
    EXPECT_EQ(gui->title.current, c.want_screen) << c.name;
    // want_root is called only now, so it gives the widget as it is after the click; for the
    // capture case that is the box asking for a key, not the settings frame.
    EXPECT_EQ(gui->app->GetRoot(), c.want_root()) << c.name;
  }
  // The last click started a capture: the next key is its own.
  EXPECT_TRUE(gui->game_settings->Capturing());
}

}  // namespace
}  // namespace quadrel::client
