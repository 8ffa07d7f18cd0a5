/*
 * Runs a server-side game through joins, starts, knock-outs, garbage, idling and departures, and
 * checks what each player's client end would read. A manual clock drives it: a test changes state,
 * advances virtual time and drains the commands, so delays are checked exactly. Two rhythms recur,
 * both counted from the first start: passes every 850 ms, which also detect a finished match, and
 * garbage deliveries every 500 ms. Draining consumes commands, so tests often drain just before
 * the step whose effects they count. Methods ending in L are called with the game lock held;
 * Start, Reset, AddPlayer and RemovePlayer without it.
 */
#include "pkg/game/game.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/game/game_testing.h"
#include "pkg/mino/matrix.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using testing::All;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Messages;
using testing::Peer;

// A server-side game with players on stream-less connections, in virtual time.
class ServerGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = NewGame(4, nullptr, log_.Sink(), nullptr, clk_);
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // null game_.
    ASSERT_TRUE(g.has_value());
    game_ = *g;
  }

  // RunDue carries out the work already queued without moving virtual time, so the join's commands
  // can be drained as soon as this returns and several joins share one instant.
  Peer& Join(std::string_view name) {
    peers_.push_back(testing::NewPeer(clk_, name));
    game_->AddPlayer(peers_.back().player);
    clk_->RunDue();
    return peers_.back();
  }

  void Advance(clock::Duration d) { clk_->Advance(d); }

  // Takes only the playfield's lock, which guards GameOver against the game's own work on that
  // matrix.
  bool MatrixOver(const Peer& p) {
    std::lock_guard lock(*p.player->Matrix);
    return p.player->Matrix->GameOver;
  }

  // What the server's command handler does when a client reports it topped out.
  void KnockOut(Peer& p) {
    // Marks one playfield only; the match itself ends at the next 850 ms pass. A player knocked
    // out at 1 s therefore ends a two-player match at 1.7 s, not at once. The game lock is taken
    // here, so tests call this with it released.
    std::lock_guard lock(*game_);
    p.player->Matrix->SetGameOver();
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  // The sink holds a raw pointer to this object. Members are destroyed in reverse order, so
  // declaring it before game_ lets the fixture release its game first.
  testing::Lines log_;
  std::shared_ptr<Game> game_;
  // A deque keeps references to its elements valid across push_back. Tests hold several Peer& from
  // Join at once, and a vector could leave the earlier ones dangling when it grows.
  std::deque<Peer> peers_;
};

TEST_F(ServerGameTest, JoinNumbersFromOneNeverReusesAndAnnounces) {
  auto& a = Join("alice");
  EXPECT_EQ(a.player->ID(), 1);
  auto first = a.Drain();
  // The size is asserted before indexing. std::get throws if the variant holds another type, so
  // these lines check the order of the commands as well as their presence.
  ASSERT_EQ(first.size(), 2u) << "a lone joiner gets its answer and the player table";
  EXPECT_EQ(std::get<GameCommandJoinGame>(first[0]).PlayerID, 1);
  EXPECT_EQ(std::get<GameCommandUpdateGame>(first[1]).Players,
            (std::map<std::int32_t, std::string>{{1, "alice"}}));

  auto& b = Join("bob");
  EXPECT_EQ(b.player->ID(), 2);
  EXPECT_THAT(Messages(a.Drain()), ElementsAre("bob has joined the game"));
  auto to_b = b.Drain();
  ASSERT_EQ(to_b.size(), 3u);
  EXPECT_EQ(std::get<GameCommandJoinGame>(to_b[0]).PlayerID, 2);
  EXPECT_EQ(std::get<GameCommandUpdateGame>(to_b[1]).Players.size(), 2u);
  // Player -1 marks a message that comes from the game and not from a player.
  EXPECT_EQ(std::get<GameCommandMessage>(to_b[2]).Player, -1);

  game_->RemovePlayer(1);
  clk_->RunDue();
  auto after_leave = b.Drain();
  ASSERT_EQ(All<GameCommandUpdateGame>(after_leave).size(), 1u);
  EXPECT_EQ(All<GameCommandUpdateGame>(after_leave)[0].Players,
            (std::map<std::int32_t, std::string>{{2, "bob"}}));
  EXPECT_THAT(Messages(after_leave), ElementsAre("alice has left the game"));

  // Identifier 1 is free again by now, so a scheme that filled gaps would hand it to carol.
  auto& c = Join("carol");
  EXPECT_EQ(c.player->ID(), 3) << "identifiers are never reused";
  EXPECT_THAT(log_.Take(), Contains("carol has joined the game"));

  // Neither -1 nor 7 belongs to a player. Removing an unknown identifier must change nothing,
  // which leaves bob and carol.
  game_->RemovePlayer(-1);
  game_->RemovePlayer(7);
  std::lock_guard lock(*game_);
  EXPECT_EQ(game_->Players.size(), 2u);
}

TEST_F(ServerGameTest, JoiningARunningMatchWatchesWithTheRunningSeed) {
  Join("alice");
  Join("bob");
  // A nonzero argument is used as the seed itself, while Start(0) makes the game choose one.
  std::int64_t seed = game_->Start(12345);
  EXPECT_EQ(seed, 12345);
  auto& c = Join("carol");
  auto cmds = c.Drain();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(std::get<GameCommandJoinGame>(cmds[0]).PlayerID, 3);
  EXPECT_EQ(std::get<GameCommandUpdateGame>(cmds[1]).Players.size(), 3u);
  // Started = true tells the client that the match was already running when it joined; the command
  // sent at a fresh start leaves that field at its default.
  EXPECT_EQ(std::get<GameCommandStartGame>(cmds[2]),
            (GameCommandStartGame{.Seed = 12345, .Started = true}));
  EXPECT_TRUE(MatrixOver(c));
  EXPECT_FALSE(MatrixOver(peers_[0]));
}

TEST_F(ServerGameTest, StartTwiceKeepsTheSeedAndResetStartsWithANewOne) {
  auto& a = Join("alice");
  auto& b = Join("bob");
  std::int64_t s1 = game_->Start(0);
  EXPECT_NE(s1, 0);
  Advance(1s);
  // The second call must return the running match's seed. A new one would leave the players with
  // different piece sequences.
  EXPECT_EQ(game_->Start(0), s1) << "a running match is not restarted";
  {
    std::lock_guard lock(*game_);
    EXPECT_TRUE(a.player->Matrix->P != nullptr) << "every playfield took its first piece";
  }
  clk_->RunDue();
  a.Drain();
  b.Drain();

  game_->Reset();
  clk_->RunDue();
  auto reset = a.Drain();
  EXPECT_EQ(All<GameCommandJoinGame>(reset).size(), 1u) << "clients are told to reset";
  // A reset reuses the join command with every field at its default, so a client can tell it from
  // a join answer, which carries its identifier.
  EXPECT_EQ(All<GameCommandJoinGame>(reset)[0], GameCommandJoinGame{});

  std::int64_t s2 = game_->Start(0);
  EXPECT_NE(s2, s1);
  clk_->RunDue();
  EXPECT_EQ(All<GameCommandStartGame>(a.Drain()),
            (std::vector<GameCommandStartGame>{{.Seed = s2}}));

  // The per-match timers were started once: one playfield broadcast per period.
  Advance(850ms);
  // The first start was at 0 s and the second at 1 s. Passes at 1.7 s and 2.55 s put one broadcast
  // in each of these 850 ms windows; a second set of timers would put two there.
  EXPECT_EQ(All<GameCommandUpdateMatrix>(b.Drain()).size(), 1u);
  Advance(850ms);
  EXPECT_EQ(All<GameCommandUpdateMatrix>(b.Drain()).size(), 1u);
}

TEST_F(ServerGameTest, PlayerWithoutRoomForItsFirstPieceIsRemovedAtStart) {
  Join("alice");
  auto& b = Join("bob");
  Join("carol");
  {
    std::lock_guard lock(*game_);
    auto& m = *b.player->Matrix;
    std::lock_guard ml(m);
    // Fills the B rows that lie above the H visible ones, where a new piece needs its space. The
    // lock order is game first, then matrix.
    for (int y = m.H; y < m.H + m.B; ++y) {
      for (int x = 0; x < m.W; ++x) m.SetBlock(x, y, mino::BlockGarbage, false);
    }
  }
  // Discards the join lines, so that the next Take holds only what the start logged.
  log_.Take();
  game_->Start(99);
  clk_->RunDue();
  EXPECT_THAT(log_.Take(), Contains("Failed to take piece while starting game for player 2"));
  std::lock_guard lock(*game_);
  EXPECT_FALSE(game_->Players.contains(2));
  EXPECT_EQ(game_->Players.size(), 2u);
  EXPECT_THAT(Messages(peers_[0].Drain()), Contains("bob has left the game"));
}

TEST_F(ServerGameTest, LastPlayerLeavingTerminatesAndLeavesNoTimerBehind) {
  Join("alice");
  Join("bob");
  game_->Start(7);
  {
    std::lock_guard lock(*game_);
    game_->AddGarbageL(*game_->Players.at(1), 2);
  }
  Advance(2s);
  {
    std::lock_guard lock(*game_);
    // Bob leaves before the next delivery, so the game ends with rows undelivered. Their timer
    // must not outlive it either.
    game_->AddGarbageL(*game_->Players.at(2), 1);  // still waiting at the end
  }
  game_->RemovePlayer(1);
  log_.Take();
  // Alice left at the same instant, so no pass has run in between: the game ends because it is
  // empty, not because a match was won.
  game_->RemovePlayer(2);
  clk_->RunDue();
  {
    std::lock_guard lock(*game_);
    EXPECT_TRUE(game_->Terminated);
    EXPECT_TRUE(game_->Players.empty());
  }
  // Nobody is told, but the operator is.
  EXPECT_THAT(log_.Take(), ElementsAre("bob has left the game", "Nobody is left: the game ends"));
  EXPECT_EQ(clk_->Pending(), 0u) << "distribution, garbage, drop and playfield timers end";
}

TEST_F(ServerGameTest, EternalGameSurvivesItsLastPlayer) {
  {
    std::lock_guard lock(*game_);
    game_->Eternal = true;
  }
  Join("alice");
  game_->RemovePlayer(1);
  std::lock_guard lock(*game_);
  EXPECT_FALSE(game_->Terminated);
  // An explicit stop must not terminate an eternal game either, even with no players in it.
  game_->StopL();
  EXPECT_FALSE(game_->Terminated);
}

TEST_F(ServerGameTest, TwoPlayerMatchEndsWithWinnerResultsAndRestartsAfterSevenSeconds) {
  auto& a = Join("alice");
  auto& b = Join("bob");
  std::int64_t s1 = game_->Start(0);
  Advance(1s);
  {
    std::lock_guard lock(*game_);
    // The totals are set directly so that the four numbers in the result line are predictable.
    // Bob's 1/3 is one row sent and three received; the winner is listed first.
    a.player->totalGarbageSent = 3;
    b.player->totalGarbageReceived = 3;
    b.player->totalGarbageSent = 1;
    a.player->totalGarbageReceived = 1;
  }
  a.Drain();
  b.Drain();
  KnockOut(a);
  // Distribution passes fall at 850 ms multiples from the start: the next one is 1.7 s.
  Advance(699ms);
  EXPECT_THAT(All<GameCommandGameOver>(b.Drain()), IsEmpty());
  Advance(1ms);
  for (Peer* p : {&a, &b}) {
    auto cmds = p->Drain();
    EXPECT_EQ(All<GameCommandGameOver>(cmds),
              (std::vector<GameCommandGameOver>{{.Winner = "bob"}}));
    EXPECT_THAT(Messages(cmds),
                ElementsAre("Winner: bob - Garbage sent/received: bob 1/3, alice 3/1"));
  }
  EXPECT_TRUE(MatrixOver(b)) << "every playfield ends with the match";
  {
    std::lock_guard lock(*game_);
    EXPECT_TRUE(game_->GameOverL());
  }

  // The end at 1.7 s puts the restart at 8.7 s. Stopping a millisecond short shows that it does
  // not come early.
  Advance(7s - 1ms);
  EXPECT_THAT(All<GameCommandStartGame>(a.Drain()), IsEmpty());
  Advance(1ms);
  auto restart = a.Drain();
  ASSERT_EQ(All<GameCommandJoinGame>(restart).size(), 1u);
  auto starts = All<GameCommandStartGame>(restart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].Seed, s1);
  EXPECT_FALSE(MatrixOver(a));
  std::lock_guard lock(*game_);
  EXPECT_EQ(game_->Seed, starts[0].Seed);
  // The totals set above must be cleared by the restart, or they would count towards the next
  // match.
  EXPECT_EQ(a.player->totalGarbageSent, 0);
}

TEST_F(ServerGameTest, ThreePlayersPlayUntilOneIsLeftAndSimultaneousEndsAreATie) {
  auto& a = Join("alice");
  auto& b = Join("bob");
  auto& c = Join("carol");
  game_->Start(5);
  Advance(850ms);
  for (Peer* p : {&a, &b, &c}) p->Drain();
  KnockOut(b);
  Advance(850ms);
  EXPECT_THAT(All<GameCommandGameOver>(c.Drain()), IsEmpty()) << "two are still in play";
  // Both are knocked out between the passes at 1.7 s and 2.55 s. The pass finds nobody in play, so
  // it cannot name a winner, whichever of them fell first.
  KnockOut(a);
  KnockOut(c);
  Advance(850ms);
  auto cmds = a.Drain();
  EXPECT_EQ(All<GameCommandGameOver>(cmds), (std::vector<GameCommandGameOver>{{.Winner = "Tie!"}}));
  EXPECT_THAT(Messages(cmds), ElementsAre(::testing::StartsWith("Winner: Tie! - ")));

  // The restart brings all three back.
  Advance(7s);
  EXPECT_EQ(All<GameCommandStartGame>(b.Drain()).size(), 1u);
  c.Drain();
  KnockOut(a);
  KnockOut(b);
  Advance(850ms);
  EXPECT_EQ(All<GameCommandGameOver>(c.Drain()),
            (std::vector<GameCommandGameOver>{{.Winner = "carol"}}));
}

TEST_F(ServerGameTest, LonePlayerWinsAndWaitsForASecondOne) {
  auto& a = Join("alice");
  Join("bob");
  game_->Start(5);
  Advance(1s);
  a.Drain();
  game_->RemovePlayer(2);
  // The clock goes from 1 s to 1.7 s, where the pass finds alice as the only player left.
  Advance(700ms);
  auto cmds = a.Drain();
  EXPECT_EQ(All<GameCommandGameOver>(cmds),
            (std::vector<GameCommandGameOver>{{.Winner = "alice"}}));
  EXPECT_THAT(Messages(cmds), ElementsAre("bob has left the game",
                                          "Winner: alice - Garbage sent/received: alice 0/0",
                                          "Game will start when there are at least two players"));
  // This leads to 22.7 s and takes in the looks at 8.7, 15.7 and 22.7 s. Each finds one player and
  // must start nothing.
  Advance(21s);
  EXPECT_THAT(All<GameCommandStartGame>(a.Drain()), IsEmpty());
  auto& d = Join("dave");
  // Seed 5 is the seed of the match that already ended. Dave's arrival does not start a new one by
  // itself; that waits for the next look.
  EXPECT_THAT(All<GameCommandStartGame>(d.Drain()),
              ElementsAre(GameCommandStartGame{.Seed = 5, .Started = true}))
      << "the newcomer watches the ended match";
  // The restart task looks every 7 s from the end (at 1.7 s): the next look is at 29.7 s.
  Advance(29700ms - 22700ms - 1ms);
  EXPECT_THAT(All<GameCommandStartGame>(a.Drain()), IsEmpty());
  Advance(1ms);
  EXPECT_EQ(All<GameCommandStartGame>(a.Drain()).size(), 1u);
}

TEST_F(ServerGameTest, IdlePlayerIsRemovedOnThe71stCountedPassAndClosedOneSecondLater) {
  auto& a = Join("alice");
  auto& b = Join("bob");
  game_->Start(5);
  // Bob keeps moving; alice never does. Passes fall at k * 850 ms; alice is counted from
  // the first pass at least 5 s after the start (k = 6), so the 71st counted is k = 76.
  auto keep_bob_moving = [&] {
    std::lock_guard lock(*game_);
    // Moved is refreshed after each pass, so bob never looks idle and only alice can be removed.
    b.player->Moved = clk_->Now();
  };
  for (int k = 1; k <= 75; ++k) {
    Advance(850ms);
    keep_bob_moving();
  }
  EXPECT_THAT(All<GameCommandDisconnect>(a.Drain()), IsEmpty());
  {
    std::lock_guard lock(*game_);
    ASSERT_TRUE(game_->Players.contains(1));
    // Passes 6 to 75 are 70 counted passes, and 70 x 850 ms = 59.5 s. The next one brings the
    // total to 60.35 s and removes her, 64.6 s after the start.
    EXPECT_EQ(a.player->Idle, 70 * 850ms);
  }
  Advance(850ms);
  auto cmds = a.Drain();
  EXPECT_EQ(
      All<GameCommandDisconnect>(cmds),
      (std::vector<GameCommandDisconnect>{{.Player = 1, .Message = "Idling is not allowed"}}));
  {
    std::lock_guard lock(*game_);
    EXPECT_FALSE(game_->Players.contains(1));
  }
  EXPECT_THAT(Messages(b.Drain()), Contains("alice has left the game"));
  // The operator reads why.
  const auto logged = log_.Take();
  const auto idle = std::find(logged.begin(), logged.end(), "alice is removed for idling");
  ASSERT_NE(idle, logged.end());
  // Searching from the idling line onwards checks the order too: the reason must be logged before
  // the departure.
  EXPECT_THAT(std::vector(idle, logged.end()), Contains("alice has left the game"));
  // The connection stays open for a second after the removal, which leaves time for the disconnect
  // message to reach the client.
  Advance(999ms);
  EXPECT_FALSE(a.server_end->Terminated());
  Advance(1ms);
  EXPECT_TRUE(a.server_end->Terminated());
}

TEST_F(ServerGameTest, MovementResetsNothingInAPracticeGameWhichNeverIdles) {
  {
    std::lock_guard lock(*game_);
    // Local is set before anyone joins, so the join and the start both see a practice game.
    game_->Local = true;
  }
  auto& a = Join("alice");
  game_->Start(5);
  // 90 s is well past the 64.6 s at which an idle player is removed from a server match.
  Advance(90s);
  std::lock_guard lock(*game_);
  EXPECT_TRUE(game_->Players.contains(1));
  EXPECT_EQ(a.player->Idle, clock::Duration::zero());
}

TEST_F(ServerGameTest, PracticeGameRestartsThreeSecondsAfterItEndsWithANewSeed) {
  {
    std::lock_guard lock(*game_);
    game_->Local = true;
  }
  auto& a = Join("alice");
  std::int64_t s1 = game_->Start(0);
  Advance(1s);
  KnockOut(a);
  Advance(700ms);  // the pass at 1.7 s ends the match
  auto cmds = a.Drain();
  EXPECT_THAT(Messages(cmds), ElementsAre("Game over"));
  EXPECT_THAT(All<GameCommandGameOver>(cmds), IsEmpty()) << "practice has no winner";
  // The restart is due at 4.7 s, 3 s after the end, instead of the 7 s of a server match. One
  // player is enough for it here.
  Advance(3s - 1ms);
  EXPECT_THAT(All<GameCommandStartGame>(a.Drain()), IsEmpty());
  Advance(1ms);
  auto starts = All<GameCommandStartGame>(a.Drain());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].Seed, s1);
  EXPECT_FALSE(MatrixOver(a));
}

TEST_F(ServerGameTest, GarbageGoesOutWithinHalfASecondAndNeverToAClosedConnection) {
  auto& a = Join("alice");
  auto& b = Join("bob");
  game_->Start(5);
  Advance(500ms);
  a.Drain();
  b.Drain();
  {
    // The delivery at 500 ms has already run, so both amounts wait for the one at 1 s.
    std::lock_guard lock(*game_);
    game_->AddGarbageL(*a.player, 3);
    game_->AddGarbageL(*b.player, 2);
  }
  // Bob's connection closes while his rows wait. He is still in the game at 1 s, so the delivery
  // has to deal with a player it cannot reach.
  b.server_end->Close();
  Advance(500ms);
  EXPECT_EQ(All<GameCommandReceiveGarbage>(a.Drain()),
            (std::vector<GameCommandReceiveGarbage>{{.Lines = 3}}));
  EXPECT_THAT(All<GameCommandReceiveGarbage>(b.Drain()), IsEmpty());
  std::lock_guard lock(*game_);
  EXPECT_EQ(a.player->pendingGarbage, 0);
  EXPECT_EQ(b.player->pendingGarbage, 0) << "garbage for a closed connection is discarded";
}

// Routed rows go out on a grid every 500 ms from the first start, whenever they were routed.
struct GarbageRoute {
  clock::Duration at;  // from the start
  std::size_t to;      // index of the receiving peer
  std::int64_t lines;
};
// The received list must be sorted by instant and then by peer index, because the test reads in
// that order and compares entry by entry.
struct GarbageGridCase {
  std::string name;
  std::vector<GarbageRoute> routed;
  std::vector<GarbageRoute> received;  // at which instant each peer reads how many rows
};

void PrintTo(const GarbageGridCase& c, std::ostream* os) { *os << c.name; }

class GarbageGridTest : public ServerGameTest,
                        public ::testing::WithParamInterface<GarbageGridCase> {};

TEST_P(GarbageGridTest, RowsGoOutAtTheNextGridPointAfterTheyAreRouted) {
  const auto& c = GetParam();
  for (const char* name : {"alice", "bob", "carol"}) Join(name);
  const auto start = clk_->Now();
  game_->Start(5);
  // Looks at every routing instant and at each expected arrival and the nanosecond before,
  // so a row read anywhere but at its instant shows up at another one.
  std::set<clock::Duration> looks = {3s};
  for (const auto& r : c.routed) looks.insert(r.at);
  for (const auto& r : c.received) looks.insert({r.at - 1ns, r.at});
  std::vector<GarbageRoute> read;
  for (auto t : looks) {
    // Turns an instant counted from the start into the step from the current time. Rows are routed
    // only after this step, so those routed exactly at 1 s miss that delivery and go out at 1.5 s.
    Advance(start + t - clk_->Now());
    {
      std::lock_guard lock(*game_);
      for (const auto& r : c.routed) {
        if (r.at == t) game_->AddGarbageL(*peers_[r.to].player, r.lines);
      }
    }
    clk_->RunDue();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      for (const auto& g : All<GameCommandReceiveGarbage>(peers_[i].Drain())) {
        read.push_back({t, i, g.Lines});
      }
    }
  }
  // Fatal on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(read.size(), c.received.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].at, c.received[i].at) << "arrival " << i;
    EXPECT_EQ(read[i].to, c.received[i].to) << "arrival " << i;
    EXPECT_EQ(read[i].lines, c.received[i].lines) << "arrival " << i;
  }
}

// Rows for one receiver add up within an interval: in SeveralSendersInOneInterval, bob is sent 2
// at 600 ms and 4 at 999 ms and reads a single command with 6 at 1 s.
INSTANTIATE_TEST_SUITE_P(
    Instants, GarbageGridTest,
    ::testing::Values(GarbageGridCase{"JustBeforeAPoint", {{1s - 1ns, 1, 3}}, {{1s, 1, 3}}},
                      GarbageGridCase{"OnAPoint", {{1s, 1, 3}}, {{1500ms, 1, 3}}},
                      GarbageGridCase{"JustAfterAPoint", {{1s + 1ns, 1, 3}}, {{1500ms, 1, 3}}},
                      GarbageGridCase{"BeforeTheFirstPoint", {{1ns, 2, 1}}, {{500ms, 2, 1}}},
                      GarbageGridCase{
                          "SeveralSendersInOneInterval",
                          {{600ms, 1, 2}, {700ms, 2, 1}, {999ms, 1, 4}, {1s - 1ns, 0, 1}},
                          {{1s, 0, 1}, {1s, 1, 6}, {1s, 2, 1}}},
                      GarbageGridCase{"InConsecutiveAndLaterIntervals",
                                      {{100ms, 0, 1}, {500ms, 0, 2}, {2200ms, 0, 3}},
                                      {{500ms, 0, 1}, {1s, 0, 2}, {2500ms, 0, 3}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerGameTest, GarbageKeepsTheFirstStartsGridAcrossMatchesAndRestarts) {
  auto& a = Join("alice");
  Join("bob");
  auto& c = Join("carol");
  const auto start = clk_->Now();
  game_->Start(5);
  // Takes instants counted from the first start, so the steps below can be read against one
  // timeline.
  auto at = [&](clock::Duration t) { Advance(start + t - clk_->Now()); };
  auto route = [&](Peer& p, std::int64_t lines) {
    std::lock_guard lock(*game_);
    game_->AddGarbageL(*p.player, lines);
  };
  // Carol reads nothing up to t and then the rows.
  auto arrive = [&](clock::Duration t, std::int32_t lines) {
    // Stopping one nanosecond early pins the delivery to t itself.
    at(t - 1ns);
    EXPECT_THAT(All<GameCommandReceiveGarbage>(c.Drain()), IsEmpty()) << "before " << t;
    at(t);
    EXPECT_EQ(All<GameCommandReceiveGarbage>(c.Drain()),
              (std::vector<GameCommandReceiveGarbage>{{.Lines = lines}}))
        << "at " << t;
  };
  at(1s);
  KnockOut(a);
  KnockOut(peers_[1]);
  at(1600ms);
  c.Drain();
  route(c, 2);
  at(1700ms);  // the distribution ends the match
  EXPECT_EQ(All<GameCommandGameOver>(c.Drain()).size(), 1u);
  arrive(2s, 2);  // routed before the end, they still go out
  // The next match (7 s after the end, at 8.7 s) keeps the grid of the first start.
  at(8700ms);
  ASSERT_EQ(All<GameCommandStartGame>(c.Drain()).size(), 1u);
  at(8800ms);
  route(c, 1);
  // A grid counted from the second start at 8.7 s would deliver at 9.2 s; the first start's grid
  // gives 9 s.
  arrive(9s, 1);
  // That match ends at 9.35 s and the next starts at 16.35 s: rows still waiting then are
  // dropped with the match, rows routed after it go out at the point already due.
  at(9100ms);
  KnockOut(a);
  KnockOut(peers_[1]);
  at(16300ms);
  // Routed after the delivery at 16 s and before the one at 16.5 s, so these five rows are still
  // waiting when the match starts at 16.35 s.
  route(c, 5);
  at(16350ms);
  ASSERT_EQ(All<GameCommandStartGame>(c.Drain()).size(), 1u);
  at(16400ms);
  route(c, 1);
  // Reading 1 and not 6 shows that the five earlier rows were dropped, while the delivery time did
  // not move.
  arrive(16500ms, 1);
  at(20s);
  EXPECT_THAT(All<GameCommandReceiveGarbage>(c.Drain()), IsEmpty());
}

TEST_F(ServerGameTest, GarbageRoutedBeforeTheFirstStartGoesOutAtItsFirstPoint) {
  auto& a = Join("alice");
  Join("bob");
  Advance(300ms);
  {
    std::lock_guard lock(*game_);
    game_->AddGarbageL(*a.player, 4);
  }
  Advance(2s);
  a.Drain();
  const auto start = clk_->Now();
  game_->Start(5);
  // Rows routed at 0.3 s are still held when the match starts at 2.3 s. The grid begins at that
  // start, so they go out at 2.8 s, and the wait before it does not count.
  Advance(500ms - 1ns);
  EXPECT_THAT(All<GameCommandReceiveGarbage>(a.Drain()), IsEmpty());
  Advance(1ns);
  EXPECT_EQ(clk_->Now() - start, 500ms);
  EXPECT_EQ(All<GameCommandReceiveGarbage>(a.Drain()),
            (std::vector<GameCommandReceiveGarbage>{{.Lines = 4}}));
}

TEST_F(ServerGameTest, ClosedConnectionsAreDroppedEveryFifteenSeconds) {
  auto& a = Join("alice");
  Join("bob");
  Join("carol");
  Advance(1s);
  peers_[1].server_end->Close();
  // Virtual time has not moved between SetUp and the joins, so 1 s + 14 s is the 15 s mark. Bob
  // stays listed until then, although his connection closed at 1 s.
  Advance(14s - 1ms);
  {
    std::lock_guard lock(*game_);
    EXPECT_TRUE(game_->Players.contains(2));
  }
  Advance(1ms);
  {
    std::lock_guard lock(*game_);
    EXPECT_FALSE(game_->Players.contains(2));
  }
  EXPECT_THAT(Messages(a.Drain()), Contains("bob has left the game"));
}

TEST_F(ServerGameTest, EveryoneReceivesEveryPlayfieldEvenWhenOneLineCannotHoldThem) {
  // Close to 1 KB per playfield: 120 players pass the 65,535-byte line limit.
  constexpr int kPlayers = 120;
  // Two players watch the wire; the others' connections only carry their identifiers.
  Join("first");
  // Adds identifiers 2 to 119. With "first" as 1 and "last" as 120, the game holds 120 players,
  // and the two watchers sit at both ends of the range.
  for (int i = 2; i < kPlayers; ++i) game_->AddPlayer(NewPlayer("p", nullptr, clk_->Now()));
  Join("last");
  game_->Start(5);
  {
    std::lock_guard lock(*game_);
    for (auto& [id, p] : game_->Players) {
      std::lock_guard ml(*p->Matrix);
      for (int x = 0; x < p->Matrix->W; ++x) {
        // Gives every playfield known content, so the check on M[0] below proves that the cells
        // arrived and not just the identifiers.
        for (int y = 0; y < p->Matrix->H; ++y)
          p->Matrix->SetBlock(x, y, mino::BlockSolidRed, false);
      }
    }
  }
  clk_->RunDue();
  for (auto& p : peers_) p.Drain();
  Advance(850ms);
  for (Peer* p : {&peers_.front(), &peers_.back()}) {
    auto updates = All<GameCommandUpdateMatrix>(p->Drain());
    // The playfields must be split over several commands. Together these have to name each player
    // exactly once, which the insert into seen and the final count check.
    EXPECT_GT(updates.size(), 1u);
    std::set<std::int32_t> seen;
    for (const auto& u : updates) {
      for (const auto& [id, m] : u.Matrixes) {
        EXPECT_TRUE(seen.insert(id).second) << "playfield " << id << " sent twice";
        EXPECT_EQ(m->M[0], mino::BlockSolidRed);
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPlayers));
    // A line over the limit must not have cost the watcher its connection.
    EXPECT_FALSE(p->server_end->Terminated());
  }
}

TEST_F(ServerGameTest, PlayfieldsCarryNamesAndGarbageTotalsBetweenMatchesToo) {
  auto& a = Join("alice");
  Join("bob");
  game_->Start(5);
  {
    std::lock_guard lock(*game_);
    // The totals are set on the players but read back from the matrixes on the wire, so the
    // broadcast has to carry them over.
    game_->Players.at(2)->totalGarbageSent = 4;
    game_->Players.at(1)->totalGarbageReceived = 4;
  }
  Advance(850ms);
  auto updates = All<GameCommandUpdateMatrix>(a.Drain());
  ASSERT_EQ(updates.size(), 1u);
  const auto& m = updates[0].Matrixes;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(1)->PlayerName, "alice");
  EXPECT_EQ(m.at(1)->GarbageReceived, 4);
  EXPECT_EQ(m.at(2)->GarbageSent, 4);
}

}  // namespace
}  // namespace quadrel::game
