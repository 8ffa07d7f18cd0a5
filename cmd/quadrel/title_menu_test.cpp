#include "cmd/quadrel/title_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

TEST_F(TitleFixture, MenuSelectionStaysWithinTheThreeButtons) {
  struct Step {
    KeyEvent key;
    int selected;
  };
  const std::vector<Step> steps = {
      {kTab, 1},       {kTab, 2},       {kTab, 2},       {kBacktab, 1}, {kBacktab, 0},
      {kBacktab, 0},   {kDown, 1},      {Rune(U'j'), 2}, {kUp, 1},      {Rune(U'K'), 0},
      {Rune(U'J'), 1}, {Rune(U'x'), 1},  // passed on, changes nothing
  };
  for (const auto& s : steps) {
    Press(s.key);
    EXPECT_EQ(gui->title.selected, s.selected);
    EXPECT_EQ(Focus(), Menu().Button(static_cast<std::size_t>(s.selected)));
  }
  EXPECT_EQ(gui->title.current, screenTitle);
}

TEST_F(TitleFixture, LabelsFollowTheScreenAndTheJoinedFlag) {
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Play", "Practice", "Settings"}));
  EXPECT_EQ(Menu().HelpLine(1)->GetText(), "\nPlay alone");
  Press({kTab, kTab, kEnter});  // Settings
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Player Settings", "Game Settings", "Return"}));
  EXPECT_EQ(Menu().HelpLine(2)->GetText(), "\nReturn to the last screen");
  EXPECT_EQ(Focus(), Menu().Button(0));
  Press(Rune(U'j'));
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->title.selected, 0);
  state.SetJoined();
  updateTitle(*gui);
  EXPECT_EQ(MenuLabels(), (std::vector<std::string>{"Resume", "Settings", "Quit"}));
  EXPECT_EQ(Menu().HelpLine(0)->GetText(), "\nResume game in progress");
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

TEST_F(TitleFixture, PracticeAndQuit) {
  Press({kTab, kEnter});
  auto joins = Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].game_id, kJoinPractice);
  EXPECT_FALSE(state.ShutdownRequested());
  state.SetJoined();
  updateTitle(*gui);
  Press({kTab, kTab, kEnter});  // Quit
  EXPECT_TRUE(state.ShutdownRequested());
  EXPECT_TRUE(Joins().empty());
}

}  // namespace
}  // namespace quadrel::client
