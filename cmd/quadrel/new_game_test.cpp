/*
 * Drives the title screens by key presses and checks where the focus, the root and the join
 * requests end up. The test walks from the title menu through the game list into the form and back
 * out, so each step relies on the screen the one before it left.
 */
#include "cmd/quadrel/new_game.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

TEST_F(TitleFixture, NewGameFormAndJoinByAddress) {
  Press(kEnter);  // Play (no network: the fetch fails at once)
  EXPECT_EQ(gui->title.current, screenGames);
  EXPECT_EQ(Focus(), nullptr);
  EXPECT_EQ(GameListLabels(), (std::vector<std::string>{"New Game", "Join by IP", "Return"}));
  Press(kEnter);  // the empty list: nothing
  EXPECT_TRUE(Joins().empty());
  // The second round proves that reopening the form drops the "Mine" and "4" typed in the first.
  for (int round = 0; round < 2; ++round) {
    Press({kTab, kEnter});  // New Game
    EXPECT_EQ(gui->title.current, screenNewGame);
    EXPECT_EQ(Focus(), gui->new_game->NameField());
    EXPECT_EQ(gui->new_game->NameField()->GetText(), "quadrel");
    EXPECT_EQ(gui->new_game->PlayerLimitField()->GetText(), "0");
    EXPECT_EQ(gui->new_game->SpeedLimitField()->GetText(), "0");
    gui->new_game->NameField()->SetText("Mine");
    gui->new_game->PlayerLimitField()->SetText("4");
    Press(kEsc);
    EXPECT_EQ(gui->title.current, screenGames);
    EXPECT_EQ(gui->app->GetRoot(), gui->game_list->Frame());
  }
  Press({kTab, kEnter});
  gui->new_game->NameField()->SetText("Mine");
  gui->new_game->SpeedLimitField()->SetText("90");
  // Four Tabs lead from item 0 past Cancel at 3 to Start at 4.
  Press({kTab, kTab, kTab, kTab});
  EXPECT_EQ(Focus(), gui->new_game->StartButton());
  Press(kEnter);
  auto joins = Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0], (JoinRequest{kJoinNewGame, "Mine", "0", "90"}));

  // Start leaves the form up, so one Escape reaches the list and another the title.
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenGames);
  Press(kEsc);
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(gui->app->GetRoot(), Menu().Frame());
}

}  // namespace
}  // namespace quadrel::client
