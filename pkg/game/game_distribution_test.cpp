// The server's playfield broadcast is encoded without the game's lock, yet every player reads
// what an encode under the lock at the moment of writing would have given, in the same place
// among the game's other commands.

#include "pkg/game/game.h"

#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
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
  return std::async(std::launch::async,
                    [&] {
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
  if (!GetParam().change) {
    EXPECT_EQ(free_at_encode.size(), 1u);
  }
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
                           for (const auto& cmds : read)
                             EXPECT_TRUE(BeforeBroadcast<GameCommandNickname>(cmds));
                           EXPECT_EQ(BroadcastOf(read, 2)->PlayerName, "bea");
                         }},
        DistributionCase{"KnockOut",
                         [](Game& g) {
                           g.Players.at(2)->Matrix->SetGameOver();
                           g.WriteAllL(GameCommandGameOver{.Player = 2});
                         },
                         [](const ReadByPlayer& read) {
                           for (const auto& cmds : read)
                             EXPECT_TRUE(BeforeBroadcast<GameCommandGameOver>(cmds));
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
                           for (std::size_t i : {0u, 2u})
                             EXPECT_TRUE(BeforeBroadcast<GameCommandUpdateGame>(read[i]));
                           const auto sent = All<GameCommandUpdateMatrix>(read[0]).at(0).Matrixes;
                           EXPECT_FALSE(sent.contains(2));
                           EXPECT_EQ(sent.size(), 2u);
                         }}),
    [](const auto& info) { return info.param.name; });

// The playfields as one encode under the lock gives them now.
std::string LiveWire(Game& g) {
  std::lock_guard lock(g);
  GameCommandUpdateMatrix u;
  for (const auto& [id, p] : g.Players) u.Matrixes[id] = p->Matrix;
  std::string out;
  for (const auto& line : EncodeUpdateMatrixLines(u, kMaxLineBytes)) out += *line.line;
  return out;
}

// The playfield broadcasts among cmds, encoded again as the wire carried them.
std::string BroadcastWire(const std::vector<GameCommandAny>& cmds) {
  std::string out;
  for (auto u : All<GameCommandUpdateMatrix>(cmds)) {
    u.SourcePlayer = 0;
    for (const auto& line : EncodeUpdateMatrixLines(u, kMaxLineBytes)) out += *line.line;
  }
  return out;
}

// A server-side game of players with these names, its match started.
std::pair<std::shared_ptr<Game>, std::vector<testing::Peer>> StartedGame(
    const std::shared_ptr<clock::ManualClock>& clk, std::initializer_list<const char*> names) {
  auto game = *NewGame(4, nullptr, nullptr, nullptr, clk);
  std::vector<testing::Peer> peers;
  for (const char* name : names) {
    peers.push_back(testing::NewPeer(clk, name));
    game->AddPlayer(peers.back().player);
  }
  game->Start(5);
  return {game, std::move(peers)};
}

struct BetweenStepsCase {
  std::string name;
  std::function<void(Game&)> change;  // under the game's lock, between two steps
};

void PrintTo(const BetweenStepsCase& c, std::ostream* os) { *os << c.name; }

class BetweenStepsTest : public ::testing::TestWithParam<BetweenStepsCase> {};

// Steps in which nobody else takes the lock while they encode.
TEST_P(BetweenStepsTest, EveryStepSendsThePlayfieldsAsTheyAreAtItsWrite) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto [game, peers] = StartedGame(clk, {"alice", "bob", "carl"});
  clk->RunDue();
  peers[0].Drain();
  for (int step = 0; step < 3; ++step) {
    if (step == 1) {
      std::lock_guard lock(*game);
      GetParam().change(*game);
    }
    clk->Advance(kDistributeInterval);
    const std::string read = BroadcastWire(peers[0].Drain());
    EXPECT_FALSE(read.empty()) << "step " << step;
    EXPECT_EQ(read, LiveWire(*game)) << "step " << step;
  }
}

// Under the game's lock.
void WithPlayfield(Game& g, std::int32_t id, const std::function<void(mino::Matrix&)>& f) {
  auto& m = *g.Players.at(id)->Matrix;
  std::lock_guard lock(m);
  f(m);
}

void WithPiece(Game& g, std::int32_t id, const std::function<void(mino::Piece&)>& f) {
  WithPlayfield(g, id, [&](mino::Matrix& m) {
    ASSERT_TRUE(m.P);
    std::lock_guard lock(m.P->Mutex());
    f(*m.P);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BetweenStepsTest,
    ::testing::Values(
        BetweenStepsCase{"Nothing", [](Game&) {}},
        BetweenStepsCase{"Cell",
                         [](Game& g) {
                           WithPlayfield(g, 2, [](mino::Matrix& m) {
                             m.SetBlock(3, 0, mino::BlockSolidRed, false);
                           });
                         }},
        BetweenStepsCase{
            "PieceMoved",
            [](Game& g) { WithPiece(g, 2, [](mino::Piece& p) { p.Position.Y -= 3; }); }},
        BetweenStepsCase{"PieceTurned",
                         [](Game& g) {
                           WithPiece(g, 3, [](mino::Piece& p) {
                             p.Rotation = (p.Rotation + 1) % 4;
                             for (auto& pt : p.Shape.Points) std::swap(pt.X, pt.Y);
                           });
                         }},
        BetweenStepsCase{
            "PieceGone",
            [](Game& g) { WithPlayfield(g, 2, [](mino::Matrix& m) { m.P.reset(); }); }},
        BetweenStepsCase{"Counters",
                         [](Game& g) {
                           WithPlayfield(g, 1, [](mino::Matrix& m) {
                             m.Combo = 2;
                             m.Speed = 70;
                           });
                         }},
        BetweenStepsCase{"Rename", [](Game& g) { g.Players.at(2)->Name = "bea"; }},
        BetweenStepsCase{"GarbageTotals",
                         [](Game& g) {
                           g.Players.at(3)->totalGarbageSent = 4;
                           g.Players.at(2)->totalGarbageReceived = 4;
                         }},
        BetweenStepsCase{"KnockOut", [](Game& g) { g.Players.at(3)->Matrix->SetGameOver(); }},
        BetweenStepsCase{"Leave", [](Game& g) { g.RemovePlayerL(2); }},
        BetweenStepsCase{"LastLeaves", [](Game& g) { g.RemovePlayerL(3); }},
        BetweenStepsCase{"Join", [](Game& g) { g.AddPlayerL(NewPlayer("dora", nullptr, {})); }},
        BetweenStepsCase{"LeaveAndJoin",
                         [](Game& g) {
                           g.RemovePlayerL(2);
                           g.AddPlayerL(NewPlayer("dora", nullptr, {}));
                         }}),
    [](const auto& info) { return info.param.name; });

// Changes the step makes itself, between its copies and its write.
TEST(DistributionStepTest, TheStepThatEndsTheMatchSendsEveryPlayfieldOver) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto [game, peers] = StartedGame(clk, {"alice", "bob"});
  auto& alice = peers[0];
  clk->RunDue();
  {
    std::lock_guard lock(*game);
    game->Players.at(2)->Matrix->SetGameOver();
  }
  alice.Drain();
  clk->Advance(kDistributeInterval);
  const auto read = alice.Drain();
  ASSERT_EQ(All<GameCommandGameOver>(read).size(), 1u);
  const auto updates = All<GameCommandUpdateMatrix>(read);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].Matrixes.at(1)->GameOver) << "the winner's playfield ends too";
  EXPECT_EQ(BroadcastWire(read), LiveWire(*game));
}

TEST(DistributionStepTest, TheStepThatRemovesAnIdlePlayerNoLongerSendsItsPlayfield) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto [game, peers] = StartedGame(clk, {"alice", "bob", "carl"});
  // Carl never moves; he is removed at the 76th pass (see the idle rule's own test).
  for (int k = 1; k <= 76; ++k) {
    {
      std::lock_guard lock(*game);
      for (std::int32_t id : {1, 2}) game->Players.at(id)->Moved = clk->Now();
    }
    peers[0].Drain();
    clk->Advance(kDistributeInterval);
  }
  const auto read = peers[0].Drain();
  ASSERT_TRUE(BeforeBroadcast<GameCommandUpdateGame>(read)) << "carl left before the broadcast";
  const auto updates = All<GameCommandUpdateMatrix>(read);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_FALSE(updates[0].Matrixes.contains(3));
  EXPECT_EQ(BroadcastWire(read), LiveWire(*game));
}

}  // namespace
}  // namespace quadrel::game
