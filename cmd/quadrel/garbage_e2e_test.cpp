// A clear on one side shows garbage pending on the other: a player in a real terminal and
// a peer that clears rows. The peer is a bot on the same connection code as any client, so
// that its clears come within seconds instead of depending on how a script plays.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/quadrel/client_e2e.h"
#include "pkg/bot/bot.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/net/conn.h"

namespace quadrel::client {
namespace {

using namespace testing;

// The figure under "Pending" in the side panel, if the screen shows one.
std::optional<int> PendingFigure(const std::string& capture) {
  std::vector<std::string> lines;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto at = lines[i].find("Pending");
    if (at == std::string::npos) continue;
    for (std::size_t j = i + 1; j < lines.size() && j <= i + 3; ++j) {
      if (lines[j].size() <= at) continue;
      const std::string under = lines[j].substr(at, 10);
      const auto digit = under.find_first_of("0123456789");
      if (digit != std::string::npos) return std::stoi(under.substr(digit));
    }
  }
  return std::nullopt;
}

TEST(GarbageEndToEnd, AClearOnOneSideShowsGarbagePendingOnTheOther) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
  const std::string sock = (t.Dir() / "server.sock").string();
  t.Start("server", {QUADREL_SERVER_BINARY, "--listen-socket", sock});
  const auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(sock)) << t.Capture("server");

  // The peer waits in game 1; the player finds it first in the list (most players first).
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  auto clock = clock::NewAsioClock(io);
  auto conn = game::Connect(io, clock, sock);
  std::shared_ptr<bot::Bot> peer;
  struct Stop {
    std::shared_ptr<bot::Bot>& peer;
    boost::asio::io_context& io;
    std::thread& thread;
    decltype(work)& guard;
    ~Stop() {
      if (peer) peer->Stop();
      guard.reset();
      io.stop();
      thread.join();
    }
  } stop{peer, io, io_thread, work};
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  bot::BotSettings settings;
  settings.name = "peer";
  settings.game_id = 1;
  settings.pieces_per_minute = 240;
  peer = bot::Bot::Start(*conn, clock, settings);

  t.Start("alice", {QUADREL_CLIENT_BINARY, "--server", sock, "--nick", "alice"});
  ASSERT_TRUE(t.WaitForText("alice", "Play")) << t.Capture("alice");
  t.Keys("alice", "Enter");
  ASSERT_TRUE(t.WaitForText("alice", "Found ")) << t.Capture("alice");
  t.Keys("alice", "Enter");
  ASSERT_TRUE(t.WaitForText("alice", "Starting game")) << t.Capture("alice");

  bool ok = false;
  const std::string screen = t.WaitFor(
      "alice", [](const std::string& s) { return PendingFigure(s).value_or(0) > 0; }, &ok);
  EXPECT_TRUE(ok) << "no garbage pending after the peer's clears (peer sent "
                  << peer->Counters().garbage_sent << "):\n"
                  << screen;
  EXPECT_GT(peer->Counters().garbage_sent, 0);
}

}  // namespace
}  // namespace quadrel::client
