// The server's playfield broadcast is encoded without the game's lock, yet every player reads
// what an encode under the lock at the moment of writing would have given, in the same place
// among the game's other commands.

#include "pkg/game/game.h"

#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/game/game_testing.h"
#include "pkg/mino/matrix.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using testing::All;

// Whether another thread finds the game's lock free; if so it runs change under it, as a
// command handler on another io thread would. Never waits for the lock, so a distribution
// that encodes under it fails here instead of hanging.
bool LockTakenElsewhere(Game& g, const std::function<void(Game&)>& change) {
  return std::async(std::launch::async, [&] {
           std::unique_lock lock(g, std::try_to_lock);
           if (!lock.owns_lock()) return false;
           if (change) change(g);
           return true;
         })
      .get();
}

// True when cmds hold a T and the first one comes before the first playfield broadcast.
template <typename T>
bool BeforeBroadcast(const std::vector<GameCommandAny>& cmds) {
  for (const auto& c : cmds) {
    if (std::holds_alternative<T>(c)) return true;
    if (std::holds_alternative<GameCommandUpdateMatrix>(c)) return false;
  }
  return false;
}

using ReadByPlayer = std::vector<std::vector<GameCommandAny>>;  // by player, alice first

struct DistributionCase {
  std::string name;
  // Run under the game's lock from another thread while the first encode is under way.
  std::function<void(Game&)> change;
  // Checks what each player read in that period.
  std::function<void(const ReadByPlayer&)> check;
};

void PrintTo(const DistributionCase& c, std::ostream* os) { *os << c.name; }

class DistributionTest : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(DistributionTest, EncodesOutsideTheLockAndSendsTheStateAtTheWrite) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto made = NewGame(4, nullptr, nullptr, nullptr, clk);
  ASSERT_TRUE(made.has_value());
  auto game = *made;
  std::vector<testing::Peer> peers;
  for (const char* name : {"alice", "bob", "carl"}) {
    peers.push_back(testing::NewPeer(clk, name));
    game->AddPlayer(peers.back().player);
  }
  game->Start(5);
  clk->RunDue();
  for (auto& p : peers) p.Drain();

  std::vector<bool> free_at_encode;
  game->OnEncodePlayfields = [&] {
    const bool first = free_at_encode.empty();
    free_at_encode.push_back(LockTakenElsewhere(*game, first ? GetParam().change : nullptr));
  };
  clk->Advance(kDistributeInterval);
  clk->RunDue();

  ASSERT_FALSE(free_at_encode.empty());
  EXPECT_TRUE(free_at_encode.front()) << "the playfields were encoded under the game's lock";
  if (!GetParam().change) EXPECT_EQ(free_at_encode.size(), 1u);
  ReadByPlayer read;
  for (auto& p : peers) read.push_back(p.Drain());
  ASSERT_EQ(All<GameCommandUpdateMatrix>(read[0]).size(), 1u);
  GetParam().check(read);
}

// The playfield of player id in alice's broadcast.
std::shared_ptr<const mino::Matrix> BroadcastOf(const ReadByPlayer& read, std::int32_t id) {
  return All<GameCommandUpdateMatrix>(read[0]).at(0).Matrixes.at(id);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DistributionTest,
    ::testing::Values(
        DistributionCase{"Nothing", nullptr,
             [](const ReadByPlayer& read) {
               for (const auto& cmds : read) ASSERT_EQ(cmds.size(), 1u);
               EXPECT_EQ(BroadcastOf(read, 1)->PlayerName, "alice");
               EXPECT_EQ(BroadcastOf(read, 2)->PlayerName, "bob");
               EXPECT_EQ(BroadcastOf(read, 3)->PlayerName, "carl");
             }},
        DistributionCase{"Rename",
             [](Game& g) {
               g.Players.at(2)->Name = "bea";
               g.WriteAllL(GameCommandNickname{.Player = 2, .Nickname = "bea"});
             },
             [](const ReadByPlayer& read) {
               for (const auto& cmds : read) EXPECT_TRUE(BeforeBroadcast<GameCommandNickname>(cmds));
               EXPECT_EQ(BroadcastOf(read, 2)->PlayerName, "bea");
             }},
        DistributionCase{"KnockOut",
             [](Game& g) {
               g.Players.at(2)->Matrix->SetGameOver();
               g.WriteAllL(GameCommandGameOver{.Player = 2});
             },
             [](const ReadByPlayer& read) {
               for (const auto& cmds : read) EXPECT_TRUE(BeforeBroadcast<GameCommandGameOver>(cmds));
               EXPECT_TRUE(BroadcastOf(read, 2)->GameOver);
               EXPECT_FALSE(BroadcastOf(read, 3)->GameOver);
             }},
        DistributionCase{"Report",
             [](Game& g) {
               auto& m = *g.Players.at(2)->Matrix;
               std::lock_guard lock(m);
               m.SetBlock(0, 0, mino::BlockSolidRed, false);
             },
             [](const ReadByPlayer& read) {
               ASSERT_EQ(read[0].size(), 1u);
               EXPECT_EQ(BroadcastOf(read, 2)->M.at(0), mino::BlockSolidRed);
               EXPECT_EQ(BroadcastOf(read, 3)->M.at(0), mino::BlockEmpty);
             }},
        DistributionCase{"Leave", [](Game& g) { g.RemovePlayerL(2); },
             [](const ReadByPlayer& read) {
               // Who left reads nothing more; the others read the roster before the
               // broadcast, which no longer holds the playfield of who left.
               EXPECT_TRUE(read[1].empty());
               for (std::size_t i : {0u, 2u}) EXPECT_TRUE(BeforeBroadcast<GameCommandUpdateGame>(read[i]));
               const auto sent = All<GameCommandUpdateMatrix>(read[0]).at(0).Matrixes;
               EXPECT_FALSE(sent.contains(2));
               EXPECT_EQ(sent.size(), 2u);
             }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quadrel::game
