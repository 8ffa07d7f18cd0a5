// The server on a pool of single-threaded io_contexts: players accepted on any of them
// meet in their games, whose connections move onto the game's context at the join.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "pkg/clock/asio_pool.h"
#include "pkg/net/net_testing.h"
#include "pkg/server/server.h"

namespace quadrel::game {
namespace {

using testing::LineClient;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kPoolWait = 10000ms;

boost::json::object PoolParse(const std::string& line) {
  return boost::json::parse(line).as_object();
}

// Eight players in two games of four on three contexts; each sends numbered chat lines
// between playfield reports as soon as it has joined, so lines are in flight while its
// connection moves.
TEST(ServerPoolTest, PlayersOnEveryContextMeetAndNothingIsLostAtTheMove) {
  clock::AsioPool pool(3);
  TempDir dir;
  ServerSettings settings;
  settings.auto_start_delay = 200ms;
  settings.chat_burst = 1000;  // the chat lines are the probe, not the rule
  auto made = NewServer({}, kLogStandard, pool.clock(), settings);
  ASSERT_TRUE(made.has_value());
  auto server = *made;
  const std::string path = dir.Path("pool.sock");
  ASSERT_TRUE(server->Listen(pool.context(0), path).has_value());
  pool.Start();

  constexpr int kPlayers = 8;
  constexpr int kLines = 30;
  const std::string report =
      R"({"cmd":12,"Data":{"m":{"0":{"M":null,"P":{"pp":{"X":0,"Y":5},)"
      R"("pm":[{"X":0,"Y":0},{"X":1,"Y":0},{"X":2,"Y":0},{"X":1,"Y":1}]}}}}})";
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kPlayers; ++i) {
    clients.push_back(std::make_unique<LineClient>(path));
    auto& c = *clients.back();
    ASSERT_TRUE(c.SendLine(
        fmt::format(R"({{"cmd":7,"Data":{{"n":"p{}","g":{},"l":{{"ID":0}}}}}})", i, 1 + i / 4)));
    // Lines read before the join is done would carry no player yet; these follow the
    // answer at once, while the connection moves.
    ASSERT_TRUE(
        c.ReadUntil([](const std::string& l) { return PoolParse(l).at("cmd") == 7; }, kPoolWait));
    std::string burst;
    for (int k = 0; k < kLines; ++k) {
      burst += fmt::format(R"({{"cmd":5,"Data":{{"m":"p{} {}"}}}})", i, k) + "\n";
      if (k % 5 == 0) burst += report + "\n";
    }
    ASSERT_TRUE(c.SendRaw(burst));
  }
  // Each player sees the lines of everyone who joined after it (and its own) from the
  // first to the last, and a tail of the lines of those who joined before it; each run of
  // lines once and in order.
  for (int i = 0; i < kPlayers; ++i) {
    const int first = i / 4 * 4;
    std::map<int, int> next;  // sender -> next number expected
    auto complete = [&] {
      for (int j = i; j < first + 4; ++j) {
        if (next[j] != kLines) return false;
      }
      return true;
    };
    auto done = clients[i]->ReadUntil(
        [&](const std::string& line) {
          auto o = PoolParse(line);
          if (o.at("cmd").as_int64() != 5) return false;
          const auto& data = o.at("Data").as_object();
          const auto* p = data.if_contains("p");
          if (!p || p->as_int64() <= 0) return false;  // a server notice
          std::string text(data.at("m").as_string());
          const auto space = text.find(' ');
          const int from = std::stoi(text.substr(1, space - 1));
          const int n = std::stoi(text.substr(space + 1));
          EXPECT_EQ(from / 4, i / 4) << "a line from another game";
          if (from < i && next.count(from) == 0) next[from] = n;  // joined earlier
          EXPECT_EQ(n, next[from]) << "player " << i << " from " << from;
          next[from] = n + 1;
          return complete();
        },
        kPoolWait);
    ASSERT_TRUE(done.has_value()) << "player " << i << " saw " << clients[i]->Seen().size()
                                  << " lines";
  }
  EXPECT_EQ(server->StatsTotals().Players, kPlayers);
  server->Stop();
  // Before the pool stops, the closed connections hand their ends to their handlers (which
  // hold their players): every socket closed, then each context's queue run through a few
  // times, as each step of a close posts the next.
  for (auto& c : clients) EXPECT_TRUE(c->Closed(kPoolWait));
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < pool.size(); ++i) {
      std::promise<void> ran;
      boost::asio::post(pool.context(i), [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
  pool.Stop();
}

}  // namespace
}  // namespace quadrel::game
