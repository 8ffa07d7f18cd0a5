#include "cmd/quadrel/pause.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/gui_testing.h"
#include "cmd/quadrel/help_overlay.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/title.h"
#include "keybinding/table.h"
#include "pkg/mino/piece.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using testing::GuiFixture;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(GamePauseTest, StandsStillWhileAnyReasonHolds) {
  auto inner = std::make_shared<clock::ManualClock>();
  GamePause pause(inner);
  const clock::TimePoint start = pause.Clock()->Now();
  EXPECT_TRUE(pause.Toggle());
  EXPECT_TRUE(pause.PausedByPlayer());
  pause.Set(GamePause::kMenu, true);
  EXPECT_TRUE(pause.Toggle()) << "the menu still holds it";
  EXPECT_TRUE(pause.Paused());
  EXPECT_FALSE(pause.PausedByPlayer());
  inner->Advance(5s);
  EXPECT_EQ(pause.Clock()->Now(), start);
  pause.Set(GamePause::kMenu, false);
  EXPECT_FALSE(pause.Paused());
  inner->Advance(1s);
  EXPECT_EQ(pause.Clock()->Now(), start + 1s);
}

// A practice game played alone on the game screen: P stops gravity and every key, hides the
// field behind "Paused", and P again carries on where it was; the menu and the help pause it
// while they are open.
class PauseScreenTest : public GuiFixture {
 protected:
  void SetUp() override {
    auto table = std::make_shared<keybinding::Configuration>();
    InstallActionHandlers(state);
    table->SetKey(term::kModNone, term::kKeyLeft, state.ActionHandlers().at("move-left"));
    state.SetKeyBindings(table);
    Open(80, 24);
    // The practice join gives the game the pause's clock; here the fixture does.
    auto made = game::NewGame(
        4, [](const game::GameCommandAny&) {}, state.MessageSink(), state.DrawSink(),
        pause->Clock());
    ASSERT_TRUE(made.has_value());
    g = *made;
    {
      std::lock_guard lock(*g);
      g->LocalPlayer = 1;
    }
    g->processUpdateGame(game::GameCommandUpdateGame{.Players = {{1, "me"}}});
    g->Start(4242);
    state.SetPause(pause);
    state.SetJoinedGame(g);
    Frame();
  }
  void TearDown() override {
    if (g) g->StopTimers();
  }
  void Press(term::Key key, char32_t rune = 0) {
    gui->app->PostEvent(term::Event(term::KeyEvent{key, rune, term::kModNone}));
    Frame();
  }
  mino::Point Piece() {
    auto own = Field(g, 1);
    std::lock_guard lock(*own);
    return own->P ? own->P->Position : mino::Point{-99, -99};
  }
  // Lets virtual time pass in steps, as the application would see it.
  void Pass(clock::Duration d) {
    for (clock::Duration done{0}; done < d; done += 50ms) {
      clock->Advance(50ms);
      gui->app->Pump();
    }
  }

  std::shared_ptr<GamePause> pause = std::make_shared<GamePause>(clock);
  std::shared_ptr<game::Game> g;
};

TEST_F(PauseScreenTest, PStopsTheGameAndPAgainCarriesOn) {
  const mino::Point entered = Piece();
  Pass(900ms);
  const mino::Point fell = Piece();
  EXPECT_EQ(fell.Y, entered.Y - 1) << "gravity runs before the pause";
  ASSERT_THAT(screen->ShownString(), Not(HasSubstr("Paused")));

  Press(term::kKeyRune, U'p');
  EXPECT_TRUE(pause->Paused());
  Pass(10s);
  Press(term::kKeyLeft);
  EXPECT_EQ(Piece(), fell) << "neither gravity nor keys move it";
  const std::string shown = screen->ShownString();
  EXPECT_THAT(shown, HasSubstr("Paused"));
  EXPECT_THAT(shown, HasSubstr("P resumes"));
  // The cells are hidden: no block of the piece anywhere in the playfield's columns.
  for (int y = 1; y < 12; ++y)
    for (int x = 4; x < 14; ++x)
      EXPECT_NE(screen->GetContent(x, y).cluster, "\u2580") << x << "," << y;

  Press(term::kKeyRune, U'P');
  EXPECT_FALSE(pause->Paused());
  EXPECT_THAT(screen->ShownString(), Not(HasSubstr("Paused")));
  Press(term::kKeyLeft);
  EXPECT_EQ(Piece().X, fell.X - 1);
  // The next fall comes as long after the resume as was left of its wait when the pause
  // began (about 780 ms here).
  Pass(700ms);
  EXPECT_EQ(Piece().Y, fell.Y);
  Pass(100ms);
  EXPECT_EQ(Piece().Y, fell.Y - 1);
}

TEST_F(PauseScreenTest, MenuAndHelpPauseWhileOpen) {
  setTitleVisible(*gui, true);
  EXPECT_TRUE(pause->Paused());
  EXPECT_FALSE(pause->PausedByPlayer());
  setTitleVisible(*gui, false);
  EXPECT_FALSE(pause->Paused());

  Press(term::kKeyF1);
  EXPECT_TRUE(pause->Paused());
  Press(term::kKeyEsc);
  EXPECT_FALSE(pause->Paused());

  // The player's own pause outlasts the menu.
  Press(term::kKeyRune, U'p');
  setTitleVisible(*gui, true);
  setTitleVisible(*gui, false);
  EXPECT_TRUE(pause->PausedByPlayer());
  Frame();
  EXPECT_THAT(screen->ShownString(), HasSubstr("P resumes"));
}

// Without a pause of its own (a game with others, or practice with bots) P only says so.
TEST_F(GuiFixture, PauseIsOnlyForPracticeAlone) {
  Open(80, 24);
  auto g = Join({2});
  gui->app->PostEvent(term::Event(term::KeyEvent{term::kKeyRune, U'p', term::kModNone}));
  Frame();
  EXPECT_THAT(screen->ShownString(), HasSubstr("Only practice without bots can pause"));
  EXPECT_THAT(screen->ShownString(), Not(HasSubstr("P resumes")));
  g->StopTimers();
}

}  // namespace
}  // namespace quadrel::client
