// Whole matches: client games joined over stream-less connections to a server game, from
// the join to the winner to the next match.

#include "pkg/game/game.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/asio_clock.h"
#include "pkg/game/game_testing.h"
#include "pkg/mino/matrix.h"

namespace quadrel::game {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Stands in for the server's join and command handling: enough of it to place players,
// start the match once all are in, and take the clients' reports.
class ServerSide : public std::enable_shared_from_this<ServerSide> {
 public:
  // The game is kept only as a weak reference, and `wanted` is the player count whose arrival
  // starts the match.
  ServerSide(std::shared_ptr<Game> game, std::shared_ptr<clock::Clock> clk, std::size_t wanted)
      : weak_game_(game), clk_(std::move(clk)), wanted_(wanted) {}

  // Each Receive takes one command, so the handler calls Serve again after applying it; an empty
  // command or a vanished connection ends the chain. The handler owns this object but holds the
  // connection weakly, so a waiting receive doesn't keep its own connection alive.
  void Serve(std::shared_ptr<Conn> conn) {
    conn->Receive([self = shared_from_this(),
                   weak = std::weak_ptr<Conn>(conn)](std::optional<GameCommandAny> c) {
      auto conn = weak.lock();
      if (!c || !conn) return;
      self->Apply(conn, *c);
      self->Serve(conn);
    });
  }

 private:
  // Takes the game's lock for the whole command, since the methods ending in L require it to be
  // held.
  void Apply(const std::shared_ptr<Conn>& conn, const GameCommandAny& c) {
    auto game_ = weak_game_.lock();
    if (!game_) return;
    if (const auto* j = std::get_if<GameCommandJoinGame>(&c)) {
      std::lock_guard lock(*game_);
      game_->AddPlayerL(NewPlayer(j->Name, conn, clk_->Now()));
      // The player is added before the count is compared, so with `wanted_` at 2 the second join
      // starts the match and its start command reaches both. Seed 0 makes StartL take the wall
      // clock's nanoseconds.
      if (game_->Players.size() == wanted_) game_->StartL(0);
      return;
    }
    std::lock_guard lock(*game_);
    // A command from a player who isn't in the game is dropped.
    auto it = game_->Players.find(Source(c));
    if (it == game_->Players.end()) return;
    if (std::holds_alternative<GameCommandGameOver>(c)) {
      // The server's playfield is only a mirror, so it must be marked over here; the report then
      // goes to everyone, its sender included, with no winner named yet.
      it->second->Matrix->SetGameOver();
      game_->WriteAllL(GameCommandGameOver{.Player = it->first, .Winner = {}});
    } else if (const auto* u = std::get_if<GameCommandUpdateMatrix>(&c)) {
      // The map's key is ignored: whatever matrix is sent lands on the sender's own playfield, and
      // null entries are skipped.
      for (const auto& [key, m] : u->Matrixes) {
        if (m) it->second->Matrix->Replace(*m);
      }
    }
  }

  // Weak: the game holds the connections, which hold this handler.
  std::weak_ptr<Game> weak_game_;
  std::shared_ptr<clock::Clock> clk_;
  std::size_t wanted_;
};

struct Client {
  std::string name;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Game> game;
  testing::Lines log;
};

class MatchTest : public ::testing::TestWithParam<int> {
 protected:
  // Locks the game first and then the matrix, and holds both while the flag is read.
  bool LocalOver(Client& c) {
    std::lock_guard lock(*c.game);
    auto& m = *c.game->Players.at(c.game->LocalPlayer)->Matrix;
    std::lock_guard ml(m);
    return m.GameOver;
  }

  std::shared_ptr<clock::ManualClock> clk_ = std::make_shared<clock::ManualClock>();
  testing::Lines server_log_;
};

TEST_P(MatchTest, FromJoinToWinnerToTheNextMatch) {
  const int n = GetParam();
  // The null output function is what makes this a server game.
  auto made = NewGame(4, nullptr, server_log_.Sink(), nullptr, clk_);
  ASSERT_TRUE(made.has_value());
  auto server_game = *made;
  auto server = std::make_shared<ServerSide>(server_game, clk_, n);

  // A deque keeps references to its elements valid as it grows at the end, which the join
  // callbacks need because they capture `c` by reference.
  std::deque<Client> clients;
  for (int i = 0; i < n; ++i) {
    auto [server_end, client_end] = NewLocalConnPair(clk_);
    server->Serve(server_end);
    auto& c = clients.emplace_back();
    c.name = "player" + std::to_string(i + 1);
    c.conn = client_end;
    JoinGameAsync(client_end, c.name, 0, std::nullopt, c.log.Sink(), nullptr, clk_,
                  [&c](JoinResult r) {
                    ASSERT_TRUE(r.has_value());
                    c.game = *r;
                  });
    clk_->RunDue();
    // With three players, the first two joins must still be pending here; the third brings the
    // count to `n` and starts the match, so it isn't checked.
    if (i + 1 < n) {
      EXPECT_FALSE(c.game) << "the join waits for the first start";
    }
  }

  std::int64_t seed1;
  {
    std::lock_guard lock(*server_game);
    seed1 = server_game->Seed;
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c.game) << c.name;
    std::lock_guard lock(*c.game);
    EXPECT_EQ(c.game->Seed, seed1) << "every client deals from the server's seed";
    EXPECT_EQ(c.game->Players.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(c.game->Players.at(c.game->LocalPlayer)->Name, c.name);
  }

  // Everyone but the last player stacks pieces until topping out.
  for (int i = 0; i + 1 < n; ++i) {
    // The limit of 60 drops turns a player who never tops out into a failed assertion below
    // instead of an endless loop.
    for (int drops = 0; drops < 60 && !LocalOver(clients[i]); ++drops) {
      clients[i].game->ProcessAction("hard-drop");
      clk_->RunDue();
    }
    ASSERT_TRUE(LocalOver(clients[i])) << clients[i].name;
  }
  // Manual time has to move for the server's periodic work to run, which is what ends the match
  // once the reports are in.
  clk_->Advance(850ms);

  const std::string winner = clients.back().name;
  for (auto& c : clients) {
    {
      std::lock_guard lock(*c.game);
      EXPECT_TRUE(c.game->GameOverL()) << c.name << " saw the end of the match";
    }
    EXPECT_THAT(c.log.Take(), Contains(HasSubstr("* Winner: " + winner + " - "))) << c.name;
  }

  // The next match starts 7 s after the end, on every client with the new seed.
  clk_->Advance(7s);
  std::int64_t seed2;
  {
    std::lock_guard lock(*server_game);
    seed2 = server_game->Seed;
    EXPECT_TRUE(server_game->Started);
  }
  EXPECT_NE(seed2, seed1);
  for (auto& c : clients) {
    std::lock_guard lock(*c.game);
    EXPECT_EQ(c.game->Seed, seed2) << c.name;
    EXPECT_TRUE(c.game->Started);
    EXPECT_FALSE(c.game->GameOverL());
    auto& m = *c.game->Players.at(c.game->LocalPlayer)->Matrix;
    std::lock_guard ml(m);
    EXPECT_FALSE(m.GameOver);
    EXPECT_TRUE(m.P) << "a fresh piece for the new match";
  }
}

// The same road on real threads (an io_context run by four), for the race detector: the
// test thread presses keys while timers, connections and the server side run elsewhere.
TEST(MatchThreadsTest, TwoClientsPlayToAWinnerOnAThreadPool) {
  boost::asio::io_context io;
  // Without the guard, run() could return on every thread before the first handler is queued.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto clk = clock::NewAsioClock(io);

  testing::Lines server_log;
  auto server_game = *NewGame(4, nullptr, server_log.Sink(), nullptr, clk);
  auto server = std::make_shared<ServerSide>(server_game, clk, 2);
  std::deque<Client> clients(2);
  // Serve holds connections weakly, so these references keep the server ends alive until their
  // joins are handled, and let the teardown close them.
  std::vector<std::shared_ptr<Conn>> server_ends;
  for (int i = 0; i < 2; ++i) {
    auto [server_end, client_end] = NewLocalConnPair(clk);
    server->Serve(server_end);
    server_ends.push_back(server_end);
    clients[i].name = "p" + std::to_string(i + 1);
    clients[i].conn = client_end;
  }
  // A join returns only once the match starts, and that needs both players, so the first must wait
  // on another thread while the second runs here.
  auto joins = std::async(std::launch::async, [&] {
    return JoinGame(clients[0].conn, "p1", 0, std::nullopt, clients[0].log.Sink(), nullptr, clk);
  });
  auto second = JoinGame(
      clients[1].conn, "p2", 0, std::nullopt, clients[1].log.Sink(), [](event::DrawObject) {}, clk);
  auto first = joins.get();
  ASSERT_TRUE(first.has_value() && *first);
  ASSERT_TRUE(second.has_value() && *second);
  clients[0].game = *first;
  clients[1].game = *second;

  auto local_over = [](Game& g) {
    std::lock_guard lock(g);
    auto& m = *g.Players.at(g.LocalPlayer)->Matrix;
    std::lock_guard ml(m);
    return m.GameOver;
  };
  // One deadline covers both waiting loops, so they share 20 s in total.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!local_over(*clients[0].game) && std::chrono::steady_clock::now() < deadline) {
    for (const char* action : {"move-left", "rotate-cw", "hard-drop"}) {
      clients[0].game->ProcessAction(action);
      // The second client gets a soft drop wherever the first gets a hard drop, so the first
      // stacks up sooner and p2 wins. Comparing with a std::string compares the text, not the
      // pointers.
      clients[1].game->ProcessAction(action == std::string("hard-drop") ? "soft-drop" : action);
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(local_over(*clients[0].game));
  // The winner notice follows the end of the match on the wire.
  std::vector<std::string> seen;
  // Lines are gathered in `seen` across polls, so the final check can search and print all of
  // them.
  auto announced = [&] {
    for (auto& l : clients[1].log.Take()) seen.push_back(l);
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& l) { return l.starts_with("* Winner: p2 - "); });
  };
  while (!announced() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(seen, Contains(HasSubstr("* Winner: p2 - ")));
  {
    std::lock_guard lock(*clients[1].game);
    EXPECT_TRUE(clients[1].game->GameOverL()) << "the server's distribution ended the match";
  }

  // Client timers stop first, so no game step is scheduled during the teardown. Ids follow the
  // order of arrival, which the threads decide, so both are removed whichever client holds them;
  // removing the last player also stops the server game and its timers.
  for (auto& c : clients) c.game->StopTimers();
  server_game->RemovePlayer(1);
  server_game->RemovePlayer(2);
  for (auto& c : server_ends) c->Close();
  for (auto& c : clients) c.conn->Close();
  // Releasing the guard and stopping the context makes run() return on all four threads, which
  // must be joined before their thread objects are destroyed.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// Two players need one to top out, three need two in turn; the cases are named 2Players and
// 3Players.
INSTANTIATE_TEST_SUITE_P(Players, MatchTest, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Players"; });

}  // namespace
}  // namespace quadrel::game
