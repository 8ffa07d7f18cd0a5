#include "cmd/quadrel/title_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/notice.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

TEST_F(TitleFixture, MenuSelectionStaysWithinTheMenusButtons) {
  struct Step {
    KeyEvent key;
    int selected;
  };
  // The title menu has four items, the settings menu three.
  const std::vector<Step> title = {
      {kTab, 1},       {kTab, 2},     {kTab, 3},       {kTab, 3},       {kBacktab, 2},
      {kBacktab, 1},   {kBacktab, 0}, {kBacktab, 0},   {kDown, 1},      {Rune(U'j'), 2},
      {Rune(U'J'), 3}, {kUp, 2},      {Rune(U'K'), 1}, {Rune(U'x'), 1},  // passed on
  };
  for (const auto& s : title) {
    Press(s.key);
    EXPECT_EQ(gui->title.selected, s.selected);
    EXPECT_EQ(Focus(), Menu().Button(static_cast<std::size_t>(s.selected)));
  }
  EXPECT_EQ(gui->title.current, screenTitle);
  Menu().ShowSettingsMenu();
  const std::vector<Step> settings = {{kDown, 1}, {kDown, 2}, {kDown, 2}, {kTab, 2}, {kUp, 1}};
  for (const auto& s : settings) {
    Press(s.key);
    EXPECT_EQ(gui->title.selected, s.selected);
    EXPECT_EQ(Focus(), Menu().Button(static_cast<std::size_t>(s.selected)));
  }
}

TEST_F(TitleFixture, LabelsFollowTheScreenAndTheSession) {
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Play", "Practice", "Settings", "Quit"}));
  EXPECT_EQ(Menu().HelpLine(1)->GetText(), "Play alone");
  Press({kTab, kTab, kEnter});  // Settings
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(MenuLabels(),
            (std::vector<std::string>{"Player Settings", "Game Settings", "Return", ""}));
  EXPECT_EQ(Menu().HelpLine(2)->GetText(), "Return to the last screen");
  EXPECT_EQ(Focus(), Menu().Button(0));
  Press(Rune(U'j'));
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->title.selected, 0);
  const std::uint64_t remote = state.BeginSession({.address = "example.org:1984"});
  updateTitle(*gui);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Resume", "Leave game", "Settings", "Quit"}));
  EXPECT_EQ(Menu().HelpLine(0)->GetText(), "Resume game in progress");
  EXPECT_EQ(Menu().HelpLine(1)->GetText(), "Back to this server's games");
  state.EndSession(remote);
  state.BeginSession({.practice = true});
  updateTitle(*gui);
  EXPECT_EQ(Menu().HelpLine(1)->GetText(), "Back to the title");
  state.EndSession(state.CurrentSession().id);
  updateTitle(*gui);
  EXPECT_EQ(MenuLabels()[0], "Play");
}

TEST_F(TitleFixture, EscapeEndsTheClientBeforeAJoinAndResumesAfter) {
  Press(kEsc);
  EXPECT_FALSE(state.ShutdownRequested()) << "not before the player confirms";
  Press(Rune(U'y'));
  EXPECT_TRUE(state.ShutdownRequested());

  state.SetJoined();  // after a join, Escape hides the title instead
  Press(kEsc);
  EXPECT_FALSE(gui->title.title_visible.load());
  EXPECT_EQ(gui->app->GetRoot(), gui->game_screen->Root());
  EXPECT_EQ(Focus(), nullptr);
  // Hidden, the title ignores selections; shown again, it opens at the first item.
  gui->title.current = screenSettings;
  gui->title.selected = 2;
  selectTitleButton(*gui);
  EXPECT_EQ(gui->title.current, screenSettings);
  setTitleVisible(*gui, true);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->title.selected, 0);
  EXPECT_EQ(gui->app->GetRoot(), Menu().Frame());
  EXPECT_EQ(Focus(), Menu().Button(0));
  EXPECT_EQ(MenuLabels()[0], "Resume");
  Press(kEnter);  // Resume
  EXPECT_FALSE(gui->title.title_visible.load());
}

// Each item of the title menu, before a session and during one.
TEST_F(TitleFixture, TheTitleMenusItems) {
  Press({kTab, kEnter});  // Practice
  EXPECT_EQ(Joins(), (std::vector<JoinRequest>{{.game_id = kJoinPractice}}));
  Press({kTab, kTab, kTab, kEnter});  // Quit, before any game
  EXPECT_TRUE(state.ShutdownRequested());

  state.BeginSession({.address = "example.org:1984"});
  setTitleVisible(*gui, false);
  setTitleVisible(*gui, true);
  Press({kTab, kEnter});  // Leave game
  EXPECT_EQ(Joins(), (std::vector<JoinRequest>{{.kind = JoinKind::kLeave}}));
  Press({kTab, kEnter});  // Settings
  EXPECT_EQ(gui->title.current, screenSettings);
  Press(kEsc);
  Press({kTab, kTab, kTab, kEnter});  // Quit
  EXPECT_TRUE(state.ShutdownRequested());
  EXPECT_TRUE(Joins().empty());
}

// Back from a session: the game list of its server, or the title after practice, with the
// reason in a notice over it that Enter or Escape closes; keys wait for the notice.
TEST_F(TitleFixture, TheWayBackShowsTheReasonOverTheLobby) {
  state.BeginSession({.address = "example.org:1984"});
  setTitleVisible(*gui, false);
  ReturnToLobby(*gui, {false, "example.org:1984", "Connection to server lost"});
  Pump();
  EXPECT_TRUE(gui->title.title_visible.load());
  EXPECT_EQ(gui->title.current, screenGames);
  EXPECT_EQ(state.ServerAddress(), "example.org:1984");
  ASSERT_TRUE(gui->notice->Showing());
  EXPECT_EQ(gui->notice->Text(), "Connection to server lost");
  clk->Advance(std::chrono::milliseconds(20));
  Pump();
  EXPECT_NE(screen->ToString().find("Connection to server lost"), std::string::npos)
      << screen->ToString();
  EXPECT_NE(screen->ToString().find("New Game"), std::string::npos) << "the list stays under it";
  Press(kTab);  // used up by the notice
  EXPECT_EQ(gui->title.selected, 0);
  Press(kEnter);
  EXPECT_FALSE(gui->notice->Showing());
  EXPECT_EQ(gui->app->GetRoot(), gui->game_list->Frame());

  ReturnToLobby(*gui, {true, "", "Practice server stopped"});
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_TRUE(gui->notice->Showing());
  Press(kEsc);  // closes the notice, does not end the client
  EXPECT_FALSE(gui->notice->Showing());
  EXPECT_FALSE(state.ShutdownRequested());
  EXPECT_EQ(gui->app->GetRoot(), Menu().Frame());
  EXPECT_EQ(Focus(), Menu().Button(0));

  ReturnToLobby(*gui, {true, "", ""});  // Leave game: no notice
  EXPECT_FALSE(gui->notice->Showing());
  // A notice still open when a new game starts goes with the title.
  ReturnToLobby(*gui, {true, "", "why"});
  setTitleVisible(*gui, false);
  EXPECT_FALSE(gui->notice->Showing());
  EXPECT_EQ(gui->app->GetRoot(), gui->game_screen->Root());
}

}  // namespace
}  // namespace quadrel::client
