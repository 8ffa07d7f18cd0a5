#include "pkg/server/server.h"

#include <algorithm>
#include <latch>
#include <limits>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/server/server_testing.h"

// Joining in virtual time: game lists, placing players (FindGame), the automatic start,
// identifiers of new games, the join timer, and joins racing from many threads.

namespace quadrel::game {
namespace {

using testing::Client;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Scenario;

using namespace std::chrono_literals;

std::vector<std::string> Names(const std::vector<ListedGame>& list) {
  std::vector<std::string> out;
  for (const auto& g : list) out.push_back(g.Name);
  return out;
}

TEST(ServerTest, NewServerListsThreeEternalGames) {
  Scenario s;
  Client& c = s.Connect();
  s.Send(c, GameCommandListGames{});
  auto answers = c.All<GameCommandListGames>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0].Games,
              ElementsAre(ListedGame{.ID = 1, .Name = "No speed limit"},
                          ListedGame{.ID = 2, .Name = "Speed limit 100", .SpeedLimit = 100},
                          ListedGame{.ID = 3, .Name = "Speed limit 40", .SpeedLimit = 40}));
  for (int id = 1; id <= 3; ++id) {
    auto g = s.GameByID(id);
    std::lock_guard lock(*g);
    EXPECT_TRUE(g->Eternal);
    EXPECT_EQ(g->MaxPlayers, 0);
  }
}

TEST(ServerTest, ListOrdersByPlayersThenNameAndSkipsTerminatedGames) {
  Scenario s;
  s.Join("a", 3);
  s.Join("b", 0, {.Name = "Aardvark"});  // game 4
  s.Join("c", 4);
  Client& gone = s.Join("d", 0, {.Name = "Zebra"});  // game 5, terminated when d leaves
  s.Send(gone, GameCommandDisconnect{});
  auto list = s.server().ListGames();
  EXPECT_THAT(Names(list),
              ElementsAre("Aardvark", "Speed limit 40", "No speed limit", "Speed limit 100"));
  EXPECT_EQ(list[0].Players, 2);
  EXPECT_EQ(list[1].Players, 1);
}

TEST(ServerTest, LongGameListIsCutToOneLineKeepingTheFullestGames) {
  Scenario s;
  s.Join("a", 2);
  s.Join("b", 2);
  s.Join("c", 3);
  {
    s.server().Lock();
    for (int i = 0; i < 1700; ++i) {
      auto g = s.server().NewGameL();
      ASSERT_TRUE(g.has_value());
      std::lock_guard lock(**g);
      (*g)->Name = fmt::format("Game number {:>12}", i);
    }
    s.server().Unlock();
  }
  Client& lister = s.Connect();
  s.Send(lister, GameCommandListGames{});
  auto answers = lister.All<GameCommandListGames>();
  ASSERT_EQ(answers.size(), 1u);
  const auto& games = answers[0].Games;
  ASSERT_GE(games.size(), 3u);
  EXPECT_LT(games.size(), 1703u);
  EXPECT_LE(EncodeCommand(GameCommandAny(answers[0])).line->size(), kMaxLineBytes + 1);
  EXPECT_EQ(games[0].Name, "Speed limit 100");
  EXPECT_EQ(games[1].Name, "Speed limit 40");
  // The rest in name order, as far as they fit.
  EXPECT_EQ(games[2].Name, fmt::format("Game number {:>12}", 0));
}

TEST(ServerTest, FirstPlayerWaitsSecondStartsTheMatchTwoSecondsLater) {
  Scenario s;
  Client& a = s.Join("alice");
  EXPECT_EQ(a.ID(), 1);
  EXPECT_THAT(a.Notices(), ElementsAre(std::string(kWaitingMessage)));
  EXPECT_THAT(s.Logs(), Contains("Game 1: Player alice joined No speed limit"));

  Client& b = s.Join("bob");
  EXPECT_EQ(b.ID(), 2);
  EXPECT_THAT(a.Notices(), Contains(std::string(kStartingMessage)));
  EXPECT_THAT(b.Notices(), Contains(std::string(kStartingMessage)));
  EXPECT_THAT(b.Notices(), Not(Contains(std::string(kWaitingMessage))));

  // A third join while the start is pending schedules nothing more.
  Client& c = s.Join("carol");
  s.Advance(kAutoStartDelay - 1ms);
  EXPECT_THAT(a.All<GameCommandStartGame>(), IsEmpty());
  s.Advance(1ms);
  auto starts = a.All<GameCommandStartGame>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].Seed, 0);
  EXPECT_FALSE(starts[0].Started);
  EXPECT_EQ(b.All<GameCommandStartGame>(), starts);
  EXPECT_EQ(c.All<GameCommandStartGame>(), starts);
  s.Advance(10s);
  EXPECT_EQ(a.All<GameCommandStartGame>().size(), 1u);
}

// However a permanent game emptied (its match running, ended, or about to start), the next
// player is greeted as in a fresh game: no match to watch but a wait for a second player,
// who then starts a new match with a new seed.
TEST(ServerTest, PermanentGameThatEmptiesGreetsTheNextPlayerAsAFreshGame) {
  enum class When { kRunning, kEnded, kStarting };
  for (When when : {When::kRunning, When::kEnded, When::kStarting}) {
    SCOPED_TRACE(static_cast<int>(when));
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    std::int64_t old_seed = 0;
    if (when != When::kStarting) {
      s.Advance(kAutoStartDelay);
      old_seed = a.All<GameCommandStartGame>().at(0).Seed;
    }
    if (when == When::kEnded) {
      s.Send(b, GameCommandGameOver{});
      s.Advance(kDistributeInterval);
      ASSERT_FALSE(a.All<GameCommandGameOver>().empty());
    }
    s.Send(a, GameCommandDisconnect{});
    s.Send(b, GameCommandDisconnect{});
    EXPECT_THAT(s.Logs(), Contains("Game 1: bob has left the game"));
    EXPECT_THAT(s.Logs(), Contains("Game 1: Nobody is left: the game is reset"));
    s.Advance(kAutoStartDelay / 2);  // a start that was pending would fire meanwhile

    Client& c = s.Join("carol", 1);
    s.Advance(kRestartInterval * 2);  // nor would a restart start it
    EXPECT_EQ(c.ID(), 3);
    EXPECT_THAT(c.All<GameCommandStartGame>(), IsEmpty());
    EXPECT_THAT(c.Notices(), ElementsAre(std::string(kWaitingMessage)));

    Client& d = s.Join("dave", 1);
    for (Client* p : {&c, &d}) EXPECT_THAT(p->Notices(), Contains(std::string(kStartingMessage)));
    s.Advance(kAutoStartDelay);
    const auto starts = c.All<GameCommandStartGame>();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(starts[0].Started);
    EXPECT_NE(starts[0].Seed, old_seed);
    EXPECT_EQ(d.All<GameCommandStartGame>(), starts);
  }
}

std::vector<Command> Codes(const Client& c) {
  std::vector<Command> out;
  for (const auto& cmd : c.got) out.push_back(CommandOf(cmd));
  return out;
}

// A join into a running match and a leave: the joiner gets its answer, the roster and the
// start it watches before the notice and before any playfield; everyone gets the roster
// before the notice.
TEST(ServerTest, JoinAndLeaveSendTheRosterBeforeTheNotice) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  const auto seed = a->All<GameCommandStartGame>().at(0).Seed;
  a->Clear();
  b->Clear();
  Client& c = s.Join("carol");
  s.Advance(kDistributeInterval);
  const auto joined = Codes(c);
  ASSERT_GT(joined.size(), 4u);
  EXPECT_THAT(
      std::vector(joined.begin(), joined.begin() + 4),
      ElementsAre(Command::JoinGame, Command::UpdateGame, Command::StartGame, Command::Message));
  EXPECT_THAT(std::vector(joined.begin() + 4, joined.end()), Each(Command::UpdateMatrix));
  const GameCommandUpdateGame roster{.Players = {{1, "alice"}, {2, "bob"}, {3, "carol"}}};
  EXPECT_EQ(std::get<GameCommandUpdateGame>(c.got[1]), roster);
  EXPECT_EQ(std::get<GameCommandStartGame>(c.got[2]),
            (GameCommandStartGame{.Seed = seed, .Started = true}));
  const GameCommandMessage notice{.Player = -1, .Message = "carol has joined the game"};
  EXPECT_EQ(std::get<GameCommandMessage>(c.got[3]), notice);
  for (Client* other : {a, b}) {
    ASSERT_GT(other->got.size(), 2u);
    EXPECT_EQ(std::get<GameCommandUpdateGame>(other->got[0]), roster);
    EXPECT_EQ(std::get<GameCommandMessage>(other->got[1]), notice);
    other->Clear();
  }
  s.Send(c, GameCommandDisconnect{});
  for (Client* other : {a, b}) {
    EXPECT_THAT(
        other->got,
        ElementsAre(GameCommandAny(GameCommandUpdateGame{.Players = {{1, "alice"}, {2, "bob"}}}),
                    GameCommandAny(
                        GameCommandMessage{.Player = -1, .Message = "carol has left the game"})));
  }
}

TEST(ServerTest, FindGameCases) {
  struct Case {
    std::string what;
    std::function<void(Scenario&)> before;
    std::int32_t game_id;
    ListedGame listing;
    std::int32_t want_game;  // 0: not placed
    std::string want_notice;
  };
  const std::vector<Case> cases = {
      {"any open game", {}, 0, {}, 1, std::string(kWaitingMessage)},
      {"a default game by id", {}, 3, {}, 3, std::string(kWaitingMessage)},
      {"an unknown game", {}, 99, {}, 0, std::string(kPlayerLimitMessage)},
      {"a full game",
       [](Scenario& s) {
         s.Join("p1", 0, {.Name = "Pair", .MaxPlayers = 2});
         s.Join("p2", 4);
       },
       4,
       {},
       0,
       std::string(kPlayerLimitMessage)},
      {"a terminated game",
       [](Scenario& s) { s.Send(s.Join("p1", 0, {.Name = "Brief"}), GameCommandDisconnect{}); },
       4,
       {},
       0,
       std::string(kPlayerLimitMessage)},
      {"a practice game that waits", {}, -2, {}, 4, std::string(kWaitingMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    if (c.before) c.before(s);
    Client& joiner = s.Join("joiner", c.game_id, c.listing);
    EXPECT_THAT(joiner.Notices(), ElementsAre(c.want_notice));
    if (c.want_game == 0) {
      EXPECT_THAT(joiner.All<GameCommandJoinGame>(), IsEmpty());
      EXPECT_EQ(s.GameOf(joiner), nullptr);
    } else {
      auto g = s.GameOf(joiner);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->ID, c.want_game);
    }
  }
}

// The answer to a join names the game joined, so that a player who asked for any game, or
// made one, learns its identifier and limits.
TEST(ServerTest, JoinAnswerCarriesTheListingOfTheGameJoined) {
  struct Case {
    std::string what;
    std::function<void(Scenario&)> before;
    std::int32_t game_id;
    ListedGame listing;
    GameCommandJoinGame want;
  };
  const std::vector<Case> cases = {
      {"any open game, as its second player",
       [](Scenario& s) { s.Join("first"); },
       0,
       {},
       {.PlayerID = 2, .Listing = {.ID = 1, .Name = "No speed limit", .Players = 2}}},
      {"a default game by id",
       {},
       3,
       {},
       {.PlayerID = 1,
        .Listing = {.ID = 3, .Name = "Speed limit 40", .Players = 1, .SpeedLimit = 40}}},
      {"a new game, its name cleaned and its limits clamped",
       {},
       0,
       {.Name = "  Friday  ", .MaxPlayers = 5, .SpeedLimit = 5000},
       {.PlayerID = 1,
        .Listing = {.ID = 4, .Name = "Friday", .Players = 1, .MaxPlayers = 5, .SpeedLimit = 999}}},
      {"practice",
       [](Scenario& s) { s.Join("elsewhere", 0, {.Name = "Other"}); },
       -1,
       {},
       {.PlayerID = 1, .Listing = {.ID = 5, .Name = "quadrel", .Players = 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    if (c.before) c.before(s);
    Client& joiner = s.Join("joiner", c.game_id, c.listing);
    EXPECT_THAT(joiner.All<GameCommandJoinGame>(), ElementsAre(c.want));
  }
}

// A game without a limit of its own takes players up to the server's ceiling; then "any
// open game" goes on to the next game, and that game by number is full.
TEST(ServerTest, CeilingOfPlayersAppliesWhereAGameSetsNoLimit) {
  ServerSettings settings;
  settings.max_players_per_game = 3;
  Scenario s(kLogStandard, settings);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.GameOf(s.Join("p" + std::to_string(i)))->ID, 1);
  EXPECT_EQ(s.GameOf(s.Join("fourth"))->ID, 2);
  Client& by_id = s.Join("by id", 1);
  EXPECT_EQ(s.GameOf(by_id), nullptr);
  EXPECT_THAT(by_id.Notices(), ElementsAre(std::string(kPlayerLimitMessage)));
  // A limit of the game's own holds even above the ceiling.
  Client& host = s.Join("host", 0, {.Name = "Crowd", .MaxPlayers = 5});
  const std::int32_t crowd = s.GameOf(host)->ID;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(s.GameOf(s.Join("c" + std::to_string(i), crowd))->ID, crowd);
  EXPECT_EQ(s.GameOf(s.Join("sixth", crowd)), nullptr);
}

// A practice game is never "any open game", even when it is the first with room.
TEST(ServerTest, AnyOpenGameSkipsPracticeGames) {
  ServerSettings settings;
  settings.max_players_per_game = 2;
  Scenario s(kLogStandard, settings);
  for (std::int32_t id = 1; id <= 3; ++id) {
    s.Join("a" + std::to_string(id), id);
    s.Join("b" + std::to_string(id), id);
  }
  Client& solo = s.Join("solo", -2);  // waits alone in game 4
  ASSERT_EQ(s.GameOf(solo)->ID, 4);
  s.Join("host", 0, {.Name = "Open"});  // game 5, one seat left
  Client& any = s.Join("any", 0);
  auto g = s.GameOf(any);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ID, 5);
  auto practice = s.GameByID(4);
  std::lock_guard lock(*practice);
  EXPECT_EQ(practice->Players.size(), 1u);
}

TEST(ServerTest, CustomGameNameIsCleanedAndLimitsClamped) {
  struct Case {
    std::int32_t max_players, speed_limit, want_max, want_speed;
  };
  for (auto c : {Case{5000, -3, 999, 0}, Case{-1, 1000, 0, 999}, Case{8, 60, 8, 60},
                 Case{std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), 0, 999}}) {
    Scenario s;
    Client& a = s.Join(
        "alice", 2,
        {.Name = "  My\x01 game  (2)  ", .MaxPlayers = c.max_players, .SpeedLimit = c.speed_limit});
    auto g = s.GameOf(a);
    ASSERT_NE(g, nullptr);
    std::lock_guard lock(*g);
    EXPECT_EQ(g->ID, 4);
    EXPECT_EQ(g->Name, "My game  (2)");
    EXPECT_EQ(g->MaxPlayers, c.want_max);
    EXPECT_EQ(g->SpeedLimit, c.want_speed);
    EXPECT_FALSE(g->Eternal);
    EXPECT_THAT(s.Logs(), Contains("Game 4: Player alice created new game My game  (2)"));
  }
}

TEST(ServerTest, PracticeGameStartsAtOnceAndIsSweptAfterItsPlayerLeaves) {
  Scenario s;
  Client& a = s.Join("solo", -1);
  ASSERT_EQ(a.All<GameCommandStartGame>().size(), 1u);
  EXPECT_THAT(a.Notices(), IsEmpty());
  auto g = s.GameOf(a);
  ASSERT_NE(g, nullptr);
  {
    std::lock_guard lock(*g);
    EXPECT_EQ(g->ID, 4);
    EXPECT_TRUE(g->Local);
  }
  s.Send(a, GameCommandDisconnect{});
  EXPECT_NE(s.GameByID(4), nullptr) << "kept until the sweeper runs";
  s.Advance(kSweepInterval);
  EXPECT_EQ(s.GameByID(4), nullptr);
  EXPECT_NE(s.GameByID(1), nullptr) << "eternal games are never swept";

  // The identifier is free again.
  Client& next = s.Join("again", 0, {.Name = "Next"});
  EXPECT_EQ(s.GameOf(next)->ID, 4);
}

// New games take the lowest free identifier, also after several games below and at the
// top of the table were swept.
TEST(ServerTest, NewGamesTakeTheLowestFreeIdentifier) {
  Scenario s;
  std::map<std::int32_t, Client*> hosts;
  for (int i = 0; i < 5; ++i) {
    Client& c = s.Join("h" + std::to_string(i), 0, {.Name = "G" + std::to_string(i)});
    hosts[s.GameOf(c)->ID] = &c;
  }
  ASSERT_EQ(hosts.rbegin()->first, 8);
  for (std::int32_t id : {5, 7, 8}) s.Send(*hosts[id], GameCommandDisconnect{});
  s.Advance(kSweepInterval);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(s.GameOf(s.Join("n" + std::to_string(i), -2))->ID);
  }
  EXPECT_THAT(ids, ElementsAre(5, 7, 8, 9));
}

TEST(ServerTest, JoinTimerClosesConnectionsThatDoNotJoin) {
  Scenario s;
  Client& lister = s.Connect();
  s.Send(lister, GameCommandListGames{});
  s.Advance(5s);
  s.Send(lister, GameCommandListGames{});
  Client& refused = s.Join("late", 42);
  Client& joined = s.Join("ok");
  s.Advance(kJoinTimeout - 5s - 1ms);
  EXPECT_FALSE(lister.conn->InEnded());
  s.Advance(1ms);
  EXPECT_TRUE(lister.conn->InEnded()) << "10 s after it was accepted";
  EXPECT_EQ(lister.All<GameCommandListGames>().size(), 2u);
  s.Advance(5s);
  EXPECT_TRUE(refused.conn->InEnded());
  EXPECT_FALSE(joined.conn->InEnded());
}

// Before joining, only game lists and join requests do anything; other lines are ignored
// and reading goes on. Once joined, a second join request and a quit change nothing.
TEST(ServerTest, CommandsOutOfPlaceChangeNothing) {
  Scenario s;
  Client& bob = s.Join("bob");
  Client& early = s.Connect();
  s.Send(early, GameCommandMessage{.Message = "anyone?"});
  s.Send(early, GameCommandSendGarbage{.Lines = 4});
  s.Send(early, GameCommandNickname{.Nickname = "eve"});
  s.Send(early, GameCommandListGames{});
  EXPECT_EQ(early.All<GameCommandListGames>().size(), 1u) << "reading went on";
  EXPECT_EQ(early.got.size(), 1u) << "nothing but the list";
  EXPECT_THAT(bob.All<GameCommandMessage>(),
              Not(Contains(GameCommandMessage{.Player = 0, .Message = "anyone?"})));
  auto g = s.GameOf(bob);
  {
    std::lock_guard lock(*g);
    EXPECT_EQ(g->Players.size(), 1u);
    EXPECT_EQ(g->Players.at(1)->pendingGarbage, 0);
  }

  Client& alice = s.Join("alice");
  bob.Clear();
  alice.Clear();
  GameCommandJoinGame again;
  again.Name = "alice2";
  again.GameID = 2;
  s.Send(alice, again);
  s.Send(alice, GameCommandQuitGame{});
  s.Send(alice, GameCommandMessage{.Message = "still in"});
  EXPECT_THAT(bob.All<GameCommandMessage>(),
              ElementsAre(GameCommandMessage{.Player = 2, .Message = "still in"}));
  EXPECT_THAT(alice.All<GameCommandJoinGame>(), IsEmpty());
  EXPECT_THAT(bob.All<GameCommandUpdateGame>(), IsEmpty());
  auto other = s.GameByID(2);  // the server's lock is never taken under a game's
  {
    std::lock_guard lock(*other);
    EXPECT_EQ(other->Players.size(), 0u);
  }
  std::lock_guard lock(*g);
  EXPECT_EQ(g->Players.size(), 2u);
  EXPECT_EQ(g->Players.at(2)->Name, "alice");
}

// Joins racing from many threads for the last seats of a game, or with the game ending
// meanwhile: nobody is placed above the limit or into a terminated game, and everyone
// refused is told why.
TEST(ServerTest, ConcurrentJoinsNeverOverfillOrEnterAnEndedGame) {
  constexpr int kJoiners = 12;
  struct Case {
    std::string what;
    std::int32_t max_players;
    bool host_leaves;  // the host leaves while the others join (ending the game if first)
    bool any_game;     // the joiners ask for any open game instead of this one
  };
  const Case cases[] = {
      {"last seats", 4, false, false},
      {"game ends meanwhile", 0, true, false},
      {"any open game", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 8; ++round) {
      ServerSettings settings;
      settings.max_players_per_game = 5;
      Scenario s(kLogStandard, settings);
      Client& host = s.Join("host", 0, {.Name = "Race", .MaxPlayers = c.max_players});
      auto race = s.GameOf(host);
      ASSERT_NE(race, nullptr);
      const std::int32_t race_id = race->ID;
      const std::int32_t host_id = host.ID();
      std::vector<std::shared_ptr<Player>> players;
      std::vector<Client> clients;
      for (int i = 0; i < kJoiners; ++i) {
        auto [client, server_side] = NewLocalConnPair(s.clock().shared_from_this());
        players.push_back(NewPlayer("j" + std::to_string(i), server_side, s.clock().Now()));
        clients.push_back(Client{client, server_side, {}});
      }
      // Everyone starts at once.
      std::latch go(kJoiners + (c.host_leaves ? 1 : 0));
      std::vector<std::shared_ptr<Game>> placed(kJoiners);
      std::vector<std::thread> threads;
      for (int i = 0; i < kJoiners; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          placed[i] = s.server().FindGame(players[i], c.any_game ? 0 : race_id, {});
        });
      }
      if (c.host_leaves) {
        threads.emplace_back([&] {
          go.arrive_and_wait();
          race->RemovePlayer(host_id);
        });
      }
      for (auto& t : threads) t.join();
      s.Run();
      int refused = 0;
      for (int i = 0; i < kJoiners; ++i) {
        clients[i].Pump();
        if (!placed[i]) {
          ++refused;
          EXPECT_THAT(
              clients[i].Notices(),
              ElementsAre(std::string(c.any_game ? kJoinFailedMessage : kPlayerLimitMessage)));
          continue;
        }
        std::lock_guard lock(*placed[i]);
        EXPECT_FALSE(placed[i]->Terminated);
        EXPECT_TRUE(placed[i]->Players.contains(players[i]->ID()));
        EXPECT_FALSE(placed[i]->Local);
        EXPECT_EQ(clients[i].ID(), players[i]->ID());
      }
      s.server().RLock();
      std::size_t in_games = 0;
      for (const auto& [id, g] : s.server().Games) {
        std::lock_guard lock(*g);
        const std::size_t limit = g->MaxPlayers > 0 ? g->MaxPlayers : settings.max_players_per_game;
        EXPECT_LE(g->Players.size(), limit) << g->Name;
        EXPECT_EQ(g->Terminated, g->Players.empty() && !g->Eternal) << g->Name;
        in_games += g->Players.size();
      }
      s.server().RUnlock();
      // Every joiner is either in a game or refused; the host is in unless it left.
      EXPECT_EQ(in_games, kJoiners - refused + (c.host_leaves ? 0u : 1u));
      if (c.max_players > 0) {
        EXPECT_EQ(refused, kJoiners - (c.max_players - 1));
      }
      if (c.any_game) {
        EXPECT_EQ(refused, 0);
      }
      for (auto& cl : clients) cl.conn->Close();
    }
  }
}

// A front end's players are served like the listeners' own.
TEST(ServerTest, FrontEndDeliversPlayersThroughTheQueue) {
  struct FrontEnd : ServerInterface {
    IncomingQueue queue;
    std::vector<std::string> shutdowns;
    void Host(IncomingQueue q) override { queue = std::move(q); }
    void Shutdown(std::string_view reason) override { shutdowns.emplace_back(reason); }
  };
  auto clock = std::make_shared<clock::ManualClock>();
  auto front = std::make_shared<FrontEnd>();
  auto server = NewServer({front}, kLogStandard, clock);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(front->queue);
  auto [client, server_side] = NewLocalConnPair(clock);
  front->queue({"Anonymous", server_side});
  clock->RunDue();
  client->Write(GameCommandListGames{});
  clock->RunDue();
  auto answer = client->TryReceive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<GameCommandListGames>(*answer));
  (*server)->Stop();
  clock->RunDue();
  EXPECT_THAT(front->shutdowns, ElementsAre("server stopped"));
}

}  // namespace
}  // namespace quadrel::game
