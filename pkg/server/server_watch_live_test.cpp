// A spectator over a real socket that stops reading: dropped like a player, and the players
// keep getting everything in time meanwhile.

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/net/net_testing.h"
#include "pkg/server/server.h"

namespace quadrel::game {
namespace {

using testing::IoPool;
using testing::LineClient;
using testing::TempDir;

using namespace std::chrono_literals;

bool IsCommand(const std::string& line, std::int64_t cmd) {
  auto v = boost::json::parse(line);
  return v.as_object().at("cmd").as_int64() == cmd;
}

TEST(ServerWatchLiveTest, SpectatorThatStopsReadingIsDroppedAndThePlayersAreNotHeldUp) {
  constexpr auto kDeadline = 20s;
  IoPool pool(2);
  TempDir dir;
  ServerSettings settings;
  settings.auto_start_delay = 100ms;
  settings.chat_burst = 100000;  // the chat lines are the bulk that fills the spectator's link
  auto made = NewServer({}, kLogStandard, pool.clock(), settings);
  ASSERT_TRUE(made.has_value());
  auto server = std::move(*made);
  const std::string path = dir.Path("watch.sock");
  ASSERT_TRUE(server->Listen(pool.io(), path).has_value());

  LineClient alice(path), bob(path), eve(path);
  ASSERT_TRUE(alice.SendLine(R"({"cmd":7,"Data":{"n":"alice","g":1,"l":{"ID":0}}})"));
  ASSERT_TRUE(alice.ReadUntil([](const std::string& l) { return IsCommand(l, 7); }, kDeadline));
  ASSERT_TRUE(bob.SendLine(R"({"cmd":7,"Data":{"n":"bob","g":1,"l":{"ID":0}}})"));
  // In before the first line is sent: joins on other connections are handled meanwhile.
  ASSERT_TRUE(bob.ReadUntil([](const std::string& l) { return IsCommand(l, 7); }, kDeadline));
  ASSERT_TRUE(eve.SendLine(R"({"cmd":7,"Data":{"n":"eve","g":1,"l":{"ID":0},"w":true}})"));
  ASSERT_TRUE(eve.ReadUntilContains(R"("w":true)", kDeadline));
  ASSERT_EQ(server->Spectators(), 1);
  // From here on eve reads nothing.

  const std::string bulk(60000, 'x');
  bool eve_dropped = false;
  int lines = 0;
  // The spectator's output passes the 1 MiB bound after the socket's buffers fill; far more
  // than both is sent before giving up.
  for (; lines < 400 && !eve_dropped; ++lines) {
    const std::string marker = fmt::format("{} {}", lines, bulk);
    ASSERT_TRUE(alice.SendLine(fmt::format(R"({{"cmd":5,"Data":{{"m":"{}"}}}})", marker)));
    for (LineClient* player : {&alice, &bob}) {
      ASSERT_TRUE(player->ReadUntilContains(marker, kDeadline)) << "line " << lines;
    }
    // Its Pings would keep it alive for the silence rule; only its not reading is wrong.
    eve_dropped = !eve.SendLine(R"({"cmd":2,"Data":{"m":"a1"}})");
  }
  // Otherwise the stream must end once what it holds is read.
  if (!eve_dropped) eve_dropped = eve.Closed(kDeadline);
  RecordProperty("lines_until_dropped", lines);
  EXPECT_TRUE(eve_dropped) << "after " << lines << " lines of 60 kB";
  EXPECT_LT(lines, 400);
  // The players are still served: a last line reaches both.
  ASSERT_TRUE(bob.SendLine(R"({"cmd":5,"Data":{"m":"still here"}})"));
  for (LineClient* player : {&alice, &bob}) {
    EXPECT_TRUE(player->ReadUntilContains("still here", kDeadline));
  }
  // Stop closes a spectator as it closes the players.
  LineClient sam(path);
  ASSERT_TRUE(sam.SendLine(R"({"cmd":7,"Data":{"n":"sam","g":1,"l":{"ID":0},"w":true}})"));
  ASSERT_TRUE(sam.ReadUntilContains(R"("w":true)", kDeadline));
  server->Stop();
  EXPECT_TRUE(sam.Closed(kDeadline)) << "a spectator still connected after Stop";
  std::weak_ptr<Server> held = server;
  server.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return held.expired(); }))
      << "the server is still held after Stop";
  pool.Stop();
}

}  // namespace
}  // namespace quadrel::game
