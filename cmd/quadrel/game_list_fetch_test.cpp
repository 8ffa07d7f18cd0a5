/*
 * Checks the game list fetch against a test server over sockets: commands to skip, names to clean,
 * the time limit, and failure before it. The fixture runs the io on its own thread and the limit
 * on a manual clock, and a promise carries the result back to the test's thread. A test starts a
 * fetch, may wait until the server has the request, and then waits for the result.
 */
#include "cmd/quadrel/game_list_fetch.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/title_testing.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/net_testing.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using game::ListedGame;
using testing::ListServer;

// Fetches on a manual clock pumped by a thread of its own, so the sockets progress while the
// 10 s limit is stepped in virtual time.
struct FetchFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  game::testing::VirtualPump pump{clk};
  // Keeps io.run() from returning while no work is pending. It is declared before the thread, so
  // the guard already exists when the thread starts running io.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(io)};
  std::thread io_thread{[this] { io.run(); }};
  std::promise<GameListResult> result;
  std::future<GameListResult> got = result.get_future();

  // The thread uses io, so it is joined before the members are destroyed; destroying a std::thread
  // that is still joinable would end the program.
  ~FetchFixture() override {
    work.reset();
    io.stop();
    io_thread.join();
  }
  void Fetch(const std::string& address) {
    GameListFetchEnv env;
    env.io = &io;
    env.clock = clk;
    env.conn_settings.dial_attempts = 1;
    fetchGameList(env, address, [this](GameListResult r) { result.set_value(std::move(r)); });
  }
  bool Done() { return got.wait_for(0s) == std::future_status::ready; }
  // Waits (in real time, bounded) for the result.
  GameListResult Wait() {
    EXPECT_EQ(got.wait_for(60s), std::future_status::ready);
    // After a timeout the expectation above has already failed, and get() would block with no
    // bound, so an empty result is returned instead.
    return Done() ? got.get() : GameListResult{};
  }
};

TEST_F(FetchFixture, OtherCommandsAreSkippedUntilTheList) {
  const std::vector<ListedGame> games = {{1, "Duel", 2, 2, 0}, {5, "Open", 0, 0, 0}};
  ListServer server({*game::EncodeCommand(game::GameCommandMessage{0, 0, "hello"}).line,
                     *game::EncodeCommand(game::GameCommandListGames{0, games}).line},
                    false);
  Fetch(server.Address());
  auto request = server.Request();
  ASSERT_TRUE(request.has_value());
  auto decoded = game::DecodeLine(*request);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<game::GameCommandAny>(*decoded),
            game::GameCommandAny(game::GameCommandListGames{}));
  auto r = Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, games);
}

// A hostile server's game names are cleaned where received: one row per game in the list.
TEST_F(FetchFixture, ListedNamesAreCleaned) {
  const std::vector<ListedGame> listed = {{1, "first\nsecond\r\nthird", 1, 4, 0},
                                          {2, "tab\there", 0, 0, 0},
                                          {3,
                                           "\xe2\x80\xae"
                                           "desrever",
                                           0, 0, 0},
                                          {4, "\x1b[31mred", 0, 0, 0},
                                          {5, "  Plain game  ", 0, 0, 0}};
  ListServer server({*game::EncodeCommand(game::GameCommandListGames{0, listed}).line}, false);
  Fetch(server.Address());
  ASSERT_TRUE(server.Request().has_value());
  auto r = Wait();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const ListedGame& g : *r) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"firstsecondthird", "tabhere", "desrever", "[31mred",
                                             "Plain game"}));
  // The list takes a header and one row per game.
  const std::string text = GameListText(*r, 0, 0);
  // Two newlines come from the blank line and the header, and the filler adds none, so five games
  // give seven. A newline left in a name would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + static_cast<long>(listed.size()));
}

TEST_F(FetchFixture, NoAnswerWithinTenSeconds) {
  ListServer server({}, false);
  Fetch(server.Address());
  ASSERT_TRUE(server.Request().has_value());  // connected, the limit runs
  // The timer is set before the request is written, so it is already counting when the server has
  // the request. 9999 ms and then 1 ms reach the default limit of 10 s exactly.
  pump.Jump(9999ms);
  EXPECT_FALSE(Done());
  pump.Jump(1ms);
  EXPECT_EQ(Wait(), std::nullopt);
}

TEST_F(FetchFixture, FailsWhenTheStreamEndsOrNobodyListens) {
  {
    ListServer server({*game::EncodeCommand(game::GameCommandMessage{0, 0, "bye"}).line}, true);
    Fetch(server.Address());
    EXPECT_EQ(Wait(), std::nullopt);  // without waiting for the limit: virtual time stands
  }
  // The first promise has been used and get() has emptied its future, so both are replaced before
  // the second fetch.
  result = {};
  got = result.get_future();
  game::testing::TempDir dir;
  Fetch(dir.Path("nobody.sock"));
  EXPECT_EQ(Wait(), std::nullopt);
}

}  // namespace
}  // namespace quadrel::client
