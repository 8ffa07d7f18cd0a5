#include "cmd/quadrel/game_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using term::KeyEvent;
using ::testing::HasSubstr;
using List = std::vector<std::string>;

TEST(SetButtons, ActionsInRowOrder) {
  const std::vector<std::pair<int, std::optional<std::string>>> cases = {
      {0, std::nullopt}, {1, "rotate-ccw"}, {2, "rotate-cw"},
      {3, "move-left"},  {4, "move-right"}, {5, "soft-drop"},
      {6, "hard-drop"},  {7, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& [index, action] : cases) EXPECT_EQ(SetButtonAction(index), action) << index;
}

TEST(BindingDraftTest, KeysMoveBetweenActionsAsTheKeysTheyName) {
  const BindingDraft start = {
      {"hard-drop", {"Up", "pgup"}}, {"move-left", {"Left", "h"}}, {"rotate-cw", {"x"}}};
  const struct {
    const char* what;
    bool bind;  // else unbind
    std::string action, name;
    BindingDraft want;
  } cases[] = {
      {"a new key goes last",
       true,
       "rotate-cw",
       "c",
       {{"hard-drop", {"Up", "pgup"}}, {"move-left", {"Left", "h"}}, {"rotate-cw", {"x", "c"}}}},
      {"a key of another action leaves it",
       true,
       "rotate-cw",
       "h",
       {{"hard-drop", {"Up", "pgup"}}, {"move-left", {"Left"}}, {"rotate-cw", {"x", "h"}}}},
      {"another name of the same key counts",
       true,
       "move-left",
       "PageUp",
       {{"hard-drop", {"Up"}}, {"move-left", {"Left", "h", "PageUp"}}, {"rotate-cw", {"x"}}}},
      {"its own key again moves to the end, once",
       true,
       "move-left",
       "Left",
       {{"hard-drop", {"Up", "pgup"}}, {"move-left", {"h", "Left"}}, {"rotate-cw", {"x"}}}},
      {"an action without a list gets one",
       true,
       "soft-drop",
       "Down",
       {{"hard-drop", {"Up", "pgup"}},
        {"move-left", {"Left", "h"}},
        {"rotate-cw", {"x"}},
        {"soft-drop", {"Down"}}}},
      {"removed by another name of it",
       false,
       "hard-drop",
       "PgUp",
       {{"hard-drop", {"Up"}}, {"move-left", {"Left", "h"}}, {"rotate-cw", {"x"}}}},
      {"removing a key the action does not have changes nothing", false, "rotate-cw", "h", start},
  };
  for (const auto& c : cases) {
    BindingDraft draft = start;
    if (c.bind)
      BindKey(draft, c.action, c.name);
    else
      UnbindKey(draft, c.action, c.name);
    EXPECT_EQ(draft, c.want) << c.what;
  }
  EXPECT_EQ(ActionOfKey(start, "PageUp"), "hard-drop");
  EXPECT_EQ(ActionOfKey(start, "h"), "move-left");
  EXPECT_EQ(ActionOfKey(start, "H"), std::nullopt);  // another key
  EXPECT_EQ(ActionOfKey(start, "Ctrl+Nope"), std::nullopt);
}

TEST(BindingDraftTest, KeyListsAreCutToTheirRow) {
  const struct {
    List names;
    int width;
    std::string want;
  } cases[] = {
      {{"z", "Z"}, 21, "z, Z"},
      {{}, 21, ""},
      {{"Left", "h", "H"}, 10, "Left, h, H"},
      {{"Left", "h", "H"}, 9, "Left, …"},
      {{"Ctrl+Shift+PageDown", "x"}, 10, "…"},
      {{"Ctrl+Shift+PageDown"}, 19, "Ctrl+Shift+PageDown"},
      {{"[", "]"}, 4, "[, ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyList(c.names, c.width), c.want) << c.width;
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using namespace testing;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SettingsFixture : TitleFixture {
  // Opens the game settings from the title menu.
  void OpenGameSettings() {
    Press({kTab, kTab, kEnter});  // Settings
    Press({kTab, kEnter});        // Game Settings
    ASSERT_EQ(gui->title.current, screenGameSettings);
  }
  GameSettingsForm& Form() { return *gui->game_settings; }
  void Select(int index) {
    gui->title.selected = index;
    updateTitle(*gui);
    Press(kEnter);
  }
  // The key-binding row's (1 to 6) capture answered with key, and what the box then asks or
  // says.
  std::string CaptureOnRow(int row, const KeyEvent& key) {
    Select(GameSettingsForm::kFirstBinding + row - 1);
    EXPECT_TRUE(Form().Capturing());
    EXPECT_EQ(gui->app->GetRoot(), Form().CaptureBox());
    Press(key);
    return Form().CaptureText();
  }
  void Save() {
    Select(GameSettingsForm::kSave);
    EXPECT_EQ(gui->title.current, screenSettings);
  }
  // Whether a key reaches an action through the live table (and which).
  std::string Live(const KeyEvent& key) {
    actions.clear();
    auto left = state.KeyBindings()->Capture(key);
    return left ? "unbound" : actions.at(0);
  }
  // The screen after a frame.
  std::string Shown() {
    gui->app->Draw();
    clk->Advance(20ms);  // past the frame interval
    Pump();
    return screen->ToString();
  }
  std::string Label(int row) {
    return Form().SetButton(static_cast<std::size_t>(row - 1))->GetLabel();
  }
  // Replaces the text of a held-key field by typing: its item selected, Backspace over what
  // it holds, then the characters.
  void TypeNumber(int item, std::u32string_view text) {
    gui->title.selected = item;
    updateTitle(*gui);
    ASSERT_EQ(Focus(), Form().NumberField(item));
    for (int i = 0; i < 5; ++i) Press(KeyEvent{term::kKeyBackspace2, 127, 0});
    for (char32_t c : text) Press(Rune(c));
  }
  std::string Number(int item) { return Form().NumberField(item)->GetText(); }
};

TEST_F(SettingsFixture, TheHeldKeyFieldsShowTheRecordAndWhetherTheTerminalReportsReleases) {
  state.Config()->DasMs = 100;
  state.Config()->SoftDropFactor = 40;
  OpenGameSettings();
  EXPECT_EQ(Number(GameSettingsForm::kDas), "100");
  EXPECT_EQ(Number(GameSettingsForm::kArr), "33") << "unset: the default";
  EXPECT_EQ(Number(GameSettingsForm::kSoftDropFactor), "40");
  const struct {
    term::KeyEventSupport support;
    std::string line;
  } cases[] = {
      {term::KeyEventSupport::kActive, "held keys: from the terminal"},
      {term::KeyEventSupport::kDetecting, "held keys: terminal repeat"},
      {term::KeyEventSupport::kAbsent, "held keys: terminal repeat"},
      {term::KeyEventSupport::kActive, "held keys: from the terminal"},
  };
  for (const auto& c : cases) {
    screen->SetKeyEvents(c.support);
    Press(kDown);  // any key updates the form
    EXPECT_EQ(Form().HeldKeysLine()->GetText(), c.line);
    EXPECT_THAT(Shown(), HasSubstr(c.line));
  }
  EXPECT_THAT(Shown(), Not(HasSubstr("Options (not saved)")));
}

// Save puts changed numbers into the record and the file (an unchanged one stays unset) and
// gives the held keys their new values.
TEST_F(SettingsFixture, SavedHeldKeyValuesReachTheRecordTheFileAndTheRepeat) {
  game::testing::TempDir dir;
  const std::string path = dir.Path("config.yaml");
  { std::ofstream(path) << "name: Ada\ndas-ms: 100  # mine\n"; }
  auto store = std::make_shared<ConfigFile>(path);
  auto config = std::make_shared<AppConfig>();
  ASSERT_TRUE(store->Read(*config).has_value());
  state.SetConfig(config);
  state.SetConfigStore(store);
  auto held = std::make_shared<HeldKeyInput>();
  std::vector<HeldKeySettings> applied;
  held->apply = [&](const HeldKeySettings& s) { applied.push_back(s); };
  state.SetHeldKeys(held);

  OpenGameSettings();
  EXPECT_THAT(Shown(), Not(HasSubstr("not saved")));
  TypeNumber(GameSettingsForm::kDas, U"90");
  EXPECT_THAT(Shown(), HasSubstr("Options (not saved)")) << "as soon as a field changes";
  TypeNumber(GameSettingsForm::kArr, U"0");
  EXPECT_EQ(Number(GameSettingsForm::kDas), "90");
  EXPECT_TRUE(applied.empty()) << "not before Save";
  Save();
  EXPECT_EQ(ReadAll(path), "name: Ada\ndas-ms: 90  # mine\narr-ms: 0\n");
  EXPECT_EQ(config->DasMs, 90);
  EXPECT_EQ(config->ArrMs, 0);
  EXPECT_EQ(config->SoftDropFactor, std::nullopt) << "left as it was: unset";
  const HeldKeySettings want{.das = 90ms, .arr = 0ms, .soft_drop_factor = 20};
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], want);
  EXPECT_EQ(held->settings, want);

  Press({kTab, kEnter});  // Game Settings again
  EXPECT_EQ(Number(GameSettingsForm::kDas), "90");
  EXPECT_EQ(Number(GameSettingsForm::kArr), "0");
  EXPECT_THAT(Shown(), Not(HasSubstr("not saved")));
}

// A number outside the range the configuration file takes is said in a box; nothing of the
// form is saved, and the box leads back to the field.
TEST_F(SettingsFixture, ANumberOutsideItsRangeIsRefusedAndNothingIsSaved) {
  const struct {
    int item;
    std::u32string typed;
    std::string said;
    bool by_escape;
  } cases[] = {
      {GameSettingsForm::kDas, U"1001", "DAS (ms) must be a whole number from 0 to 1000.", false},
      {GameSettingsForm::kArr, U"", "ARR (ms) must be a whole number from 0 to 1000.", true},
      {GameSettingsForm::kSoftDropFactor, U"0",
       "Soft drop factor must be a whole number from 1 to 1000.", false},
      // A decimal digit of another script types, but is no number of the file's.
      {GameSettingsForm::kSoftDropFactor, U"\u0663",
       "Soft drop factor must be a whole number from 1 to 1000.", true},
  };
  auto held = std::make_shared<HeldKeyInput>();
  int applied = 0;
  held->apply = [&](const HeldKeySettings&) { ++applied; };
  state.SetHeldKeys(held);
  const AppConfig before = *state.Config();
  OpenGameSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Select(0);  // the ghost piece off, in the draft
    CaptureOnRow(2, Rune(U'c'));
    Press(kEnter);  // c bound to Rotate CW, in the draft
    TypeNumber(c.item, c.typed);
    Select(GameSettingsForm::kSave);
    EXPECT_TRUE(Form().Refusing());
    EXPECT_EQ(gui->app->GetRoot(), Form().CaptureBox());
    EXPECT_EQ(Form().CaptureText(), c.said);
    EXPECT_EQ(*state.Config(), before);
    EXPECT_TRUE(gui->game_screen->GhostPiece());
    EXPECT_EQ(Live(Rune(U'c')), "unbound");
    EXPECT_EQ(applied, 0);
    Press(c.by_escape ? kEsc : kEnter);
    EXPECT_FALSE(Form().Refusing());
    EXPECT_EQ(gui->app->GetRoot(), Form().Frame());
    EXPECT_EQ(gui->title.selected, c.item);
    EXPECT_EQ(Focus(), Form().NumberField(c.item));
    EXPECT_EQ(Label(2), "x, X, c") << "the draft stays";
    Select(GameSettingsForm::kCancel);
    Press({kTab, kEnter});  // Game Settings again, the draft gone
    EXPECT_EQ(Number(c.item), c.item == GameSettingsForm::kSoftDropFactor ? "20"
                              : c.item == GameSettingsForm::kDas          ? "133"
                                                                          : "33");
  }
}

// Typed numbers are a draft like the bindings: kept by Escape, dropped by Cancel; Defaults
// puts the defaults in.
TEST_F(SettingsFixture, TheHeldKeyDraftSurvivesEscapeAndDefaultsPutsTheDefaultsBack) {
  state.Config()->ArrMs = 10;
  OpenGameSettings();
  TypeNumber(GameSettingsForm::kDas, U"200");
  Press(kEsc);
  ASSERT_EQ(gui->title.current, screenSettings);
  Press({kTab, kEnter});
  EXPECT_EQ(Number(GameSettingsForm::kDas), "200");
  Select(GameSettingsForm::kDefaults);
  EXPECT_EQ(Number(GameSettingsForm::kDas), "133");
  EXPECT_EQ(Number(GameSettingsForm::kArr), "33");
  EXPECT_EQ(Number(GameSettingsForm::kSoftDropFactor), "20");
  Save();
  // The record's unset values stay unset; the one that differed from the default is set.
  EXPECT_EQ(state.Config()->DasMs, std::nullopt);
  EXPECT_EQ(state.Config()->ArrMs, 33);
  EXPECT_EQ(state.Config()->SoftDropFactor, std::nullopt);
  // Enter in a field goes on to the next item.
  Press({kTab, kEnter});
  gui->title.selected = GameSettingsForm::kArr;
  updateTitle(*gui);
  Press(kEnter);
  EXPECT_EQ(gui->title.selected, GameSettingsForm::kSoftDropFactor);
  EXPECT_EQ(Focus(), Form().NumberField(GameSettingsForm::kSoftDropFactor));
}

TEST_F(SettingsFixture, EachRowShowsTheKeysBoundToItsAction) {
  OpenGameSettings();
  const List want = {"z, Z", "x, X", "Left, h, H", "Right, l, L", "Down, j, J", "Up, k, K"};
  for (int row = 1; row <= 6; ++row) EXPECT_EQ(Label(row), want[row - 1]) << row;
  const std::string shown = Shown();
  EXPECT_THAT(shown, HasSubstr("Rotate CCW"));
  EXPECT_THAT(shown, HasSubstr("Left, h, H"));
  EXPECT_THAT(shown, HasSubstr("Defaults"));
}

TEST_F(SettingsFixture, GhostPieceChangesOnlyOnSave) {
  OpenGameSettings();
  EXPECT_EQ(Focus(), Form().GhostButton());
  EXPECT_EQ(Form().GhostButton()->GetLabel(), "Enabled");
  Press(kEnter);
  EXPECT_EQ(Form().GhostButton()->GetLabel(), "Disabled");
  for (int i = 0; i < GameSettingsForm::kCancel; ++i) Press(kTab);
  EXPECT_EQ(Focus(), Form().CancelButton());
  Press(kEnter);
  EXPECT_TRUE(gui->game_screen->GhostPiece());
  Press({kTab, kEnter});  // Game Settings again
  EXPECT_EQ(Form().GhostButton()->GetLabel(), "Enabled");
  Press(kEnter);
  Save();
  EXPECT_FALSE(gui->game_screen->GhostPiece());
}

// A capture is asked about, then shown in the row as not saved; Save makes it act.
TEST_F(SettingsFixture, ACapturedKeyIsConfirmedThenActsAfterSave) {
  OpenGameSettings();
  EXPECT_EQ(CaptureOnRow(2, Rune(U'c')), "Bind c to Rotate CW?");
  EXPECT_TRUE(Form().Confirming());
  Press(kEnter);  // "Bind"
  EXPECT_FALSE(Form().Confirming());
  EXPECT_EQ(gui->app->GetRoot(), Form().Frame());
  EXPECT_EQ(Focus(), Form().SetButton(1));
  EXPECT_EQ(Label(2), "x, X, c");
  EXPECT_THAT(Shown(), HasSubstr("Keybindings (not saved)"));
  EXPECT_EQ(Live(Rune(U'c')), "unbound");  // not yet
  Save();
  EXPECT_EQ(Live(Rune(U'c')), "rotate-cw");
  EXPECT_EQ(Live(Rune(U'x')), "rotate-cw");
  EXPECT_EQ(state.Config()->Input.at("rotate-cw"), (List{"x", "X", "c"}));
}

TEST_F(SettingsFixture, AKeyOfAnotherActionMovesAndTheBoxSaysFromWhere) {
  OpenGameSettings();
  EXPECT_EQ(CaptureOnRow(1, Rune(U'h')), "Bind h to Rotate CCW? It leaves Move Left.");
  Press(kEnter);
  EXPECT_EQ(Label(3), "Left, H");
  Save();
  EXPECT_EQ(Live(Rune(U'h')), "rotate-ccw");
  EXPECT_EQ(state.Config()->Input.at("move-left"), (List{"Left", "H"}));
}

TEST_F(SettingsFixture, OneOfTheActionsOwnKeysIsOfferedForRemoval) {
  OpenGameSettings();
  EXPECT_EQ(CaptureOnRow(1, Rune(U'z')), "Remove z from Rotate CCW?");
  Press(kEnter);  // "Remove"
  EXPECT_EQ(Label(1), "Z");
  Save();
  EXPECT_EQ(Live(Rune(U'z')), "unbound");  // the live table no longer has it
  EXPECT_EQ(Live(Rune(U'Z')), "rotate-ccw");

  // All keys of an action removed: the row says so.
  Press({kTab, kEnter});  // Game Settings
  CaptureOnRow(1, Rune(U'Z'));
  Press(kEnter);
  EXPECT_EQ(Label(1), "(none)");
}

TEST_F(SettingsFixture, DecliningTheQuestionChangesNothing) {
  const struct {
    const char* what;
    std::vector<KeyEvent> answer;
  } cases[] = {
      {"Escape", {kEsc}},
      {"the second button", {kTab, kEnter}},
      {"the second button by arrow", {KeyEvent{term::kKeyRight, 0, 0}, kEnter}},
  };
  OpenGameSettings();
  for (const auto& c : cases) {
    CaptureOnRow(2, Rune(U'c'));
    ASSERT_TRUE(Form().Confirming()) << c.what;
    for (const auto& k : c.answer) Press(k);
    EXPECT_FALSE(Form().Confirming()) << c.what;
    EXPECT_EQ(gui->app->GetRoot(), Form().Frame()) << c.what;
    EXPECT_EQ(Label(2), "x, X") << c.what;
  }
}

TEST_F(SettingsFixture, KeysTheClientKeepsOrCannotNameAreRefusedAndTheCaptureGoesOn) {
  const struct {
    KeyEvent key;
    std::string said;
  } cases[] = {
      {KeyEvent{term::kKeyCtrlC, 3, term::kModCtrl},
       "Ctrl+C is kept by the client for quitting and cannot be bound"},
      {kEnter, "Enter is kept by the client for opening the chat line"},
      {KeyEvent{term::kKeyEnter, 13, term::kModAlt}, "Alt+Enter is kept by the client"},
      {kTab, "Tab is kept by the client"},
      {KeyEvent{term::kKeyPgUp, 0, 0}, "PageUp is kept by the client for paging the messages"},
      {KeyEvent{term::kKeyPgDn, 0, 0}, "PageDown is kept by the client"},
      {KeyEvent{term::kKeyUnnamed272, 0, 0}, "no name the configuration file can keep"},
      {Rune(U'é'), "no name the configuration file can keep"},
  };
  OpenGameSettings();
  const BindingDraft before = Form().Draft();
  for (const auto& c : cases) {
    EXPECT_THAT(CaptureOnRow(5, c.key), HasSubstr(c.said)) << c.said;
    EXPECT_TRUE(Form().Capturing()) << c.said;
    EXPECT_EQ(gui->app->GetRoot(), Form().CaptureBox());
    Press(kEsc);  // ends the capture
    EXPECT_FALSE(Form().Capturing());
    EXPECT_EQ(gui->app->GetRoot(), Form().Frame());
  }
  EXPECT_EQ(Form().Draft(), before);
  // The capture goes on after a refusal: the next key is taken.
  CaptureOnRow(5, kEnter);
  Press(Rune(U's'));
  EXPECT_EQ(Form().CaptureText(), "Bind s to Soft Drop?");
}

// A file may list a key the client keeps (it never acts): the player can remove it.
TEST_F(SettingsFixture, AKeptKeyListedInTheFileCanBeRemoved) {
  state.Config()->Input["soft-drop"] = {"Down", "Enter"};
  OpenGameSettings();
  EXPECT_EQ(Label(5), "Down, Enter");
  EXPECT_EQ(CaptureOnRow(5, kEnter), "Remove Enter from Soft Drop?");
  Press(kEnter);
  EXPECT_EQ(Label(5), "Down");
}

TEST_F(SettingsFixture, DefaultsPutTheDefaultBindingsBackOnSave) {
  OpenGameSettings();
  CaptureOnRow(2, Rune(U'c'));
  Press(kEnter);
  CaptureOnRow(3, Rune(U'h'));
  Press(kEnter);
  Save();
  ASSERT_EQ(Live(Rune(U'c')), "rotate-cw");
  Press({kTab, kEnter});  // Game Settings
  Select(GameSettingsForm::kDefaults);
  EXPECT_EQ(Label(2), "x, X");
  EXPECT_EQ(Label(3), "Left, h, H");
  EXPECT_EQ(Live(Rune(U'c')), "rotate-cw");  // until Save
  Save();
  EXPECT_EQ(Live(Rune(U'c')), "unbound");
  EXPECT_EQ(Live(Rune(U'h')), "move-left");
  EXPECT_EQ(state.Config()->Input, DefaultKeyBinds());
}

TEST_F(SettingsFixture, TheDraftSurvivesEscapeFromTheFormButNotCancel) {
  OpenGameSettings();
  CaptureOnRow(1, Rune(U'q'));
  Press(kEnter);
  Press(kEsc);  // leaves the form, keeps the draft
  EXPECT_EQ(gui->title.current, screenSettings);
  Press({kTab, kEnter});  // Game Settings
  EXPECT_EQ(Label(1), "z, Z, q");
  Select(GameSettingsForm::kCancel);
  EXPECT_EQ(Live(Rune(U'q')), "unbound");
  Press({kTab, kEnter});
  EXPECT_EQ(Label(1), "z, Z");
  EXPECT_THAT(Shown(), Not(HasSubstr("not saved")));
}

// Up and Down step through the items of every form, as Tab and Shift+Tab do.
TEST_F(SettingsFixture, UpAndDownMoveBetweenTheFieldsOfEveryForm) {
  struct Case {
    const char* form;
    std::vector<KeyEvent> open;
    Screen screen;
    int last;
  };
  const Case cases[] = {
      {"player settings", {kTab, kTab, kEnter, kEnter}, screenPlayerSettings, 2},
      {"game settings",
       {kTab, kTab, kEnter, kTab, kEnter},
       screenGameSettings,
       GameSettingsForm::kSave},
  };
  for (const auto& c : cases) {
    for (const auto& k : c.open) Press(k);
    ASSERT_EQ(gui->title.current, c.screen) << c.form;
    for (int i = 1; i <= c.last + 1; ++i) {
      Press(kDown);
      EXPECT_EQ(gui->title.selected, std::min(i, c.last)) << c.form;
    }
    Press(kUp);
    EXPECT_EQ(gui->title.selected, c.last - 1) << c.form;
    for (int i = 0; i < c.last; ++i) Press(kUp);
    EXPECT_EQ(gui->title.selected, 0) << c.form;
    Press(kEsc);
    Press(kEsc);  // back to the title menu
    ASSERT_EQ(gui->title.current, screenTitle) << c.form;
  }
}

// Save writes the file at once, with only what changed; a write that fails says so and keeps
// the change for the exit.
TEST_F(SettingsFixture, SaveWritesTheFileAndShowsAFailure) {
  game::testing::TempDir dir;
  const std::string conf = dir.Path("conf"), path = dir.Path("conf/config.yaml");
  std::filesystem::create_directory(conf);
  { std::ofstream(path) << "# mine\ninput:\n  rotate-cw: [x, X]  # turn\nname: Ada\n"; }
  auto store = std::make_shared<ConfigFile>(path);
  auto config = std::make_shared<AppConfig>();
  ASSERT_TRUE(store->Read(*config).has_value());
  state.SetConfig(config);
  state.SetConfigStore(store);
  OpenGameSettings();
  CaptureOnRow(2, Rune(U'c'));
  Press(kEnter);
  Save();
  EXPECT_EQ(ReadAll(path), "# mine\ninput:\n  rotate-cw: [x, X, c]  # turn\nname: Ada\n");

  // The directory gives way to a file: the write fails and the box says why.
  std::filesystem::remove_all(conf);
  std::ofstream(conf) << "in the way";
  Press({kTab, kEnter});
  CaptureOnRow(1, Rune(U'q'));
  Press(kEnter);
  Select(GameSettingsForm::kSave);
  EXPECT_EQ(gui->app->GetRoot(), Form().Saving().Box());
  EXPECT_EQ(Live(Rune(U'q')), "rotate-ccw");  // the settings apply all the same
  Press(kEnter);                              // OK
  EXPECT_EQ(gui->title.current, screenSettings);
  EXPECT_EQ(gui->app->GetRoot(), Menu().Frame());
  EXPECT_FALSE(store->Changes(*config).empty()) << "kept for the exit";
}

}  // namespace
}  // namespace quadrel::client
