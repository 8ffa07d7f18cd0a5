// The game screen of a spectator: every player's playfield, in the places of the own one and
// the opponents', the side panel saying so, and keys that move nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/gui_testing.h"
#include "pkg/event/action.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"

namespace quadrel::client {
namespace {

using testing::GuiFixture;

// A watched game: spectator 9, players 1 to count.
std::shared_ptr<game::Game> WatchedGame(ClientState& state, std::shared_ptr<clock::Clock> clock,
                                        int count) {
  auto made = game::NewGame(
      4, [](const game::GameCommandAny&) {}, state.MessageSink(), state.DrawSink(), clock);
  EXPECT_TRUE(made.has_value());
  auto g = *made;
  {
    std::lock_guard lock(*g);
    g->LocalPlayer = 9;
    g->Watching = true;
  }
  game::GameCommandUpdateGame update;
  for (int id = 1; id <= count; ++id) update.Players[id] = fmt::format("w{}", id);
  g->processUpdateGame(update);
  g->Start(4242);
  state.SetJoinedGame(g);
  return g;
}

TEST_F(GuiFixture, SpectatorSeesEveryPlayerAndMovesNothing) {
  struct Case {
    int width, height, players;
  };
  for (const Case& c : {Case{80, 24, 2}, Case{120, 50, 2}, Case{160, 50, 4}, Case{200, 40, 4}}) {
    SCOPED_TRACE(fmt::format("{}x{} with {}", c.width, c.height, c.players));
    Open(c.width, c.height);
    auto g = WatchedGame(state, clock, c.players);
    state.Redraw(event::DrawObject::DrawAll);
    Frame();
    const Layout& l = gui->game_screen->CurrentLayout();
    const int cell_lines = l.scale == 1 ? 10 : l.scale == 2 ? 20 : 40;
    const int name_y = l.top_margin + cell_lines + 2;
    // Every player's name on the line under the playfields, in identifier order, the first
    // in the own playfield's place; those that do not fit counted after them.
    const std::string names = Shown(name_y);
    const int shown = 1 + OpponentsShown(l, c.players - 1);
    int last = -1;
    for (int id = 1; id <= shown; ++id) {
      const int at = ColumnOf(name_y, fmt::format("w{}", id));
      EXPECT_GT(at, last) << names;
      last = at;
    }
    if (shown < c.players) {
      EXPECT_GT(ColumnOf(name_y, fmt::format("+{}", c.players - shown)), last) << names;
    }
    EXPECT_EQ(ColumnOf(name_y, "w1"), l.top_margin + 1 + (10 * CellWidth(l.scale) - 2) / 2 + 3)
        << names;
    bool watching = false, figures = false;
    for (int y = 0; y < c.height; ++y) {
      watching |= Shown(y).find("Watching") != std::string::npos;
      figures |= Shown(y).find("Pieces") != std::string::npos;
    }
    EXPECT_TRUE(watching);
    EXPECT_FALSE(figures) << "a spectator has no figures of its own";

    // A report of the second player shows in its place.
    auto report = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
    report->M.assign(240, mino::BlockEmpty);
    for (int x = 0; x < 10; ++x) report->M[static_cast<std::size_t>(x)] = mino::BlockGarbage;
    const std::string before = screen->ShownString();
    g->HandleCommand(game::GameCommandUpdateMatrix{.Matrixes = {{2, report}}});
    Frame();
    EXPECT_NE(screen->ShownString(), before);
    {
      std::lock_guard lock(*g);
      auto& m = *g->Players.at(2)->Matrix;
      std::lock_guard ml(m);
      EXPECT_EQ(m.M[0], mino::BlockGarbage);
    }
    // Moves reach no playfield: the first player's stays as the server sent it.
    std::vector<mino::Block> first;
    {
      std::lock_guard lock(*g);
      auto& m = *g->Players.at(1)->Matrix;
      std::lock_guard ml(m);
      first = m.M;
    }
    for (auto action : {event::ActionHardDrop, event::ActionMoveLeft, event::ActionRotateCW})
      g->ProcessAction(action);
    clock->Advance(game::kFallTime * 3);
    {
      std::lock_guard lock(*g);
      auto& m = *g->Players.at(1)->Matrix;
      std::lock_guard ml(m);
      EXPECT_EQ(m.M, first);
    }
    g->StopTimers();
    state.SetJoinedGame(nullptr);
  }
}

}  // namespace
}  // namespace quadrel::client
