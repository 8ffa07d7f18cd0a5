// A recorded match replayed at 1x shows, at every step, the playfields a spectator of the
// live match received: two bots play on a real server with --record while a spectator on a
// real socket keeps every command it gets; the recording, read back and replayed in virtual
// time, is compared with those frames cell by cell. Then the client program plays the file
// in a real terminal, and refuses one from a newer version.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/quadrel/client_e2e.h"
#include "cmd/quadrel/replay_player.h"
#include "pkg/bot/bot.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/net/conn.h"
#include "pkg/replay/match_file.h"
#include "pkg/replay/reader.h"

namespace quadrel::client {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A spectator that keeps what it receives and answers the server's pings.
struct Spectator : std::enable_shared_from_this<Spectator> {
  std::shared_ptr<game::Conn> conn;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<game::GameCommandAny> got;
  bool closed = false;

  void Next() {
    // Weakly: the connection keeps the handler, and the spectator keeps the connection.
    conn->Receive([weak = weak_from_this()](std::optional<game::GameCommandAny> c) {
      auto self = weak.lock();
      if (!self) return;
      if (!c) {
        std::lock_guard lock(self->mu);
        self->closed = true;
        self->cv.notify_all();
        return;
      }
      if (const auto* ping = std::get_if<game::GameCommandPing>(&*c))
        self->conn->Write(game::GameCommandPong{.Message = ping->Message});
      {
        std::lock_guard lock(self->mu);
        self->got.push_back(*c);
      }
      self->cv.notify_all();
      self->Next();
    });
  }
  // The winner, and the distribution after it that shows the end. mu held.
  bool SawEnd() const {
    bool winner = false;
    for (const auto& c : got) {
      if (const auto* over = std::get_if<game::GameCommandGameOver>(&c);
          over && !over->Winner.empty())
        winner = true;
      if (winner && std::holds_alternative<game::GameCommandUpdateMatrix>(c)) return true;
    }
    return false;
  }
};

// A playfield as a client shows it, but for the fade of a knocked-out playfield, which each
// viewer runs on its own clock: faded cells count as the solid ones they were.
std::string Unfaded(const mino::Matrix& m) {
  auto copy = mino::NewMatrix(0, 0, 0, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
  {
    std::lock_guard lock(m);
    copy->M = m.M;
    copy->P = m.P;
    copy->PlayerName = m.PlayerName;
    copy->GarbageSent = m.GarbageSent;
    copy->GarbageReceived = m.GarbageReceived;
    copy->Speed = m.Speed;
    copy->GameOver = m.GameOver;
  }
  for (auto& b : copy->M)
    if (mino::IsGhost(b)) b = static_cast<mino::Block>(b + mino::kGhostOffset);
  return mino::MarshalJSON(*copy);
}

// Each distribution the spectator got during the first match (from its start to the
// distribution after the winner, which shows the end): the playfields as received, and as a
// client shows them (a client-side game that takes every command the spectator got).
struct Live {
  std::vector<std::map<std::int32_t, std::string>> received, shown;
};
Live LiveFrames(const std::vector<game::GameCommandAny>& got) {
  Live out;
  auto made = game::NewGame(
      4, [](const game::GameCommandAny&) {}, nullptr, nullptr,
      std::make_shared<clock::ManualClock>());
  EXPECT_TRUE(made);
  auto client = *made;
  bool started = false, over = false;
  for (const auto& c : got) {
    if (const auto* j = std::get_if<game::GameCommandJoinGame>(&c); j && j->PlayerID > 0) {
      std::lock_guard lock(*client);
      client->LocalPlayer = j->PlayerID;
    }
    client->HandleCommand(c);
    if (std::holds_alternative<game::GameCommandStartGame>(c)) started = true;
    if (const auto* g = std::get_if<game::GameCommandGameOver>(&c); g && !g->Winner.empty())
      over = true;
    const auto* u = std::get_if<game::GameCommandUpdateMatrix>(&c);
    if (!started || !u) continue;
    std::map<std::int32_t, std::string> received, shown;
    for (const auto& [id, m] : u->Matrixes) {
      received[id] = mino::MarshalJSON(*m);
      std::lock_guard lock(*client);
      shown[id] = Unfaded(*client->Players.at(id)->Matrix);
    }
    out.received.push_back(std::move(received));
    out.shown.push_back(std::move(shown));
    if (over) break;
  }
  client->StopTimers();
  return out;
}

std::optional<fs::path> FinishedRecording(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".") && name.ends_with(replay::kGzipSuffix)) return e.path();
  }
  return std::nullopt;
}

TEST(ReplayEndToEnd, AReplayShowsWhatTheSpectatorSawLive) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
  const std::string sock = (t.Dir() / "server.sock").string();
  const fs::path dir = t.Dir() / "recordings";
  t.Start("server", {QUADREL_SERVER_BINARY, "--listen-socket", sock, "--record", dir.string()});
  auto deadline = std::chrono::steady_clock::now() + kScreenDeadline;
  while (!fs::exists(sock) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(sock)) << t.Capture("server");

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  auto clock = clock::NewAsioClock(io);
  std::shared_ptr<bot::Bot> alpha, beta;
  auto spectator = std::make_shared<Spectator>();
  struct Stop {
    std::shared_ptr<bot::Bot>& alpha;
    std::shared_ptr<bot::Bot>& beta;
    std::shared_ptr<Spectator>& spectator;
    boost::asio::io_context& io;
    std::thread& thread;
    decltype(work)& guard;
    ~Stop() {
      if (alpha) alpha->Stop();
      if (beta) beta->Stop();
      if (spectator->conn) spectator->conn->Close();
      guard.reset();
      io.stop();
      thread.join();
    }
  } stop{alpha, beta, spectator, io, io_thread, work};

  // alpha waits in game 1, the spectator arrives, beta joins: the match starts 2 s later.
  // beta plays badly on purpose, so that the match ends soon.
  auto start_bot = [&](const std::string& name, int blunders) {
    auto conn = game::Connect(io, clock, sock);
    EXPECT_TRUE(conn.has_value()) << conn.error().What();
    bot::BotSettings settings;
    settings.name = name;
    settings.game_id = 1;
    settings.pieces_per_minute = 600;
    settings.blunder_percent = blunders;
    return conn ? bot::Bot::Start(*conn, clock, settings) : nullptr;
  };
  alpha = start_bot("alpha", 0);
  ASSERT_TRUE(alpha);
  auto conn = game::Connect(io, clock, sock);
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  spectator->conn = *conn;
  spectator->Next();
  spectator->conn->Write(game::GameCommandJoinGame{.Name = "eve", .GameID = 1, .Watch = true});
  beta = start_bot("beta", 60);
  ASSERT_TRUE(beta);

  {
    std::unique_lock lock(spectator->mu);
    const bool over = spectator->cv.wait_for(lock, std::chrono::seconds(150),
                                             [&] { return spectator->SawEnd(); });
    ASSERT_TRUE(over) << "no winner; the spectator got " << spectator->got.size() << " commands";
  }
  std::optional<fs::path> file;
  deadline = std::chrono::steady_clock::now() + kScreenDeadline;
  while (!(file = FinishedRecording(dir)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(file) << "no recording in " << dir;
  std::vector<game::GameCommandAny> got;
  {
    std::lock_guard lock(spectator->mu);
    got = spectator->got;
  }
  const Live live = LiveFrames(got);
  ASSERT_GE(live.received.size(), 3u);

  auto rec = replay::ReadRecordingFile(*file);
  ASSERT_TRUE(rec) << rec.error().message;
  ASSERT_EQ(rec->header.players.size(), 2u);
  EXPECT_EQ(rec->header.players[0].name, "alpha");
  EXPECT_EQ(rec->header.players[1].name, "beta");
  // The recording's distributions are the live ones, in order.
  std::vector<std::int64_t> times;
  std::vector<std::map<std::int32_t, std::string>> recorded;
  for (const auto& f : rec->frames) {
    if (times.empty() || times.back() != f.t) {
      times.push_back(f.t);
      recorded.emplace_back();
    }
    recorded.back()[f.player] = mino::MarshalJSON(*f.playfield);
  }
  ASSERT_EQ(recorded.size(), live.received.size());
  for (std::size_t k = 0; k < recorded.size(); ++k)
    EXPECT_EQ(recorded[k], live.received[k]) << "step " << k;

  // Replayed at 1x: after every tick the screen's game shows what the spectator's client
  // showed after the latest distribution up to the replay's time, cell by cell; every
  // distribution is shown.
  auto manual = std::make_shared<clock::ManualClock>();
  auto player = ReplayPlayer::Make(*rec, manual, nullptr, nullptr);
  player->Start();
  std::vector<bool> shown(recorded.size(), false);
  for (int tick = 0; !player->Ended() && tick < 100000; ++tick) {
    manual->Advance(kReplayTick);
    std::size_t k = 0;
    while (k < times.size() && times[k] <= player->Position()) ++k;
    if (k == 0) continue;
    --k;
    shown[k] = true;
    for (const auto& [id, json] : live.shown[k]) {
      std::shared_ptr<mino::Matrix> m;
      {
        std::lock_guard lock(*player->Game());
        m = player->Game()->Players.at(id)->Matrix;
      }
      ASSERT_EQ(Unfaded(*m), json) << "player " << id << " at step " << k;
    }
  }
  EXPECT_TRUE(player->Ended());
  for (std::size_t k = 0; k < shown.size(); ++k) EXPECT_TRUE(shown[k]) << "step " << k;
  player->Stop();

  // The program plays it in a real terminal, to the figures at the end.
  t.Start("replay", {QUADREL_CLIENT_BINARY, "--replay", file->string()}, 120, 45);
  ASSERT_TRUE(t.WaitForText("replay", "Recorded match of game 1")) << t.Capture("replay");
  ASSERT_TRUE(t.WaitForText("replay", "beta")) << t.Capture("replay");
  t.Keys("replay", "+");
  t.Keys("replay", "+");
  t.Keys("replay", "+");
  ASSERT_TRUE(t.WaitForText("replay", "Winner: " + rec->end.winner)) << t.Capture("replay");
  EXPECT_TRUE(t.WaitForText("replay", "alpha: garbage sent")) << t.Capture("replay");
  t.Keys("replay", "q");
}

TEST(ReplayEndToEnd, ARecordingFromANewerVersionIsRefused) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
  const fs::path file = t.Dir() / "newer.jsonl";
  std::ofstream(file) << "{\"quadrel-recording\":2,\"seed\":1,\"layout\":\"new\"}\n";
  const fs::path cut = t.Dir() / "cut.jsonl";
  std::ofstream(cut) << "{\"quadrel-recording\":1,\"seed\":1,\"game\":1,\"name\":\"q\",\"started\":"
                        "\"\",\"players\":[]}\n{\"t\":850,\"u\":{\"cmd\":12";
  for (const auto& [path, text] :
       {std::pair{file, file.string() +
                            ": line 1: recording of version 2, newer than this program reads (up "
                            "to 1): a newer quadrel plays it"},
        std::pair{cut, cut.string() + ": line 2: cut short (the last line has no line feed)"}}) {
    const std::string pane = path.stem().string();
    t.Start(pane, {"sh", "-c",
                   ShellQuote(QUADREL_CLIENT_BINARY) + " --replay " + ShellQuote(path.string()) +
                       "; echo status $?; sleep 600"});
    EXPECT_TRUE(t.WaitForText(pane, "failed to read recording: ")) << t.Capture(pane);
    EXPECT_TRUE(t.WaitForText(pane, "status 1")) << t.Capture(pane);
    std::string shown = t.Capture(pane);
    std::string joined;
    for (char c : shown)
      if (c != '\n') joined += c;
    EXPECT_NE(joined.find(text), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace quadrel::client
