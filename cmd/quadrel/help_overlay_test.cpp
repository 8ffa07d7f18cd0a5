#include "cmd/quadrel/help_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui_testing.h"
#include "keybinding/table.h"
#include "pkg/mino/piece.h"

namespace quadrel::client {
namespace {

using testing::GuiFixture;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HelpLinesTest, EachActionWithItsKeysAsBoundNow) {
  const std::map<event::GameAction, std::vector<std::string>> bindings = {
      {"rotate-ccw", {"z", "Z"}},
      {"Hard-Drop", {"Up", "Space"}},  // action names in any case, as the file may spell them
      {"move-left", {}},
  };
  const std::vector<std::string> lines = HelpLines(bindings);
  auto row = [&](std::string_view label) {
    for (const std::string& line : lines)
      if (line.find(label) != std::string::npos) return line;
    return std::string();
  };
  EXPECT_EQ(row("Rotate CCW"), " Rotate CCW  z, Z");
  EXPECT_EQ(row("Hard Drop"), " Hard Drop   Up, Space");
  EXPECT_EQ(row("Move Left"), " Move Left   -");
  EXPECT_EQ(row("Rotate CW"), " Rotate CW   -");
  EXPECT_EQ(row("/nick"), " /nick NAME  your name in this game");
  EXPECT_THAT(row("Help"), HasSubstr("F1 or ?"));
}

class HelpTest : public GuiFixture {
 protected:
  void Press(term::Key key, char32_t rune = 0) {
    gui->app->PostEvent(term::Event(term::KeyEvent{key, rune, term::kModNone}));
    Frame();
  }
  mino::Point PiecePosition(const std::shared_ptr<game::Game>& g) {
    auto own = Field(g, 1);
    std::lock_guard lock(*own);
    return own->P ? own->P->Position : mino::Point{-99, -99};
  }
  std::string Screen() const { return screen->ShownString(); }
};

// F1 opens the help over the game, which goes on underneath; while it is open every key is
// the help's and none reaches the game; Escape closes it without opening the menu.
TEST_F(HelpTest, OpensOverTheGameAndKeepsItsKeys) {
  auto config = std::make_shared<AppConfig>();
  config->Input = {{"move-left", {"Left", "a"}}};
  state.SetConfig(config);
  auto table = std::make_shared<keybinding::Configuration>();
  int moves = 0;
  table->SetKey(term::kModNone, term::kKeyLeft,
                [&](const term::KeyEvent&) -> std::optional<term::KeyEvent> {
                  ++moves;
                  return std::nullopt;
                });
  state.SetKeyBindings(table);
  Open(80, 24);
  auto g = Join({2});
  Frame();
  ASSERT_THAT(Screen(), Not(HasSubstr("Move Left")));

  Press(term::kKeyF1);
  EXPECT_TRUE(gui->game_screen->Help().IsOpen());
  EXPECT_THAT(Screen(), HasSubstr("Move Left   Left, a"));
  EXPECT_THAT(Screen(), HasSubstr("/stats"));
  // The game's frame still shows left of the help.
  EXPECT_EQ(screen->StyleAt(2, 1).bg, term::Color::Hex(0x444444));
  EXPECT_GT(gui->game_screen->Root()->TopRect().x, 2);
  Press(term::kKeyLeft);
  Press(term::kKeyTab);
  EXPECT_EQ(moves, 0);
  EXPECT_FALSE(gui->game_screen->Options().details);

  Press(term::kKeyEsc);
  EXPECT_FALSE(gui->game_screen->Help().IsOpen());
  EXPECT_FALSE(gui->title.title_visible.load());
  EXPECT_THAT(Screen(), Not(HasSubstr("Move Left")));
  Press(term::kKeyLeft);
  EXPECT_EQ(moves, 1);
}

// ? opens it too, unless the player bound ? to something, which then comes first; ? or q
// close it.
TEST_F(HelpTest, QuestionMarkOpensItUnlessBound) {
  auto table = std::make_shared<keybinding::Configuration>();
  state.SetKeyBindings(table);
  Open(80, 24);
  auto g = Join({});
  Press(term::kKeyRune, U'?');
  EXPECT_TRUE(gui->game_screen->Help().IsOpen());
  Press(term::kKeyRune, U'q');
  EXPECT_FALSE(gui->game_screen->Help().IsOpen());

  int bound = 0;
  table->SetRune(term::kModNone, U'?', [&](const term::KeyEvent&) -> std::optional<term::KeyEvent> {
    ++bound;
    return std::nullopt;
  });
  Press(term::kKeyRune, U'?');
  EXPECT_EQ(bound, 1);
  EXPECT_FALSE(gui->game_screen->Help().IsOpen());
  Press(term::kKeyF1);
  EXPECT_TRUE(gui->game_screen->Help().IsOpen());
  Press(term::kKeyRune, U'?');
  EXPECT_FALSE(gui->game_screen->Help().IsOpen());
  EXPECT_EQ(bound, 1);
}

// On the smallest terminal the help is taller than the screen: it fits the screen and
// scrolls to its last line.
TEST_F(HelpTest, ScrollsWhereTheScreenIsShort) {
  Open(60, 20);
  auto g = Join({});
  Press(term::kKeyF1);
  const toolkit::Rect box = gui->game_screen->Root()->TopRect();
  EXPECT_GE(box.x, 0);
  EXPECT_EQ(box.y, 0);
  EXPECT_LE(box.x + box.width, 60);
  EXPECT_EQ(box.height, 20);
  EXPECT_THAT(Screen(), HasSubstr(" Keys"));
  EXPECT_THAT(Screen(), Not(HasSubstr("/cpu FILE")));
  Press(term::kKeyEnd);
  EXPECT_THAT(Screen(), HasSubstr("/cpu FILE"));
  EXPECT_THAT(Screen(), Not(HasSubstr(" Keys ")));
}

}  // namespace
}  // namespace quadrel::client
