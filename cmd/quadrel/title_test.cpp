/*
 * Drives the title screens by key presses and checks what a player would see and what reaches the
 * client state: focus, labels, root widget, queued joins, saved settings and key bindings.
 * TitleFixture supplies a started gui and pumps the app after each press, so checks can follow
 * directly. Most tests move between screens by counting Tabs from the first item, which makes them
 * depend on the order of the buttons. The game settings helpers instead set the selection
 * themselves and call updateTitle to move the focus. The last two tests compare drawn cells with
 * literal rows on an 80x24 memory screen.
 */
#include "cmd/quadrel/title.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/settings.h"
#include "pkg/clock/manual_clock.h"
#include "cmd/quadrel/title_testing.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

// The selection is clamped, not wrapped: at 2 another Tab stays at 2, and at 0 another Backtab
// stays at 0. Focus must follow the selection at each step.
TEST_F(TitleFixture, MenuSelectionStaysWithinTheThreeButtons) {
  struct Step {
    KeyEvent key;
    int selected;
  };
  const std::vector<Step> steps = {
      {kTab, 1},         {kTab, 2},         {kTab, 2},      {kBacktab, 1}, {kBacktab, 0},
      {kBacktab, 0},     {kDown, 1},        {Rune(U'j'), 2}, {kUp, 1},      {Rune(U'K'), 0},
      {Rune(U'J'), 1},   {Rune(U'x'), 1},  // passed on, changes nothing
  };
  for (const auto& s : steps) {
    // Steps build on one another, as the selection carries over from row to row; a step inserted
    // in the middle shifts the values expected after it.
    Press(s.key);
    EXPECT_EQ(gui->title.selected, s.selected);
    EXPECT_EQ(Focus(), w().menu_buttons[static_cast<std::size_t>(s.selected)]);
  }
  // Moving the selection must not open a screen.
  EXPECT_EQ(gui->title.current, screenTitle);
}

TEST_F(TitleFixture, LabelsFollowTheScreenAndTheJoinedFlag) {
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Play", "Practice", "Settings"}));
  EXPECT_EQ(w().help_lines[1]->GetText(), "\nPlay alone");
  Press({kTab, kTab, kEnter});  // Settings
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Player Settings", "Game Settings", "Return"}));
  EXPECT_EQ(w().help_lines[2]->GetText(), "\nReturn to the last screen");
  EXPECT_EQ(Focus(), w().menu_buttons[0]);
  // Moves off the first button, so that the 0 expected after Escape shows a reset and not a value
  // that was there before.
  Press(Rune(U'j'));
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->title.selected, 0);
  state.SetJoined();
  // The labels depend on the joined flag, so they are refreshed between the change of state and
  // the check.
  updateTitle(*gui, state);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Resume", "Settings", "Quit"}));
  EXPECT_EQ(w().help_lines[0]->GetText(), "\nResume game in progress");
}

TEST_F(TitleFixture, EscapeEndsTheClientBeforeAJoinAndResumesAfter) {
  Press(kEsc);
  // The request is a flag that the test reads. The app of the fixture keeps running, so the same
  // gui serves the second half of the test.
  EXPECT_TRUE(state.ShutdownRequested());

  state.SetJoined();  // after a join, Escape hides the title instead
  Press(kEsc);
  EXPECT_FALSE(gui->title.title_visible.load());
  EXPECT_EQ(gui->app->GetRoot(), w().game_grid);
  EXPECT_EQ(Focus(), nullptr);
  // Hidden, the title ignores selections; shown again, it opens at the first item.
  gui->title.current = screenSettings;
  // Button 2 of the settings menu is Return, so a selection that was obeyed would take current
  // back to screenTitle.
  gui->title.selected = 2;
  selectTitleButton(*gui, state);
  EXPECT_EQ(gui->title.current, screenSettings);
  setTitleVisible(*gui, state, true);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->title.selected, 0);
  EXPECT_EQ(gui->app->GetRoot(), w().title_frame);
  EXPECT_EQ(Focus(), w().menu_buttons[0]);
  // No updateTitle call is needed here: showing the title again has already written the labels for
  // a joined client.
  EXPECT_EQ(MenuLabels()[0], "Resume");
  Press(kEnter);  // Resume
  EXPECT_FALSE(gui->title.title_visible.load());
}

TEST_F(TitleFixture, PracticeAndQuit) {
  Press({kTab, kEnter});
  // Joins empties the queue, so the check at the end of the test sees just what was queued after
  // this point.
  auto joins = Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].game_id, kJoinPractice);
  EXPECT_FALSE(state.ShutdownRequested());
  state.SetJoined();
  updateTitle(*gui, state);
  // Two Tabs reach Quit whether the selection starts at 0 or at 1, because it stops at 2.
  Press({kTab, kTab, kEnter});  // Quit
  EXPECT_TRUE(state.ShutdownRequested());
  EXPECT_TRUE(Joins().empty());
}

TEST_F(TitleFixture, PlayerSettingsSaveTheCleanedName) {
  state.SetNickname("Alice");
  // Two Tabs reach Settings, the first Enter opens it with button 0 selected, and the second Enter
  // opens Player Settings.
  Press({kTab, kTab, kEnter, kEnter});  // Settings, Player Settings
  EXPECT_EQ(gui->title.current, screenPlayerSettings);
  EXPECT_EQ(gui->app->GetRoot(), w().player_settings_frame);
  EXPECT_EQ(Focus(), w().player_name_field);
  EXPECT_EQ(w().player_name_field->GetText(), "Alice");
  // The blanks are there to be trimmed: " Bob " is saved as "Bob".
  w().player_name_field->SetText(" Bob ");
  // The form's order is name field, Cancel, Save, so two Tabs lead from the field to Save.
  Press({kTab, kTab});
  EXPECT_EQ(Focus(), w().player_save);
  Press(kEnter);
  EXPECT_EQ(state.Nickname(), "Bob");
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(gui->app->GetRoot(), w().title_frame);

  // Cancel and Escape keep the name; an empty field too.
  struct Case {
    std::string typed;
    std::vector<KeyEvent> keys;
  };
  // Keys count from the name field: one Tab and Enter is Cancel, two Tabs and Enter is Save. The
  // last case does save, but an empty name leaves the old one in place.
  const std::vector<Case> cases = {
      {"Carol", {kTab, kEnter}}, {"Carol", {kEsc}}, {"", {kTab, kTab, kEnter}}};
  for (const auto& c : cases) {
    // Enter alone is enough in each round, because leaving the form selects the first button of
    // the settings menu again.
    Press(kEnter);  // Player Settings
    ASSERT_EQ(gui->title.current, screenPlayerSettings);
    // The field is filled from the state at each opening, so text typed and dropped in the round
    // before is gone.
    EXPECT_EQ(w().player_name_field->GetText(), "Bob");
    w().player_name_field->SetText(c.typed);
    for (const auto& k : c.keys) Press(k);
    EXPECT_EQ(state.Nickname(), "Bob") << c.typed;
    EXPECT_EQ(gui->title.current, screenSettings);
  }
}

// Opens the game settings from the title menu.
void OpenGameSettings(TitleFixture& f) {
  f.Press({kTab, kTab, kEnter});  // Settings
  // The settings menu opens at button 0, so one Tab reaches button 1.
  f.Press({kTab, kEnter});        // Game Settings
  // ASSERT_EQ returns from the function it stands in, here the helper and not the test, and
  // therefore needs a void return type.
  ASSERT_EQ(f.gui->title.current, screenGameSettings);
}
// Captures key for the "Set" button at index (1 to 6) from the game settings form.
void Capture(TitleFixture& f, int index, const KeyEvent& key) {
  // Positions in the form are 0 for the ghost piece, 1 to 6 for the Set buttons, 7 for Cancel and
  // 8 for Save. Setting the position directly makes the helper independent of where the focus was
  // before.
  f.gui->title.selected = index;
  updateTitle(*f.gui, f.state);
  f.Press(kEnter);
  // While the modal is the root, the next key goes to the capture and not to the form. Escape ends
  // the capture too, so this helper also serves for cancelling one.
  ASSERT_TRUE(capturingKeyBinding(*f.gui));
  ASSERT_EQ(f.gui->app->GetRoot(), f.gui->w.modal);
  f.Press(key);
  EXPECT_FALSE(capturingKeyBinding(*f.gui));
  EXPECT_EQ(f.gui->app->GetRoot(), f.gui->w.game_settings_frame);
  // Positions of Set buttons start at 1 but set_buttons starts at 0: position 2 is set_buttons[1].
  EXPECT_EQ(f.Focus(), f.gui->w.set_buttons[static_cast<std::size_t>(index - 1)]);
}
void SaveGameSettings(TitleFixture& f) {
  // Save is the last position, directly after Cancel at 7.
  f.gui->title.selected = 8;
  updateTitle(*f.gui, f.state);
  f.Press(kEnter);
  EXPECT_EQ(f.gui->title.current, screenSettings);
}

TEST_F(TitleFixture, GhostPieceChangesOnlyOnSave) {
  OpenGameSettings(*this);
  EXPECT_EQ(Focus(), w().ghost_button);
  EXPECT_EQ(w().ghost_button->GetLabel(), "Enabled");
  // Enter flips the label, which holds the pending choice; ghost_piece holds the choice in force
  // and changes on Save.
  Press(kEnter);
  EXPECT_EQ(w().ghost_button->GetLabel(), "Disabled");
  // From position 0, seven Tabs pass the six Set buttons and end on Cancel at position 7.
  for (int i = 0; i < 7; ++i) Press(kTab);
  EXPECT_EQ(Focus(), w().game_settings_cancel);
  Press(kEnter);
  EXPECT_TRUE(gui->title.ghost_piece.load());
  Press({kTab, kEnter});  // Game Settings again
  // Opening the form again takes the label from ghost_piece, so the cancelled "Disabled" has not
  // survived.
  EXPECT_EQ(w().ghost_button->GetLabel(), "Enabled");
  Press(kEnter);
  SaveGameSettings(*this);
  EXPECT_FALSE(gui->title.ghost_piece.load());
}

TEST_F(TitleFixture, CapturedKeysActAfterSave) {
  OpenGameSettings(*this);
  Capture(*this, 2, Rune(U'c'));  // Rotate CW
  // Not yet saved: c does nothing in the game.
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'c')), Rune(U'c'));
  SaveGameSettings(*this);
  // Starts a fresh record, so that the comparison below covers the two captures that follow and
  // nothing earlier.
  actions.clear();
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'c')), std::nullopt);
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'x')), std::nullopt);
  EXPECT_EQ(actions, (std::vector<std::string>{"rotate-cw", "rotate-cw"}));
  // Saving adds the captured key behind the names already bound, which is why x still rotates as
  // well.
  EXPECT_EQ(state.Config()->Input.at("rotate-cw"), (std::vector<std::string>{"x", "X", "c"}));
}

TEST_F(TitleFixture, PendingKeysSurviveEscapeFromTheFormButNotFromACapture) {
  OpenGameSettings(*this);
  // Positions 1 and 6 are the first and last Set buttons, Rotate CCW and Hard Drop.
  Capture(*this, 1, Rune(U'q'));
  Capture(*this, 6, Rune(U'w'));
  Press(kEsc);  // leaves the form, keeps both
  EXPECT_EQ(gui->title.current, screenSettings);
  Press({kTab, kEnter});  // Game Settings
  SaveGameSettings(*this);
  EXPECT_EQ(state.Config()->Input.at("rotate-ccw").back(), "q");
  EXPECT_EQ(state.Config()->Input.at("hard-drop").back(), "w");

  Press({kTab, kEnter});  // Game Settings
  Capture(*this, 3, Rune(U'a'));
  Capture(*this, 4, Rune(U's'));
  Capture(*this, 5, kEsc);  // empties every pending binding
  // A copy of the value, not of the pointer, so a change made to the config by the save would show
  // in the comparison.
  const AppConfig before = *state.Config();
  SaveGameSettings(*this);
  EXPECT_EQ(*state.Config(), before);
  // The a captured before the Escape was dropped with the rest, so the key comes back unused even
  // after Save.
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'a')), Rune(U'a'));
}

TEST_F(TitleFixture, NewGameFormAndJoinByAddress) {
  Press(kEnter);  // Play (no network: the fetch fails at once)
  EXPECT_EQ(gui->title.current, screenGames);
  // No widget has the focus while the list itself is selected; the three buttons come after it in
  // Tab order.
  EXPECT_EQ(Focus(), nullptr);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"New Game", "Join by IP", "Return"}));
  Press(kEnter);  // the empty list: nothing
  EXPECT_TRUE(Joins().empty());
  // The second round finds the default texts although the first typed "Mine" and "4" and left by
  // Escape, so the fields are reset at each opening.
  for (int round = 0; round < 2; ++round) {
    Press({kTab, kEnter});  // New Game
    EXPECT_EQ(gui->title.current, screenNewGame);
    EXPECT_EQ(Focus(), w().game_name_field);
    EXPECT_EQ(w().game_name_field->GetText(), "quadrel");
    EXPECT_EQ(w().player_limit_field->GetText(), "0");
    EXPECT_EQ(w().speed_limit_field->GetText(), "0");
    w().game_name_field->SetText("Mine");
    w().player_limit_field->SetText("4");
    Press(kEsc);
    EXPECT_EQ(gui->title.current, screenGames);
    EXPECT_EQ(gui->app->GetRoot(), w().games_frame);
  }
  Press({kTab, kEnter});
  w().game_name_field->SetText("Mine");
  w().speed_limit_field->SetText("90");
  // The order is name, player limit, speed limit, Cancel, Start, so four Tabs lead from the first
  // to the fifth.
  Press({kTab, kTab, kTab, kTab});
  EXPECT_EQ(Focus(), w().new_game_start);
  Press(kEnter);
  auto joins = Joins();
  ASSERT_EQ(joins.size(), 1u);
  // The limits travel as the text of their fields: "0" is the untouched player limit and "90" the
  // speed limit typed above.
  EXPECT_EQ(joins[0], (JoinRequest{kJoinNewGame, "Mine", "0", "90"}));

  Press(kEsc);
  Press({kTab, kTab, kEnter});  // Join by IP
  EXPECT_EQ(gui->app->GetRoot(), w().modal);
  // The address dialog shares screenNewGame with the form, so the root widget is what tells the
  // two apart.
  EXPECT_EQ(gui->title.current, screenNewGame);
  // Escape goes back one level at a time: from the dialog to the game list, then from the list to
  // the title menu.
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenGames);
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->app->GetRoot(), w().title_frame);
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {
using namespace testing;

// Rows 5 to 23 of the 34 middle columns (the title screens' own column, below the name),
// right-trimmed.
std::vector<std::string> MiddleColumn(const term::MemoryScreen& screen) {
  std::vector<std::string> rows;
  // Gives 19 rows, which each expected case must match in number. Columns 23 to 56 are the 34 in
  // the middle of 80, with 23 left on either side.
  for (int y = 5; y < 24; ++y) {
    std::string row;
    for (int x = 23; x < 57; ++x) row += screen.GetContent(x, y).cluster;
    // For a row of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
    // is erased and becomes an empty string.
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
  // Trailing blanks are left out to match MiddleColumn. Leading blanks count, as they fix the
  // column in which the text starts.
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
    // Hiding and showing the title brings back the title menu with its first item selected, the
    // point from which the keys of each case are counted.
    setTitleVisible(*gui, state, false);
    setTitleVisible(*gui, state, true);
    for (const auto& k : c.keys) Press(k);
    clk->Advance(std::chrono::milliseconds(20));  // the next frame is due
    Pump();
    EXPECT_EQ(MiddleColumn(*screen), c.rows) << c.name << ":\n" << screen->ToString();
  }
}

// The name in block letters fills the 34 columns of its view, above the version line.
TEST_F(TitleFixture, NameAndVersionHeader) {
  clk->Advance(std::chrono::milliseconds(20));
  Pump();
  std::vector<std::string> rows;
  for (int y = 0; y < 5; ++y) {
    std::string row;
    // These rows are not trimmed, so the expected strings carry their trailing blanks and are 34
    // columns wide.
    for (int x = 23; x < 57; ++x) row += screen->GetContent(x, y).cluster;
    rows.push_back(row);
  }
  const std::vector<std::string> header = {
      " ▄▄   ▄ ▄   ▄   ▄▄   ▄▄   ▄▄▄  ▄  ",
      "▄  ▄  ▄ ▄  ▄▄▄  ▄ ▄  ▄▄▀  ▄▄   ▄  ",
      "▀▄▀▄  ▄▄▄  ▄ ▄  ▄▄▀  ▄ ▄  ▄▄▄  ▄▄▄",
      "                           v0.1.6 ",
      "                                  ",
  };
  EXPECT_EQ(rows, header) << screen->ToString();
}

}  // namespace
}  // namespace quadrel::client
