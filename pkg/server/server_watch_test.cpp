#include <algorithm>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/server/server.h"
#include "pkg/server/server_testing.h"

// Spectators, in virtual time: they take no seat, get no garbage, count for nothing a match
// decides, see everything, stay across matches, and are bounded.

namespace quadrel::game {
namespace {

using testing::Client;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Scenario;

using namespace std::chrono_literals;

// A report of one's own playfield with its piece in column x (away from the spawn: moving).
GameCommandUpdateMatrix WatchTestReport(std::int32_t x) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           {}, {}, mino::MatrixPlayfield, nullptr);
  m->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, x, 5);
  GameCommandUpdateMatrix c;
  c.Matrixes[0] = std::move(m);
  return c;
}

bool Closed(const Client& c) { return c.server_side->Terminated(); }

TEST(ServerWatchTest, SpectatorTakesNoSeatAndIsToldItWatches) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  a->Clear();
  Client& w = s.Watch("eve", 1);

  const auto answers = w.All<GameCommandJoinGame>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].Watch);
  EXPECT_EQ(answers[0].PlayerID, 3);  // from the players' counter: never one of theirs
  EXPECT_EQ(answers[0].Listing,
            (ListedGame{.ID = 1, .Name = "No speed limit", .Players = 2, .Spectators = 1}));
  EXPECT_THAT(w.All<GameCommandUpdateGame>(),
              ElementsAre(GameCommandUpdateGame{.Players = {{1, "alice"}, {2, "bob"}}}));
  const auto starts = w.All<GameCommandStartGame>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].Started);

  auto g = s.GameByID(1);
  {
    std::lock_guard lock(*g);
    EXPECT_EQ(g->Players.size(), 2u);
    EXPECT_EQ(g->Spectators.size(), 1u);
  }
  // The players hear nothing of it.
  EXPECT_THAT(a->got, IsEmpty());
  EXPECT_EQ(s.server().Spectators(), 1);
  EXPECT_EQ(s.server().StatsTotals().Players, 2);
  auto listed = s.server().ListGames();
  auto it = std::find_if(listed.begin(), listed.end(), [](auto& l) { return l.ID == 1; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->Players, 2);
  EXPECT_EQ(it->Spectators, 1);
}

TEST(ServerWatchTest, SpectatorSeesPlayfieldsChatNoticesAndTheWinnerButNoGarbage) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  Client& w = s.Watch("eve", 1);
  w.Clear();
  s.Send(*a, WatchTestReport(1));
  s.Send(*b, WatchTestReport(2));
  s.Advance(kDistributeInterval);
  const auto updates = w.All<GameCommandUpdateMatrix>();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().Matrixes.size(), 2u);
  ASSERT_TRUE(updates.back().Matrixes.contains(1));
  ASSERT_TRUE(updates.back().Matrixes.contains(2));
  EXPECT_EQ(updates.back().Matrixes.at(1)->P->Position.X, 1);
  EXPECT_EQ(updates.back().Matrixes.at(2)->P->Position.X, 2);

  s.Send(*a, GameCommandMessage{.Message = "good luck"});
  EXPECT_THAT(w.All<GameCommandMessage>(),
              Contains(GameCommandMessage{.Player = 1, .Message = "good luck"}));

  // Twice, so that bob has received more than a spectator (who has received nothing) would
  // have, were it a candidate.
  s.Send(*a, GameCommandSendGarbage{.Lines = 2});
  s.Send(*a, GameCommandSendGarbage{.Lines = 1});
  s.Advance(kGarbageInterval);
  std::int32_t to_bob = 0;
  for (const auto& g : b->All<GameCommandReceiveGarbage>()) to_bob += g.Lines;
  EXPECT_EQ(to_bob, 3);
  EXPECT_THAT(w.All<GameCommandReceiveGarbage>(), IsEmpty());

  s.Send(*b, GameCommandGameOver{});
  s.Advance(kDistributeInterval);
  EXPECT_THAT(w.Notices(), Contains("bob was knocked out"));
  EXPECT_THAT(w.All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Player = 2}));
  // Still one player in play besides it: the spectator never counts as one.
  EXPECT_THAT(w.All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "alice"}));
  EXPECT_THAT(a->All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "alice"}));
  EXPECT_THAT(w.Notices(), Contains("Winner: alice - Garbage sent/received: bob 0/3, alice 3/0"));
}

// Both players out in the same pass: a tie. A spectator counted in play would have been
// the last one standing, and the winner.
TEST(ServerWatchTest, SpectatorIsNeverInPlayNorTheWinner) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  Client& w = s.Watch("eve", 1);
  s.Send(*a, GameCommandGameOver{});
  s.Send(*b, GameCommandGameOver{});
  s.Advance(kDistributeInterval);
  EXPECT_THAT(w.All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "Tie!"}));
  // What a spectator sends has no part in the match.
  Scenario t;
  auto [c, d] = t.StartedPair();
  Client& v = t.Watch("eve", 1);
  t.Send(v, GameCommandGameOver{});
  t.Send(v, GameCommandSendGarbage{.Lines = 4});
  t.Send(v, WatchTestReport(1));
  t.Send(v, GameCommandNickname{.Nickname = "mallory"});
  t.Advance(kGarbageInterval + kDistributeInterval);
  EXPECT_THAT(c->Notices(), Not(Contains("eve was knocked out")));
  EXPECT_THAT(c->All<GameCommandReceiveGarbage>(), IsEmpty());
  EXPECT_THAT(d->All<GameCommandReceiveGarbage>(), IsEmpty());
  EXPECT_THAT(c->All<GameCommandNickname>(), IsEmpty());
  for (const auto& u : c->All<GameCommandUpdateMatrix>()) {
    EXPECT_THAT(u.Matrixes, Not(Contains(::testing::Key(3))));
  }
  EXPECT_THAT(c->All<GameCommandGameOver>(), IsEmpty());
}

TEST(ServerWatchTest, SpectatorIsNotIdledOutAndStaysAcrossMatches) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  Client& w = s.Watch("eve", 1);
  // 80 s in which both players move and the spectator sends nothing.
  for (int second = 0; second < 80; ++second) {
    s.Send(*a, WatchTestReport(second % 2));
    s.Send(*b, WatchTestReport(1 + second % 2));
    s.Advance(1s);
  }
  EXPECT_THAT(w.All<GameCommandDisconnect>(), IsEmpty());
  EXPECT_FALSE(Closed(w));
  s.Send(*a, GameCommandGameOver{});
  s.Advance(kDistributeInterval);
  ASSERT_THAT(w.All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "bob"}));
  w.Clear();
  s.Advance(kRestartInterval);
  // The reset and the next match's start.
  EXPECT_THAT(w.All<GameCommandJoinGame>(), ElementsAre(GameCommandJoinGame{}));
  ASSERT_EQ(w.All<GameCommandStartGame>().size(), 1u);
  EXPECT_FALSE(w.All<GameCommandStartGame>()[0].Started);
  auto g = s.GameByID(1);
  std::lock_guard lock(*g);
  EXPECT_TRUE(g->Spectators.contains(3));
  EXPECT_EQ(g->Players.size(), 2u);
}

// Spectators do not fill a game, nor start its match.
TEST(ServerWatchTest, SpectatorsAreNotCountedForRoomOrTheStart) {
  ServerSettings settings;
  settings.max_players_per_game = 2;
  Scenario s(kLogStandard, settings);
  Client& a = s.Join("alice", 1);
  Client& w1 = s.Watch("eve", 1);
  Client& w2 = s.Watch("eve2", 1);
  s.Advance(kAutoStartDelay * 2);
  EXPECT_THAT(a.All<GameCommandStartGame>(), IsEmpty());
  EXPECT_THAT(w1.All<GameCommandStartGame>(), IsEmpty());
  EXPECT_THAT(a.Notices(), Not(Contains(std::string(kStartingMessage))));
  // "Any open game" still finds room in game 1.
  Client& b = s.Join("bob", 0);
  EXPECT_EQ(s.GameOf(b)->ID, 1);
  s.Advance(kAutoStartDelay);
  EXPECT_EQ(a.All<GameCommandStartGame>().size(), 1u);
  EXPECT_EQ(w2.All<GameCommandStartGame>().size(), 1u);
  // The roster and the notice reach the spectators too.
  EXPECT_THAT(w1.All<GameCommandUpdateGame>(),
              Contains(GameCommandUpdateGame{.Players = {{1, "alice"}, {4, "bob"}}}));
  EXPECT_THAT(w1.Notices(), Contains("bob has joined the game"));
}

TEST(ServerWatchTest, WhichGameIsWatched) {
  struct Case {
    const char* what;
    std::int32_t game;
    std::optional<std::int32_t> watched;  // none: refused
  };
  const Case cases[] = {
      {"a game by its identifier", 2, 2},
      {"0: the one with the most players", 0, 3},
      {"a game that does not exist", 99, std::nullopt},
      {"a practice game of one's own", -1, std::nullopt},
      {"a waiting practice game", -2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    s.Join("alice", 3);
    s.Join("bob", 3);
    s.Join("carol", 2);
    Client& w = s.Watch("eve", c.game);
    const auto answers = w.All<GameCommandJoinGame>();
    if (!c.watched) {
      EXPECT_THAT(answers, IsEmpty());
      EXPECT_THAT(w.Notices(), ElementsAre(std::string(kWatchFailedMessage)));
      EXPECT_EQ(s.server().Spectators(), 0);
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Listing.ID, *c.watched);
    auto g = s.GameByID(*c.watched);
    std::lock_guard lock(*g);
    EXPECT_EQ(g->Spectators.size(), 1u);
  }
}

TEST(ServerWatchTest, SpectatorsAreBoundedPerGameAndInAll) {
  ServerSettings settings;
  settings.max_spectators_per_game = 2;
  settings.max_spectators = 3;
  Scenario s(kLogStandard, settings);
  s.Join("alice", 1);
  s.Join("bob", 2);
  struct Step {
    std::int32_t game;
    bool watches;
  };
  // Two in game 1, the third refused there; one in game 2, then the total is reached.
  const Step steps[] = {{1, true}, {1, true}, {1, false}, {2, true}, {2, false}};
  std::vector<Client*> watching;
  for (const auto& step : steps) {
    Client& w = s.Watch("eve", step.game);
    const bool answered = !w.All<GameCommandJoinGame>().empty();
    EXPECT_EQ(answered, step.watches) << step.game;
    if (answered) {
      watching.push_back(&w);
    } else {
      EXPECT_THAT(w.Notices(), ElementsAre(std::string(kWatchFullMessage)));
    }
  }
  EXPECT_EQ(s.server().Spectators(), 3);
  // A spectator that leaves gives its place back.
  s.Send(*watching[0], GameCommandDisconnect{});
  EXPECT_TRUE(Closed(*watching[0]));
  EXPECT_EQ(s.server().Spectators(), 2);
  Client& again = s.Watch("eve", 2);
  EXPECT_EQ(again.All<GameCommandJoinGame>().size(), 1u);
  EXPECT_EQ(s.server().Spectators(), 3);
  // One whose connection has closed is dropped at the next pass over the closed ones.
  again.conn->Close();
  s.Advance(kDropInterval);
  EXPECT_EQ(s.server().Spectators(), 2);
  // None at all.
  ServerSettings none;
  none.max_spectators_per_game = 0;
  Scenario t(kLogStandard, none);
  Client& w = t.Watch("eve", 1);
  EXPECT_THAT(w.Notices(), ElementsAre(std::string(kWatchFullMessage)));
  EXPECT_EQ(t.server().Spectators(), 0);
}

TEST(ServerWatchTest, SpectatorChatIsRelayedWithItsNameUnlessTheServerForbidsIt) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    ServerSettings settings;
    settings.spectator_chat = allowed;
    Scenario s(kLogStandard, settings);
    auto [a, b] = s.StartedPair();
    Client& w = s.Watch("eve", 1);
    Client& w2 = s.Watch("frank", 1);
    s.Send(w, GameCommandMessage{.Message = " nice move "});
    const GameCommandMessage relayed{.Player = 3, .Message = "nice move", .Name = "eve"};
    for (Client* c : {a, b, &w, &w2}) {
      EXPECT_EQ(std::count(c->got.begin(), c->got.end(), GameCommandAny(relayed)), allowed ? 1 : 0);
    }
    auto logs = s.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "<eve (watching)>  nice move "),
              allowed ? 1 : 0);
  }
}

TEST(ServerWatchTest, SpectatorsOfAnEndedGameAreToldAndClosed) {
  Scenario s;
  Client& a = s.Join("alice", 0, ListedGame{.Name = "mine"});
  const std::int32_t id = s.GameOf(a)->ID;
  Client& w = s.Watch("eve", id);
  ASSERT_EQ(w.All<GameCommandJoinGame>().size(), 1u);
  w.Clear();
  s.Send(a, GameCommandDisconnect{});
  EXPECT_THAT(w.All<GameCommandUpdateGame>(), ElementsAre(GameCommandUpdateGame{}));
  EXPECT_THAT(w.Notices(), ElementsAre("alice has left the game", std::string(kGameEndedMessage)));
  EXPECT_EQ(s.server().Spectators(), 0);
  s.Advance(kIdleCloseDelay);
  EXPECT_TRUE(Closed(w));
  // An eternal game is reset instead, and its spectator stays.
  Scenario t;
  Client& b = t.Join("bob", 1);
  Client& v = t.Watch("eve", 1);
  t.Send(b, GameCommandDisconnect{});
  t.Advance(kIdleCloseDelay);
  EXPECT_FALSE(Closed(v));
  EXPECT_EQ(t.server().Spectators(), 1);
}

}  // namespace
}  // namespace quadrel::game
