// Every operation of a game that expects its caller to hold the game's lock checks it:
// without the lock it aborts and names itself; with the lock it runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/owned_mutex.h"
#include "pkg/game/game.h"
#include "pkg/game/game_testing.h"

#if QUADREL_LOCK_CHECKS

namespace quadrel::game {
namespace {

TEST(GameLockChecksDeathTest, GameOperationsNeedTheGamesLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;  // as the failure names it
    std::function<void(Game&, Player&)> call;
  };
  const std::vector<Case> cases = {
      {"Game::AddPlayerL", [](Game& g, Player&) { g.AddPlayerL(NewPlayer("b", nullptr, {})); }},
      {"Game::RemovePlayerL", [](Game& g, Player& p) { g.RemovePlayerL(p.ID()); }},
      {"Game::AddGarbageL", [](Game& g, Player& p) { g.AddGarbageL(p, 1); }},
      {"Game::WriteAllL", [](Game& g, Player&) { g.WriteAllL(GameCommandStats{}); }},
      {"Game::WriteAllEncodedL",
       [](Game& g, Player&) { g.WriteAllEncodedL(EncodeCommand(GameCommandStats{})); }},
      {"Game::WriteMessage", [](Game& g, Player&) { g.WriteMessage("hello"); }},
      {"Game::StartL", [](Game& g, Player&) { g.StartL(1); }},
      {"Game::ResetL", [](Game& g, Player&) { g.ResetL(); }},
      {"Game::StopL", [](Game& g, Player&) { g.StopL(); }},
      {"Game::setGameOverL", [](Game& g, Player&) { g.setGameOverL(true); }},
      {"Game::GameOverL", [](Game& g, Player&) { g.GameOverL(); }},
      {"Game::SentPingL", [](Game& g, Player&) { g.SentPingL(); }},
      {"Game::ProcessActionL", [](Game& g, Player&) { g.ProcessActionL("move-left"); }},
      {"Game::HandleCommandL", [](Game& g, Player&) { g.HandleCommandL(GameCommandPong{}); }},
      {"Game::processUpdateGameL",
       [](Game& g, Player&) { g.processUpdateGameL(GameCommandUpdateGame{}); }},
  };
  auto clk = std::make_shared<clock::ManualClock>();
  for (const auto& c : cases) {
    // A fresh server-side game with one player for each: some calls end or empty it.
    auto g = NewGame(4, nullptr, nullptr, nullptr, clk);
    ASSERT_TRUE(g.has_value());
    Game& game = **g;
    auto peer = testing::NewPeer(clk, "a");
    game.AddPlayer(peer.player);
    EXPECT_DEATH(c.call(game, *peer.player), c.name + "\\(.*does not hold the lock") << c.name;
    {
      std::lock_guard lock(game);
      c.call(game, *peer.player);
    }
    game.StopTimers();
    // Closed and run down, so no posted task keeps a connection (and its clock) alive.
    peer.server_end->Close();
    peer.client_end->Close();
    clk->RunDue();
  }
}

}  // namespace
}  // namespace quadrel::game

#endif  // QUADREL_LOCK_CHECKS
