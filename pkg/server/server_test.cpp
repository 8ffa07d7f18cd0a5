/*
 * Checks the server's observable rules by scripting clients against a live Server and comparing
 * the records, log lines and game state that result. A Scenario owns the clock, the server and the
 * clients: a record written to a client's connection is handled when the clock runs, and the
 * answers are then pumped into that client's list. Tests therefore act through Join, Send and
 * Advance, and assert on what has been collected. Where they look inside a Game they hold its
 * lock, and they must let go of it before driving the server again. The server's lock comes before
 * a game's, and a game's before a matrix's. One test leaves the single-threaded pattern and calls
 * the server from many threads.
 */
#include "pkg/server/server.h"

#include <algorithm>
#include <latch>
#include <limits>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

// The server's rules in virtual time: players are stream-less connection pairs, so every
// step happens at an exact instant of a ManualClock.

namespace quadrel::game {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using namespace std::chrono_literals;

// One scripted client: writes records, collects what the server sends.
struct Client {
  // The end the test writes to and reads from.
  std::shared_ptr<Conn> conn;
  // The end handed to the server. GameOf recognises a client's player by comparing this pointer
  // with the player's Conn, so it works whatever name or number the player has.
  std::shared_ptr<Conn> server_side;
  // Records in the order of arrival, kept across pumps until Clear. Tests that check ordering
  // index into it directly.
  std::vector<GameCommandAny> got;

  // Takes what has already arrived and stops at the first empty answer, so it does not wait.
  // Records still queued in the clock show up only after the clock has run.
  void Pump() {
    while (auto c = conn->TryReceive()) got.push_back(std::move(*c));
  }
  // Copies out the records of one type in arrival order. An empty result means that none came
  // since the last Clear.
  template <typename T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& c : got) {
      if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
    }
    return out;
  }
  // Texts from the server itself: a chat line carries the positive number of its sender, while
  // notices carry none, for example -1 for "carol has joined the game".
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& m : All<GameCommandMessage>()) {
      if (m.Player <= 0) out.push_back(m.Message);
    }
    return out;
  }
  // The number given in the first join answer, or 0 when there is none, as for a refused client.
  // Clear drops that answer too, so read the number before clearing.
  std::int32_t ID() const {
    auto answers = All<GameCommandJoinGame>();
    return answers.empty() ? 0 : answers.front().PlayerID;
  }
  void Clear() { got.clear(); }
};

// One server with its clock, its log and its clients. Clients are held by pointer so that the
// references given out by Connect and Join stay valid as more clients are added.
class Scenario {
 public:
  explicit Scenario(int log_level = kLogStandard, ServerSettings settings = {}) {
    auto s = NewServer({}, log_level, clock_, std::move(settings));
    EXPECT_TRUE(s.has_value());
    server_ = *s;
    // The logger captures this object and may be called from several threads in the test of
    // concurrent joins, so the list has its own mutex.
    server_->SetLogger([this](std::string line) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(std::move(line));
    });
  }
  // The stop comes first and the clock runs after it, so that work queued by the stop is done
  // while the log and the clients still exist; the members are destroyed only after this body. A
  // test must not hold a game's lock at this point, which scoped locks declared after the Scenario
  // guarantee.
  ~Scenario() {
    server_->Stop();
    clock_->RunDue();
  }

  // Opens a connection that has not asked to join. Running the due work lets the server take it up
  // before the test writes anything; the clients are not pumped here, so got stays empty until the
  // next Run or Advance.
  Client& Connect() {
    auto [client, server_side] = NewLocalConnPair(clock_);
    server_->Incoming({"Anonymous", server_side});
    clients_.push_back(std::make_unique<Client>(Client{client, server_side, {}}));
    clock_->RunDue();
    return *clients_.back();
  }
  // Connects and asks for a game. As the tests below show, 0 means any open game, a positive
  // number that game, -1 a practice game that starts at once and -2 one that waits; a listing with
  // a name creates a new game even if a number is given. The client is returned whether or not it
  // was placed, so check GameOf or ID where that matters.
  Client& Join(std::string name, std::int32_t game_id = 0, ListedGame listing = {}) {
    Client& c = Connect();
    GameCommandJoinGame join;
    join.Name = std::move(name);
    join.GameID = game_id;
    join.Listing = std::move(listing);
    Send(c, join);
    return c;
  }
  // Writes one record and runs the clock without moving it. On return the work due at this instant
  // is done and the answers to all clients, not just this one, have been pumped.
  template <typename T>
  void Send(Client& c, const T& record) {
    c.conn->Write(record);
    Run();
  }
  void Run() { Advance(0ms); }
  // Moves time and then pumps the scenario's clients, in that order, so that what the server sent
  // during the step is in their lists. Connections made outside Connect are not covered and must
  // be pumped by the test.
  void Advance(clock::Duration d) {
    clock_->Advance(d);
    for (auto& c : clients_) c->Pump();
  }
  // Two players in game 1 and their match started.
  std::pair<Client*, Client*> StartedPair(std::int32_t game_id = 0, ListedGame listing = {}) {
    // Alice becomes player 1 and bob player 2. Bob joins by the number of alice's game, which also
    // works for a named game. The second join sets off the start, so advancing by the whole delay
    // lands exactly on it.
    Client& a = Join("alice", game_id, listing);
    Client& b = Join("bob", GameOf(a)->ID);
    Advance(kAutoStartDelay);
    return {&a, &b};
  }
  // Searches all games under the server's shared lock and locks each game in turn inside it. The
  // caller must therefore hold neither kind of lock. Returns null for a client that is in no game;
  // the shared pointer keeps a found game alive even if it leaves the table.
  std::shared_ptr<Game> GameOf(const Client& c) {
    server_->RLock();
    std::shared_ptr<Game> found;
    for (const auto& [id, g] : server_->Games) {
      std::lock_guard lock(*g);
      for (const auto& [pid, p] : g->Players) {
        if (p->Conn == c.server_side) found = g;
      }
    }
    server_->RUnlock();
    return found;
  }
  // Null when the number is not in the table. A terminated game is still found until the sweeper
  // has removed it, which the practice game test relies on.
  std::shared_ptr<Game> GameByID(std::int32_t id) {
    server_->RLock();
    auto it = server_->Games.find(id);
    auto g = it == server_->Games.end() ? nullptr : it->second;
    server_->RUnlock();
    return g;
  }
  // Returns a copy, so a test can go through the lines without holding the mutex that the logger
  // needs.
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  Server& server() { return *server_; }
  clock::ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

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

// Game 4 holds b and c, game 3 holds a, and games 1 and 2 are empty, so the counts 2, 1, 0, 0
// decide the order and the name settles the tie: "No speed limit" before "Speed limit 100".
TEST(ServerTest, ListOrdersByPlayersThenNameAndSkipsTerminatedGames) {
  Scenario s;
  s.Join("a", 3);
  s.Join("b", 0, {.Name = "Aardvark"});  // game 4
  s.Join("c", 4);
  Client& gone = s.Join("d", 0, {.Name = "Zebra"});  // game 5, terminated when d leaves
  // No time passes after d leaves, so the sweeper has not run and game 5 is still in the table.
  // The listing itself has to pass over it.
  s.Send(gone, GameCommandDisconnect{});
  auto list = s.server().ListGames();
  EXPECT_THAT(Names(list),
              ElementsAre("Aardvark", "Speed limit 40", "No speed limit", "Speed limit 100"));
  EXPECT_EQ(list[0].Players, 2);
  EXPECT_EQ(list[1].Players, 1);
}

// Three default games and 1700 new ones make 1703, more than one line can hold. The cut must fall
// on the end of the sorted list, so the two games with players survive it.
TEST(ServerTest, LongGameListIsCutToOneLineKeepingTheFullestGames) {
  Scenario s;
  s.Join("a", 2);
  s.Join("b", 2);
  s.Join("c", 3);
  {
    // NewGameL requires the exclusive lock, and holding it across the loop adds the games in one
    // go. Each game's own lock is taken inside it, in the usual order.
    s.server().Lock();
    // The numbers are padded to twelve places, so name order equals number order. "Game" also
    // sorts before "No speed limit", which puts number 0 straight after the two games that have
    // players.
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
  // The encoded line ends in a line feed that does not count towards the limit, hence the extra
  // byte.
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
  // One millisecond short of the delay counted from bob's join. Had carol's join restarted the
  // delay, the start would still come too late for the check that follows; here no time passed
  // between the joins, so what counts is that a single start arrives.
  s.Advance(kAutoStartDelay - 1ms);
  EXPECT_THAT(a.All<GameCommandStartGame>(), IsEmpty());
  s.Advance(1ms);
  auto starts = a.All<GameCommandStartGame>();
  ASSERT_EQ(starts.size(), 1u);
  // Started is false for those present when the match begins; a player who joins a running match
  // gets the same seed with Started true.
  EXPECT_NE(starts[0].Seed, 0);
  EXPECT_FALSE(starts[0].Started);
  EXPECT_EQ(b.All<GameCommandStartGame>(), starts);
  EXPECT_EQ(c.All<GameCommandStartGame>(), starts);
  // A second start left over from carol's join would show up in this stretch of time.
  s.Advance(10s);
  EXPECT_EQ(a.All<GameCommandStartGame>().size(), 1u);
}

// The command codes of the collected records in order, for checks on the sequence alone.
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
  // Read before the lists are cleared, as the start record goes with them. The late joiner must be
  // given this same seed.
  const auto seed = a->All<GameCommandStartGame>().at(0).Seed;
  a->Clear();
  b->Clear();
  Client& c = s.Join("carol");
  s.Advance(kDistributeInterval);
  const auto joined = Codes(c);
  // More than four records are required because the check on the rest passes for an empty range,
  // which would prove nothing about playfields coming last.
  ASSERT_GT(joined.size(), 4u);
  EXPECT_THAT(std::vector(joined.begin(), joined.begin() + 4),
              ElementsAre(Command::JoinGame, Command::UpdateGame, Command::StartGame,
                          Command::Message));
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
  // The lists were cleared just before, so what follows must be exactly the shorter roster and
  // then the notice, with no playfield since no time passes.
  s.Send(c, GameCommandDisconnect{});
  for (Client* other : {a, b}) {
    EXPECT_THAT(other->got,
                ElementsAre(GameCommandAny(GameCommandUpdateGame{
                                .Players = {{1, "alice"}, {2, "bob"}}}),
                            GameCommandAny(GameCommandMessage{.Player = -1,
                                                              .Message = "carol has left the game"})));
  }
}

// Each case uses a fresh scenario, optionally prepared by its before step. The default games take
// numbers 1 to 3, so the first game created in a case is number 4.
TEST(ServerTest, FindGameCases) {
  struct Case {
    std::string what;
    std::function<void(Scenario&)> before;
    std::int32_t game_id;
    ListedGame listing;
    // Where this is 0 the joiner must get no join answer and be in no game, and want_notice is the
    // one reason it is told.
    std::int32_t want_game;  // 0: not placed
    std::string want_notice;
  };
  const std::vector<Case> cases = {
      {"any open game", {}, 0, {}, 1, std::string(kWaitingMessage)},
      {"a default game by id", {}, 3, {}, 3, std::string(kWaitingMessage)},
      {"an unknown game", {}, 99, {}, 0, std::string(kPlayerLimitMessage)},
      {"a full game",
       [](Scenario& s) {
         // Creates game 4 with two seats and takes one; p2 takes the other, so the joiner finds it
         // full.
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
    // Exactly one notice is allowed, so a refusal cannot come with a waiting message or be sent
    // twice.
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

// A game without a limit of its own takes players up to the server's ceiling; then "any
// open game" goes on to the next game, and that game by number is full.
TEST(ServerTest, CeilingOfPlayersAppliesWhereAGameSetsNoLimit) {
  ServerSettings settings;
  settings.max_players_per_game = 3;
  Scenario s(kLogStandard, settings);
  // Asking for any open game fills game 1 before moving on: three joins reach the ceiling of 3,
  // and the fourth goes to game 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.GameOf(s.Join("p" + std::to_string(i)))->ID, 1);
  EXPECT_EQ(s.GameOf(s.Join("fourth"))->ID, 2);
  Client& by_id = s.Join("by id", 1);
  EXPECT_EQ(s.GameOf(by_id), nullptr);
  EXPECT_THAT(by_id.Notices(), ElementsAre(std::string(kPlayerLimitMessage)));
  // A limit of the game's own holds even above the ceiling.
  Client& host = s.Join("host", 0, {.Name = "Crowd", .MaxPlayers = 5});
  const std::int32_t crowd = s.GameOf(host)->ID;
  // The host and these four make five, the game's own limit, although the ceiling is 3. The next
  // one is refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.GameOf(s.Join("c" + std::to_string(i), crowd))->ID, crowd);
  EXPECT_EQ(s.GameOf(s.Join("sixth", crowd)), nullptr);
}

// A practice game is never "any open game", even when it is the first with room.
TEST(ServerTest, AnyOpenGameSkipsPracticeGames) {
  ServerSettings settings;
  settings.max_players_per_game = 2;
  Scenario s(kLogStandard, settings);
  // Two players in each default game reach the ceiling of 2, so none of them has room left for the
  // last joiner.
  for (std::int32_t id = 1; id <= 3; ++id) {
    s.Join("a" + std::to_string(id), id);
    s.Join("b" + std::to_string(id), id);
  }
  Client& solo = s.Join("solo", -2);  // waits alone in game 4
  ASSERT_EQ(s.GameOf(solo)->ID, 4);
  // Game 4 has a lower number and a free seat but is a practice game, so the join for any game has
  // to pass it and end in game 5.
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
  // Limits are held between 0 and 999: 5000 becomes 999, -3 becomes 0, 1000 becomes 999 and -1
  // becomes 0. The last case does the same with the ends of the 32-bit range.
  for (auto c : {Case{5000, -3, 999, 0}, Case{-1, 1000, 0, 999}, Case{8, 60, 8, 60},
                 Case{std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), 0, 999}}) {
    Scenario s;
    // The control character and the outer spaces go, while the two spaces inside the name stay.
    // The requested game 2 is passed over because the listing has a name.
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
  // The start arrives within the join itself, with no delay and no second player.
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
  // The player's leaving only terminates the game; its number becomes free when the sweeper has
  // taken it out of the table.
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
  // Ordered by number, so the last entry is the highest game. Five named games after the default
  // ones take 4 to 8.
  std::map<std::int32_t, Client*> hosts;
  for (int i = 0; i < 5; ++i) {
    Client& c = s.Join("h" + std::to_string(i), 0, {.Name = "G" + std::to_string(i)});
    hosts[s.GameOf(c)->ID] = &c;
  }
  ASSERT_EQ(hosts.rbegin()->first, 8);
  // Leaves gaps at 5 and 7 and frees the top number, 8, while games 4 and 6 still have their
  // hosts. Four new games must fill 5, 7 and 8 before going on to 9.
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
  // A second list request halfway through must be answered but must not extend the time allowed
  // for joining.
  s.Send(lister, GameCommandListGames{});
  Client& refused = s.Join("late", 42);
  Client& joined = s.Join("ok");
  // Brings the lister to one millisecond before its timeout; the next step reaches it exactly. The
  // other two were accepted 5 s later, so their time is not up yet.
  s.Advance(kJoinTimeout - 5s - 1ms);
  EXPECT_FALSE(lister.conn->InEnded());
  s.Advance(1ms);
  EXPECT_TRUE(lister.conn->InEnded()) << "10 s after it was accepted";
  EXPECT_EQ(lister.All<GameCommandListGames>().size(), 2u);
  // Now the refused client has had its full time as well. A refusal does not count as joining,
  // whereas the placed player's connection stays open.
  s.Advance(5s);
  EXPECT_TRUE(refused.conn->InEnded());
  EXPECT_FALSE(joined.conn->InEnded());
}

TEST(ServerTest, CommandsAreLoggedPlayfieldsAndPongsOnlyWhenVerbose) {
  for (int level : {kLogStandard, kLogVerbose}) {
    SCOPED_TRACE(level);
    Scenario s(level);
    Client& a = s.Join("alice");
    s.Send(a, GameCommandPong{.Message = "a1"});
    s.Send(a, GameCommandUpdateMatrix{});
    s.Send(a, GameCommandSendGarbage{.Lines = 3});
    auto logs = s.Logs();
    EXPECT_THAT(logs, Contains("Game 1: 1 -> Garbage-OUT {\"sp\":1,\"l\":3}"));
    bool verbose = level == kLogVerbose;
    // Counted rather than searched for, so that a line logged twice fails as well as one logged at
    // the wrong level. Garbage is expected at both levels.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Game 1: 1 -> Pong {\"sp\":1,\"m\":\"a1\"}"),
              verbose ? 1 : 0);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Game 1: 1 -> UpdateMatrix {\"sp\":1}"),
              verbose ? 1 : 0);
  }
}

TEST(ServerTest, ChatIsLoggedEscapedAndRelayedTrimmedWithoutLineFeeds) {
  struct Case {
    std::string sent;
    std::string log;
    // Empty when nothing may be relayed, because only white space was sent.
    std::optional<std::string> relayed;
  };
  // Log and relay treat the text differently: the log keeps it whole with control characters
  // written out, so a line feed cannot begin a forged log line, while the relay removes line feeds
  // and trims the ends. For example "  two\nlines\n  " is logged with \x0a in both places and
  // relayed as "twolines".
  const Case cases[] = {
      {"hello", "<alice> hello", "hello"},
      {"  two\nlines\n  ", "<alice>   two\\x0alines\\x0a  ", "twolines"},
      {"   \t ", "<alice>    \\x09 ", std::nullopt},
      {"x\n2026-01-01 00:00:00 forged", "<alice> x\\x0a2026-01-01 00:00:00 forged",
       "x2026-01-01 00:00:00 forged"},
      {"\u009b2J\u009d0;t", "<alice> \\u009b2J\\u009d0;t", "\u009b2J\u009d0;t"},
      // Unicode white space: no-break, ideographic and line separator spaces.
      {"\u00a0\u3000hi there\u2028\u00a0", "<alice> \u00a0\u3000hi there\u2028\u00a0",
       "hi there"},
      {"\u3000\u0085", "<alice> \u3000\\u0085", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    s.Send(a, GameCommandMessage{.Message = c.sent});
    EXPECT_THAT(s.Logs(), Contains(c.log));
    for (const auto& line : s.Logs()) {  // the command's JSON line too
      EXPECT_EQ(line.find("\u009b"), std::string::npos) << line;
    }
    std::vector<GameCommandMessage> chat;
    // Passes over the server's own notices, such as those for the joins, which would otherwise be
    // taken for chat.
    for (const auto& m : b.All<GameCommandMessage>()) {
      if (m.Player > 0) chat.push_back(m);
    }
    if (c.relayed) {
      EXPECT_THAT(chat, ElementsAre(GameCommandMessage{.Player = 1, .Message = *c.relayed}));
    } else {
      EXPECT_THAT(chat, IsEmpty());
    }
  }
}

TEST(ServerTest, LongestChatIsRelayedInALineReceiversAccept) {
  // Units that may take a different number of bytes in JSON than in the text; a quotation mark,
  // for instance, has to be escaped.
  for (std::string unit : {"a", "\x7f", "\xc3\xa9", "\""}) {
    SCOPED_TRACE(unit);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    // As long as the sender's own line allows.
    auto line_size = [](const std::string& t) {
      return EncodeCommand(GameCommandMessage{.Message = t}).line->size() - 1;
    };
    // The bytes of a line with an empty text, and then what each unit adds once encoded. The room
    // left divided by the cost of a unit, rounded down, gives the most units that still fit.
    const std::size_t overhead = line_size("");
    const std::size_t per_unit = line_size(unit) - overhead;
    std::string text;
    for (std::size_t i = 0; i < (kMaxLineBytes - overhead) / per_unit; ++i) text += unit;
    ASSERT_LE(line_size(text), kMaxLineBytes);
    s.Send(a, GameCommandMessage{.Message = text});
    std::vector<GameCommandMessage> chat;
    for (const auto& m : b.All<GameCommandMessage>()) {
      if (m.Player == 1) chat.push_back(m);
    }
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_LE(EncodeCommand(GameCommandAny(chat[0])).line->size() - 1, kMaxLineBytes);
    // The relayed line names its sender, so a text that filled the sender's line may have to be
    // shortened. It must remain a beginning of the original and lose fewer than 64 bytes.
    EXPECT_TRUE(text.starts_with(chat[0].Message));
    EXPECT_GT(chat[0].Message.size(), text.size() - 64);
  }
}

TEST(ServerTest, NicknameChanges) {
  struct Case {
    std::string requested;
    std::optional<std::string> becomes;
  };
  // Spaces are dropped, so "b o b2" becomes "bob2", and sixteen letters are cut to ten. A name
  // equal to the present one, or one with nothing usable left, changes nothing and is not
  // announced.
  const Case cases[] = {
      {"b o b2", "bob2"},
      {"alice", std::nullopt},
      {"   ", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
      {"abcdefghijklmnop", "abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Scenario s;
    Client& a = s.Join("alice");
    Client& b = s.Join("bob");
    s.Send(a, GameCommandNickname{.Nickname = c.requested});
    auto g = s.GameOf(a);
    std::string name;
    {
      std::lock_guard lock(*g);
      name = g->Players.at(1)->Name;
    }
    if (c.becomes) {
      EXPECT_EQ(name, *c.becomes);
      EXPECT_THAT(b.All<GameCommandNickname>(),
                  ElementsAre(GameCommandNickname{.Player = 1, .Nickname = *c.becomes}));
      EXPECT_THAT(s.Logs(), Contains("Game 1: * alice is now known as " + *c.becomes));
    } else {
      EXPECT_EQ(name, "alice");
      EXPECT_THAT(b.All<GameCommandNickname>(), IsEmpty());
    }
  }
}

TEST(ServerTest, StatsCountsGamesAndPlayers) {
  Scenario s;
  Client& a = s.Join("alice");
  s.Join("bob", 2);
  s.Send(a, GameCommandStats{});
  auto stats = a.All<GameCommandStats>();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Games, 3);
  EXPECT_EQ(stats[0].Players, 2);
  EXPECT_EQ(stats[0].Created, s.server().Created());
  // The two can be compared exactly because the scenario has run its clock without ever moving it.
  EXPECT_EQ(s.server().Created(), s.clock().WallNow());
}

TEST(ServerTest, DisconnectRemovesThePlayerAndLaterCommandsAreIgnored) {
  Scenario s;
  Client& a = s.Join("alice");
  Client& b = s.Join("bob");
  s.Send(a, GameCommandDisconnect{});
  EXPECT_THAT(b.Notices(), Contains("alice has left the game"));
  // Clears the earlier records, bob's notice of the leave among them, so that anything found below
  // can only come from the commands sent after it.
  b.Clear();
  s.Send(a, GameCommandMessage{.Message = "still here?"});
  s.Send(a, GameCommandGameOver{});
  EXPECT_THAT(b.All<GameCommandMessage>(), IsEmpty());
  EXPECT_THAT(b.All<GameCommandGameOver>(), IsEmpty());
}

TEST(ServerTest, GameOverKnocksThePlayerOutAndTheOtherWins) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  s.Send(*a, GameCommandGameOver{});
  EXPECT_THAT(b->Notices(), Contains("alice was knocked out"));
  EXPECT_THAT(b->All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Player = 1}));
  // The knock-out is announced at once with the player's number; the win comes in a second record
  // that carries the winner's name, looked for after one distribution interval.
  s.Advance(kDistributeInterval);
  EXPECT_THAT(b->All<GameCommandGameOver>(), Contains(GameCommandGameOver{.Winner = "bob"}));
  EXPECT_THAT(a->Notices(), Contains(HasSubstr("Winner: bob - Garbage sent/received: ")));
}

// Three players in a started match; the receiver's totals are set beforehand.
TEST(ServerTest, GarbageGoesToTheOpponentInPlayWhoReceivedLeast) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The received totals are set by hand so that the choice of receiver does not depend on earlier
  // play.
  struct Case {
    std::string what;
    std::int64_t b_received, c_received;
    bool b_out, c_out;
    std::int32_t lines;
    // At most one of the two is above zero, as a batch goes whole to one opponent and is not
    // shared out.
    std::int32_t want_b, want_c;  // rows received within 500 ms
  };
  const Case cases[] = {
      {"least received", 0, 4, false, false, 2, 2, 0},
      // A tie goes to the first opponent in table order.
      {"tie", 3, 3, false, false, 2, 2, 0},
      {"tie at zero", 0, 0, false, false, 1, 1, 0},
      {"least received is out", 0, 4, true, false, 2, 0, 2},
      {"everyone out", 0, 0, true, true, 2, 0, 0},
      {"zero rows", 0, 4, false, false, 0, 0, 0},
      {"negative rows", 0, 4, false, false, -7, 0, 0},
      {"largest count", 0, 4, false, false, kMax, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    Client& a = s.Join("a");
    Client& b = s.Join("b");
    Client& cc = s.Join("c");
    s.Advance(kAutoStartDelay);
    ASSERT_EQ(cc.All<GameCommandStartGame>().size(), 1u);
    auto g = s.GameOf(a);
    {
      // The lock is held just for the two writes: the sends that follow make the server take it
      // again.
      std::lock_guard lock(*g);
      g->Players.at(2)->totalGarbageReceived = c.b_received;
      g->Players.at(3)->totalGarbageReceived = c.c_received;
    }
    // Knocked out after the totals are set, so in "least received is out" b still has the lower
    // total, 0 against 4, and must be passed over for being out.
    if (c.b_out) s.Send(b, GameCommandGameOver{});
    if (c.c_out) s.Send(cc, GameCommandGameOver{});
    b.Clear();
    cc.Clear();
    s.Send(a, GameCommandSendGarbage{.Lines = c.lines});
    s.Advance(kGarbageInterval);
    // Rows may arrive in several records, so they are added up, in 64 bits as one batch can
    // already be the 32-bit maximum.
    auto rows = [](const Client& cl) {
      std::int64_t n = 0;
      for (const auto& r : cl.All<GameCommandReceiveGarbage>()) n += r.Lines;
      return n;
    };
    EXPECT_EQ(rows(b), c.want_b);
    EXPECT_EQ(rows(cc), c.want_c);
    std::lock_guard lock(*g);
    // Only rows that found a receiver count as sent: with everyone out, or with zero or negative
    // rows, all three totals stay as they were.
    EXPECT_EQ(g->Players.at(1)->totalGarbageSent, std::int64_t{c.want_b} + c.want_c);
    EXPECT_EQ(g->Players.at(2)->totalGarbageReceived, c.b_received + c.want_b);
    EXPECT_EQ(g->Players.at(3)->totalGarbageReceived, c.c_received + c.want_c);
  }
}

TEST(ServerTest, GarbageCountersSaturateInsteadOfOverflowing) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  auto g = s.GameOf(*a);
  {
    std::lock_guard lock(*g);
    // One below the 64-bit maximum, so any batch larger than one row would overflow a plain
    // addition.
    g->Players.at(1)->totalGarbageSent = std::numeric_limits<std::int64_t>::max() - 1;
    g->Players.at(2)->totalGarbageReceived = std::numeric_limits<std::int64_t>::max() - 1;
  }
  s.Send(*a, GameCommandSendGarbage{.Lines = std::numeric_limits<std::int32_t>::max()});
  // No time has passed since the send, so the totals are kept when the garbage is sent and not
  // when it is delivered. The lock is released before the Scenario is destroyed, as it was
  // declared later.
  std::lock_guard lock(*g);
  EXPECT_EQ(g->Players.at(1)->totalGarbageSent, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(g->Players.at(2)->totalGarbageReceived, std::numeric_limits<std::int64_t>::max());
}

// An empty playfield as a client would report it, with the given speed. Without a point it has no
// current piece; with one, it holds a three-wide piece at that position.
std::shared_ptr<const mino::Matrix> ReportedPlayfield(std::int64_t speed,
                                                      std::optional<mino::Point> piece = {}) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           {}, {}, mino::MatrixPlayfield, nullptr);
  m->Speed = speed;
  if (piece) m->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, piece->X, piece->Y);
  return m;
}

// A client reports its own playfield under key 0 whatever its player number is, so the same helper
// serves alice and bob.
GameCommandUpdateMatrix Report(std::shared_ptr<const mino::Matrix> m) {
  GameCommandUpdateMatrix c;
  c.Matrixes[0] = std::move(m);
  return c;
}

// The match starts at the end of the start delay, and the sends take no time, so after_start is
// the exact age of the match when the report arrives.
TEST(ServerTest, SpeedRule) {
  struct Case {
    std::string what;
    ListedGame listing;  // the game both players join
    std::int64_t speed;
    clock::Duration after_start;
    bool crashes;
  };
  const ListedGame limit40{.Name = "Forty", .SpeedLimit = 40};
  // Limit 40 allows speeds up to 45, and a speed above that is forgiven up to and including 7 s:
  // 46 passes at 7 s and crashes the player one millisecond later.
  const Case cases[] = {
      {"at limit plus tolerance", limit40, 45, 8s, false},
      {"too fast within the grace", limit40, 46, 7s, false},
      {"too fast after the grace", limit40, 46, 7s + 1ms, true},
      {"far too fast", limit40, std::numeric_limits<std::int64_t>::max(), 20s, true},
      {"no limit", {.Name = "Free"}, 100000, 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    Client& a = s.Join("alice", 0, c.listing);
    Client& b = s.Join("bob", 4);
    s.Advance(kAutoStartDelay);
    ASSERT_EQ(a.All<GameCommandStartGame>().size(), 1u);
    s.Advance(c.after_start);
    // Keep bob's report fresh so only alice's speed decides anything.
    s.Send(b, Report(ReportedPlayfield(0)));
    s.Send(a, Report(ReportedPlayfield(c.speed)));
    bool crashed = false;
    for (const auto& n : b.Notices()) crashed |= n == "alice went too fast and crashed";
    EXPECT_EQ(crashed, c.crashes);
    // Exactly one record for a crash, so that a player is not knocked out twice for the same
    // report.
    EXPECT_EQ(
        std::count(b.got.begin(), b.got.end(), GameCommandAny(GameCommandGameOver{.Player = 1})),
        c.crashes ? 1 : 0);
    auto g = s.GameOf(a);
    std::lock_guard lock(*g);
    // The matrix has a lock of its own, taken while the game's is held.
    std::lock_guard m(*g->Players.at(1)->Matrix);
    EXPECT_EQ(g->Players.at(1)->Matrix->GameOver, c.crashes);
  }
}

TEST(ServerTest, OnlyAPieceAwayFromItsSpawnColumnCountsAsMoving) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  auto g = s.GameOf(*a);
  // The pair joined at the start and then waited exactly the start delay, so this is the join
  // time, which Moved keeps until a real move.
  const auto joined_at = s.clock().Now() - kAutoStartDelay;
  // Asks an empty matrix of the same size where this shape would spawn, so the test follows the
  // spawn rule instead of repeating its arithmetic.
  auto spawn = [&] {
    auto probe = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight,
                                 mino::kPlayfieldBuffer, {}, {}, mino::MatrixPlayfield, nullptr);
    auto piece = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 0, 0);
    return probe->SpawnLocation(piece.get());
  }();
  ASSERT_GE(spawn.X, 0);

  s.Advance(3s);
  {
    std::lock_guard lock(*g);
    // A value that a counted move would reset to zero, which shows whether the reports below are
    // taken as moves.
    g->Players.at(1)->Idle = 4s;
  }
  // Neither a report without a piece nor one with the piece lower or higher in its spawn column
  // counts, as only the column is compared.
  for (auto report : {ReportedPlayfield(0), ReportedPlayfield(0, mino::Point{spawn.X, 3})}) {
    s.Send(*a, Report(report));
    std::lock_guard lock(*g);
    EXPECT_EQ(g->Players.at(1)->Moved, joined_at);
    EXPECT_EQ(g->Players.at(1)->Idle, 4s);
  }
  s.Send(*a, Report(ReportedPlayfield(0, mino::Point{spawn.X + 2, 3})));
  std::lock_guard lock(*g);
  EXPECT_EQ(g->Players.at(1)->Moved, s.clock().Now());
  EXPECT_EQ(g->Players.at(1)->Idle, 0s);
}

TEST(ServerTest, PlayerWhoNeverLeavesTheSpawnColumnIsIdledOut) {
  Scenario s;
  auto [a, b] = s.StartedPair();
  // The spawn column of a piece three wide; 3 / 2 is integer division and gives 1, so this is one
  // left of half the width.
  const auto spawn_x = mino::kPlayfieldWidth / 2 - 3 / 2;
  bool a_out = false, b_out = false;
  // The 80 seconds are a bound that keeps the loop finite; it ends as soon as bob is out. Both
  // report each second, so it is the position and not silence that separates them.
  for (int second = 0; second < 80 && !b_out; ++second) {
    // Alternates between one and two columns right of the spawn column, so alice is away from it
    // in each report.
    s.Send(*a, Report(ReportedPlayfield(0, mino::Point{spawn_x + 1 + second % 2, 5})));
    s.Send(*b, Report(ReportedPlayfield(0, mino::Point{spawn_x, 5})));
    s.Advance(1s);
    for (const auto& d : b->All<GameCommandDisconnect>()) b_out |= d.Message == kIdleMessage;
    for (const auto& d : a->All<GameCommandDisconnect>()) a_out |= d.Message == kIdleMessage;
  }
  EXPECT_TRUE(b_out);
  EXPECT_FALSE(a_out);
  EXPECT_THAT(a->Notices(), Contains("bob has left the game"));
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
  // With the lists never cleared, one record in all means that the three earlier commands got no
  // answer of any kind.
  EXPECT_EQ(early.got.size(), 1u) << "nothing but the list";
  EXPECT_THAT(bob.All<GameCommandMessage>(), Not(Contains(GameCommandMessage{
                                                 .Player = 0, .Message = "anyone?"})));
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
  // An exact match: the chat line is all bob may see, so neither the second join nor the quit has
  // led to a notice. It also shows that alice is still a player who can speak.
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
  // What happens depends on which thread comes first, so the checks below hold for any order and
  // the exact count of refusals is asserted only where the order cannot change it.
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
    // Repeated because each round may interleave the threads differently.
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
        // Built without Connect, so these pairs do not pass through the server's queue and the
        // players can be handed straight to FindGame from the threads.
        auto [client, server_side] = NewLocalConnPair(s.clock().shared_from_this());
        players.push_back(NewPlayer("j" + std::to_string(i), server_side, s.clock().Now()));
        clients.push_back(Client{client, server_side, {}});
      }
      // Everyone starts at once.
      std::latch go(kJoiners + (c.host_leaves ? 1 : 0));
      // Given its full size beforehand, so each thread writes its own element and no lock is
      // needed; the results are read after the threads are joined.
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
      // Delivers what the threads caused to be sent, before the clients are pumped one by one
      // below.
      s.Run();
      int refused = 0;
      for (int i = 0; i < kJoiners; ++i) {
        clients[i].Pump();
        if (!placed[i]) {
          ++refused;
          // The reason depends on the request: a particular game reports the player limit even
          // when it has ended, while a search for any game reports a failed join.
          EXPECT_THAT(clients[i].Notices(),
                      ElementsAre(std::string(c.any_game ? kJoinFailedMessage
                                                         : kPlayerLimitMessage)));
          continue;
        }
        std::lock_guard lock(*placed[i]);
        EXPECT_FALSE(placed[i]->Terminated);
        EXPECT_TRUE(placed[i]->Players.contains(players[i]->ID()));
        EXPECT_FALSE(placed[i]->Local);
        EXPECT_EQ(clients[i].ID(), players[i]->ID());
      }
      // The shared lock keeps the table steady during the count, and each game is locked inside
      // it.
      s.server().RLock();
      std::size_t in_games = 0;
      for (const auto& [id, g] : s.server().Games) {
        std::lock_guard lock(*g);
        // The game's own limit if it has one, otherwise the ceiling of 5 set for this test.
        const std::size_t limit = g->MaxPlayers > 0 ? g->MaxPlayers : settings.max_players_per_game;
        EXPECT_LE(g->Players.size(), limit) << g->Name;
        // Both directions matter: an ended game must be empty, and an empty game must have ended
        // unless it is eternal.
        EXPECT_EQ(g->Terminated, g->Players.empty() && !g->Eternal) << g->Name;
        in_games += g->Players.size();
      }
      s.server().RUnlock();
      // Every joiner is either in a game or refused; the host is in unless it left.
      EXPECT_EQ(in_games, kJoiners - refused + (c.host_leaves ? 0u : 1u));
      if (c.max_players > 0) {
        // The host has one of the four seats, so three joiners get in and 12 - 3 = 9 are refused,
        // whatever the order.
        EXPECT_EQ(refused, kJoiners - (c.max_players - 1));
      }
      if (c.any_game) {
        // The race game has four seats left and the three default games five each, 19 in all for
        // 12 joiners, so nobody may be turned away.
        EXPECT_EQ(refused, 0);
      }
      // The Scenario does not know these connections, so the test closes them itself.
      for (auto& cl : clients) cl.conn->Close();
    }
  }
}

// A front end's players are served like the listeners' own.
TEST(ServerTest, FrontEndDeliversPlayersThroughTheQueue) {
  // A minimal front end: it keeps the queue given to it, through which the test then feeds a
  // connection, and records the reasons for which it is shut down.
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
  // The queue must be set by the time NewServer returns, as the test calls it directly.
  ASSERT_TRUE(front->queue);
  auto [client, server_side] = NewLocalConnPair(clock);
  front->queue({"Anonymous", server_side});
  // Lets the server take up the connection before the client writes to it.
  clock->RunDue();
  client->Write(GameCommandListGames{});
  clock->RunDue();
  auto answer = client->TryReceive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<GameCommandListGames>(*answer));
  (*server)->Stop();
  clock->RunDue();
  // The list holds exactly one entry, so the front end is told of the stop once and with this
  // reason.
  EXPECT_THAT(front->shutdowns, ElementsAre("server stopped"));
}

TEST(BreaksSpeedLimitTest, Table) {
  struct Case {
    std::int32_t limit;
    std::int64_t speed;
    clock::Duration since;
    bool breaks;
  };
  // The rule on its own, without a server: a speed breaks the limit when it is more than 5 above
  // it and more than 7 s have passed, so with limit 999 a speed of 1005 does. Limit 0 means none.
  // The two 64-bit extremes make sure that the tolerance cannot wrap the comparison round.
  const Case cases[] = {
      {40, 45, 8s, false},
      {40, 46, 8s, true},
      {40, 46, 7s, false},
      {0, 1000, 8s, false},
      {999, 1005, 1h, true},
      {100, std::numeric_limits<std::int64_t>::max(), 8s, true},
      {40, std::numeric_limits<std::int64_t>::min(), 8s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BreaksSpeedLimit(c.limit, c.speed, c.since), c.breaks) << c.limit << " " << c.speed;
  }
}

}  // namespace
}  // namespace quadrel::game
