/*
 * Walks through the menus by key presses to the player settings form and checks focus, name and
 * screen after saving, cancelling, escaping and saving an empty field.
 */
#include "cmd/quadrel/player_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

TEST_F(TitleFixture, PlayerSettingsSaveTheCleanedName) {
  state.SetNickname("Alice");
  Press({kTab, kTab, kEnter, kEnter});  // Settings, Player Settings
  EXPECT_EQ(gui->title.current, screenPlayerSettings);
  EXPECT_EQ(gui->app->GetRoot(), gui->player_settings->Frame());
  EXPECT_EQ(Focus(), gui->player_settings->NameField());
  EXPECT_EQ(gui->player_settings->NameField()->GetText(), "Alice");
  // The spaces are there to be removed: the nickname must come out as "Bob".
  gui->player_settings->NameField()->SetText(" Bob ");
  // From the name field the first Tab reaches Cancel, the second Save.
  Press({kTab, kTab});
  EXPECT_EQ(Focus(), gui->player_settings->SaveButton());
  Press(kEnter);
  EXPECT_EQ(state.Nickname(), "Bob");
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(gui->app->GetRoot(), Menu().Frame());

  // Cancel and Escape keep the name; an empty field too.
  struct Case {
    std::string typed;
    std::vector<KeyEvent> keys;
  };
  const std::vector<Case> cases = {
      {"Carol", {kTab, kEnter}}, {"Carol", {kEsc}}, {"", {kTab, kTab, kEnter}}};
  for (const auto& c : cases) {
    // One Enter is enough because each round ends in the settings menu with this entry still
    // selected.
    Press(kEnter);  // Player Settings
    ASSERT_EQ(gui->title.current, screenPlayerSettings);
    // Finding "Bob" after "Carol" was typed and dropped shows that the form is refilled on
    // opening.
    EXPECT_EQ(gui->player_settings->NameField()->GetText(), "Bob");
    gui->player_settings->NameField()->SetText(c.typed);
    for (const auto& k : c.keys) Press(k);
    EXPECT_EQ(state.Nickname(), "Bob") << c.typed;
    EXPECT_EQ(gui->title.current, screenSettings);
  }
}

}  // namespace
}  // namespace quadrel::client
