#include "cmd/quadrel/game_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using keybinding::Keybinding;
using term::KeyEvent;

KeyEvent RuneKey(char32_t r, term::ModMask m = term::kModNone) { return {term::kKeyRune, r, m}; }

TEST(SetButtons, ActionsInRowOrder) {
  const std::vector<std::pair<int, std::optional<std::string>>> cases = {
      {0, std::nullopt}, {1, "rotate-ccw"}, {2, "rotate-cw"},
      {3, "move-left"},  {4, "move-right"}, {5, "soft-drop"},
      {6, "hard-drop"},  {7, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& [index, action] : cases) EXPECT_EQ(SetButtonAction(index), action) << index;
}

TEST(KeyCapture, MatchingPendingBindingIsReplaced) {
  struct Case {
    const char* name;
    std::vector<Keybinding> pending;
    KeyEvent key;
    std::string action;
    std::vector<Keybinding> want;
  };
  const Keybinding c_cw{term::kKeyRune, U'c', 0, "rotate-cw"};
  const Keybinding up_drop{term::kKeyUp, 0, 0, "hard-drop"};
  const std::vector<Case> cases = {
      {"first capture", {}, RuneKey(U'c'), "rotate-cw", {c_cw}},
      {"same key for another action",
       {c_cw},
       RuneKey(U'c'),
       "rotate-ccw",
       {{term::kKeyRune, U'c', 0, "rotate-ccw"}}},
      {"other key kept, order kept", {c_cw}, {term::kKeyUp, 0, 0}, "hard-drop", {c_cw, up_drop}},
      {"only the first match goes",
       {c_cw, up_drop, c_cw},
       RuneKey(U'c'),
       "move-left",
       {up_drop, c_cw, {term::kKeyRune, U'c', 0, "move-left"}}},
      {"another character is another key",
       {c_cw},
       RuneKey(U'C'),
       "move-left",
       {c_cw, {term::kKeyRune, U'C', 0, "move-left"}}},
      {"modifiers differ",
       {{term::kKeyRune, U'c', term::kModAlt, "move-left"}},
       RuneKey(U'c'),
       "rotate-cw",
       {{term::kKeyRune, U'c', term::kModAlt, "move-left"}, c_cw}},
      {"no modifiers in the pending one match any",
       {c_cw},
       RuneKey(U'c', term::kModAlt),
       "move-left",
       {{term::kKeyRune, U'c', term::kModAlt, "move-left"}}},
      {"Enter is bound like any key",
       {},
       {term::kKeyEnter, 13, 0},
       "soft-drop",
       {{term::kKeyEnter, 13, 0, "soft-drop"}}},
  };
  for (const auto& c : cases) {
    auto pending = c.pending;
    AddPendingBinding(pending, c.key, c.action);
    EXPECT_EQ(pending, c.want) << c.name;
  }
}

// A table whose handlers record the action they were bound for.
struct SaveFixture : ::testing::Test {
  std::vector<std::string> ran;
  keybinding::ActionHandlers handlers;
  keybinding::Configuration table;
  AppConfig config;

  SaveFixture() {
    for (auto a : event::PieceActions) {
      std::string action(a);
      handlers[action] = [this, action](const KeyEvent&) -> std::optional<KeyEvent> {
        ran.push_back(action);
        return std::nullopt;
      };
    }
    config.Input = DefaultKeyBinds();
    auto bound = setKeyBinds(config, table, handlers);
    EXPECT_TRUE(bound.has_value());
  }
  std::string Press(const KeyEvent& k) {
    ran.clear();
    auto left = table.Capture(k);
    return left ? "unbound" : ran.at(0);
  }
};

TEST_F(SaveFixture, SavedKeysActAndAreListedLast) {
  const auto cw_before = config.Input.at("rotate-cw");
  ASSERT_FALSE(cw_before.empty());
  const bool h_moves_left = std::count(config.Input.at("move-left").begin(),
                                       config.Input.at("move-left").end(), "h") == 1;
  ASSERT_TRUE(h_moves_left) << "the defaults list h under move-left";
  ASSERT_EQ(Press(RuneKey(U'c')), "unbound");

  SaveKeyBindings({{term::kKeyRune, U'c', 0, "rotate-cw"}, {term::kKeyRune, U'h', 0, "rotate-ccw"}},
                  table, handlers, config);
  EXPECT_EQ(Press(RuneKey(U'c')), "rotate-cw");
  EXPECT_EQ(Press(RuneKey(U'h')), "rotate-ccw");
  EXPECT_EQ(Press(RuneKey(U'x')), "rotate-cw");  // earlier keys of the action stay
  auto cw_after = cw_before;
  cw_after.push_back("c");
  EXPECT_EQ(config.Input.at("rotate-cw"), cw_after);
  EXPECT_EQ(config.Input.at("rotate-ccw").back(), "h");
  EXPECT_EQ(
      std::count(config.Input.at("move-left").begin(), config.Input.at("move-left").end(), "h"), 0);

  // Saving a key again for its own action moves it to the end instead of listing it twice.
  SaveKeyBindings({{term::kKeyRune, U'x', 0, "rotate-cw"}}, table, handlers, config);
  const auto& cw = config.Input.at("rotate-cw");
  EXPECT_EQ(cw.back(), "x");
  EXPECT_EQ(std::count(cw.begin(), cw.end(), "x"), 1);
}

TEST_F(SaveFixture, KeysWithoutAReadableNameWorkButAreNotWritten) {
  struct Case {
    const char* name;
    Keybinding binding;
    KeyEvent press;
  };
  const std::vector<Case> cases = {
      // Encode has no name for this code.
      {"unnamed key", {term::kKeyUnnamed272, 0, 0, "soft-drop"}, {term::kKeyUnnamed272, 0, 0}},
      // A non-ASCII character has a name that Decode refuses.
      {"character Decode refuses", {term::kKeyRune, U'é', 0, "move-right"}, RuneKey(U'é')},
  };
  for (const auto& c : cases) {
    const AppConfig before = config;
    SaveKeyBindings({c.binding}, table, handlers, config);
    EXPECT_EQ(Press(c.press), c.binding.a) << c.name;
    EXPECT_EQ(config, before) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using namespace testing;

// Opens the game settings from the title menu.
void OpenGameSettings(TitleFixture& f) {
  f.Press({kTab, kTab, kEnter});  // Settings
  f.Press({kTab, kEnter});        // Game Settings
  ASSERT_EQ(f.gui->title.current, screenGameSettings);
}
// Captures key for the "Set" button at index (1 to 6) from the game settings form.
void Capture(TitleFixture& f, int index, const KeyEvent& key) {
  f.gui->title.selected = index;
  updateTitle(*f.gui);
  f.Press(kEnter);
  ASSERT_TRUE(f.gui->game_settings->Capturing());
  ASSERT_EQ(f.gui->app->GetRoot(), f.gui->game_settings->CaptureBox());
  f.Press(key);
  EXPECT_FALSE(f.gui->game_settings->Capturing());
  EXPECT_EQ(f.gui->app->GetRoot(), f.gui->game_settings->Frame());
  EXPECT_EQ(f.Focus(), f.gui->game_settings->SetButton(static_cast<std::size_t>(index - 1)));
}
void SaveGameSettings(TitleFixture& f) {
  f.gui->title.selected = 8;
  updateTitle(*f.gui);
  f.Press(kEnter);
  EXPECT_EQ(f.gui->title.current, screenSettings);
}

TEST_F(TitleFixture, GhostPieceChangesOnlyOnSave) {
  OpenGameSettings(*this);
  EXPECT_EQ(Focus(), gui->game_settings->GhostButton());
  EXPECT_EQ(gui->game_settings->GhostButton()->GetLabel(), "Enabled");
  Press(kEnter);
  EXPECT_EQ(gui->game_settings->GhostButton()->GetLabel(), "Disabled");
  for (int i = 0; i < 7; ++i) Press(kTab);
  EXPECT_EQ(Focus(), gui->game_settings->CancelButton());
  Press(kEnter);
  EXPECT_TRUE(gui->game_screen->GhostPiece());
  Press({kTab, kEnter});  // Game Settings again
  EXPECT_EQ(gui->game_settings->GhostButton()->GetLabel(), "Enabled");
  Press(kEnter);
  SaveGameSettings(*this);
  EXPECT_FALSE(gui->game_screen->GhostPiece());
}

TEST_F(TitleFixture, CapturedKeysActAfterSave) {
  OpenGameSettings(*this);
  Capture(*this, 2, Rune(U'c'));  // Rotate CW
  // Not yet saved: c does nothing in the game.
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'c')), Rune(U'c'));
  SaveGameSettings(*this);
  actions.clear();
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'c')), std::nullopt);
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'x')), std::nullopt);
  EXPECT_EQ(actions, (std::vector<std::string>{"rotate-cw", "rotate-cw"}));
  EXPECT_EQ(state.Config()->Input.at("rotate-cw"), (std::vector<std::string>{"x", "X", "c"}));
}

TEST_F(TitleFixture, PendingKeysSurviveEscapeFromTheFormButNotFromACapture) {
  OpenGameSettings(*this);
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
  const AppConfig before = *state.Config();
  SaveGameSettings(*this);
  EXPECT_EQ(*state.Config(), before);
  EXPECT_EQ(state.KeyBindings()->Capture(Rune(U'a')), Rune(U'a'));
}

}  // namespace
}  // namespace quadrel::client
