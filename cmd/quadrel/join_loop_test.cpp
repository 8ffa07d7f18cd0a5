#include "cmd/quadrel/join_loop.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/pause.h"
#include "cmd/quadrel/shutdown.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/net_testing.h"
#include "pkg/server/server.h"
#include "pkg/wire/command.h"

namespace quadrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using game::testing::IoPool;
using game::testing::TempDir;

TEST(NewGameListingTest, TextsOfTheFormBecomeTheListing) {
  struct Case {
    JoinRequest request;
    game::ListedGame want;
  };
  const Case cases[] = {
      {{kJoinNewGame, "  my game ", "8", "60"},
       {.Name = "my game", .MaxPlayers = 8, .SpeedLimit = 60}},
      {{kJoinNewGame, "", "", "x1"}, {.Name = "quadrel"}},
      {{kJoinNewGame, "g", "+3", "-4"}, {.Name = "g", .MaxPlayers = 3, .SpeedLimit = -4}},
      {{kJoinNewGame, "g", "99999999999", "1 "}, {.Name = "g"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewGameListing(c.request), c.want) << c.request.name;
}

TEST(CustomMatrixTest, PairsFillCellsAndBadTokensNameTheirPosition) {
  struct Case {
    std::string cells;
    std::vector<std::pair<int, int>> filled;
    std::string error;
  };
  const Case cases[] = {
      {"0,0,1,0,2,0", {{0, 0}, {1, 0}, {2, 0}}, ""},
      {"3", {}, ""},                           // a lone x is only remembered
      {"4,1,5", {{4, 1}}, ""},                 // so is a trailing one
      {"-1,0,10,0,0,99,9,23", {{9, 23}}, ""},  // outside the playfield: unchanged
      {"0,x", {}, "failed to parse custom matrix on token #1"},
      {"1,1,2,,3", {{1, 1}}, "failed to parse custom matrix on token #3"},
      {"0x1,0", {}, "failed to parse custom matrix on token #0"},
  };
  for (const auto& c : cases) {
    auto m = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
    std::lock_guard lock(*m);
    auto r = FillCustomMatrixL(*m, c.cells);
    EXPECT_EQ(r ? "" : r.error().What(), c.error) << c.cells;
    std::vector<std::pair<int, int>> filled;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 10; ++x)
        if (m->Block(x, y) == mino::BlockGarbage) filled.emplace_back(x, y);
    EXPECT_EQ(filled, c.filled) << c.cells;
  }
}

// A client's io as the program runs it, one thread, and the bookkeeping of the shutdown.
class JoinFixture : public ::testing::Test {
 protected:
  JoinFixture() {
    env_.io = &io_.io();
    env_.clock = io_.clock();
    env_.temp_root = root_.Path("");
    env_.set_title_visible = [this](bool visible) { title_.push_back(visible); };
    env_.conn_settings.dial_attempts = 3;
    shutdown_.stop_application = [this] { ++stops_; };
    shutdown_.save_config = [this]() -> std::expected<void, Error> {
      ++saves_;
      return {};
    };
    shutdown_.print = [this](std::string_view line) { printed_.emplace_back(line); };
  }
  ~JoinFixture() override {
    if (auto g = state_.JoinedGame()) g->StopTimers();
    if (auto c = state_.Connection()) c->Close();
    ForgetPractice(state_);
    // A stopped practice server lets go of everything once its connections have ended on
    // the io: nothing may keep it alive after the client has forgotten it.
    auto end = std::chrono::steady_clock::now() + 30s;
    for (auto& weak : servers_) {
      while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      EXPECT_TRUE(weak.expired()) << "a practice server outlived its shutdown";
    }
  }
  // Remembers the practice server of the moment, to check that it is released.
  void Track() {
    if (auto s = state_.PracticeServer()) servers_.push_back(s);
  }
  std::vector<std::weak_ptr<game::Server>> servers_;
  // The message view, for tests that set it as the sink (the fixture's end may still log).
  std::mutex log_mu_;
  std::vector<std::string> logged_;

  std::vector<mino::Block> LocalRow0() {
    auto g = state_.JoinedGame();
    std::shared_ptr<mino::Matrix> m;
    {
      std::lock_guard lock(*g);
      m = g->Players.at(g->LocalPlayer)->Matrix;
    }
    std::lock_guard lock(*m);
    std::vector<mino::Block> row;
    for (int x = 0; x < 4; ++x) row.push_back(m->Block(x, 0));
    return row;
  }

  IoPool io_{1};
  TempDir root_;
  ClientState state_;
  JoinEnv env_;
  ShutdownEnv shutdown_;
  std::vector<bool> title_;
  int stops_ = 0, saves_ = 0;
  std::vector<std::string> printed_;
};

TEST_F(JoinFixture, PracticeRunsOnAPrivateSocketThatShutdownRemoves) {
  state_.SetCustomMatrix("0,0,1,0,2,0");
  state_.SetNickname("solo");
  ASSERT_TRUE(state_.RequestJoin({.game_id = -5}));  // any negative but -2 is practice
  state_.CloseJoins();
  auto ran = RunJoinLoop(state_, env_);
  ASSERT_TRUE(ran) << ran.error().What();
  Track();

  const std::string dir = state_.PracticeDirectory();
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root_.Path("")).parent_path());
  EXPECT_THAT(fs::path(dir).filename().string(), ::testing::StartsWith("quadrel"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(dir + "/quadrel.sock"));
  EXPECT_TRUE(state_.Joined());
  EXPECT_EQ(title_, std::vector<bool>{false});
  ASSERT_TRUE(state_.JoinedGame());
  ASSERT_TRUE(state_.PracticeServer());
  {
    auto g = state_.JoinedGame();
    std::lock_guard lock(*g);
    EXPECT_TRUE(g->Started);
    EXPECT_EQ(g->Players.at(g->LocalPlayer)->Name, "solo");
  }
  using mino::BlockEmpty, mino::BlockGarbage;
  EXPECT_EQ(LocalRow0(),
            (std::vector<mino::Block>{BlockGarbage, BlockGarbage, BlockGarbage, BlockEmpty}));

  // A second practice game replaces the first and is not pre-filled.
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = -1}));
  Track();
  EXPECT_FALSE(fs::exists(dir));
  const std::string second = state_.PracticeDirectory();
  EXPECT_NE(second, dir);
  EXPECT_TRUE(fs::is_socket(second + "/quadrel.sock"));
  EXPECT_EQ(LocalRow0(), std::vector<mino::Block>(4, BlockEmpty));

  ShutDown(state_, shutdown_);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(state_.PracticeServer());
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(printed_.empty());
  ShutDown(state_, shutdown_);  // the application is stopped once
  EXPECT_EQ(stops_, 1);
}

// Practice alone runs on a clock the player can stop: paused, the playfield's time stands
// still while real time passes. With bots, or in any other game, there is no pause.
TEST_F(JoinFixture, PracticeAloneCanPauseAndWithBotsCannot) {
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = kJoinPractice}));
  Track();
  auto pause = state_.Pause();
  ASSERT_TRUE(pause);
  std::shared_ptr<mino::Matrix> own;
  {
    auto g = state_.JoinedGame();
    std::lock_guard lock(*g);
    own = g->Players.at(g->LocalPlayer)->Matrix;
  }
  pause->Toggle();
  const clock::TimePoint frozen = own->Now();
  const auto real = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - real < 5ms) std::this_thread::yield();
  EXPECT_EQ(own->Now(), frozen);
  pause->Toggle();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (own->Now() == frozen && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_NE(own->Now(), frozen) << "time goes on after the resume";

  env_.bots = 1;
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = kJoinPractice}));
  Track();
  EXPECT_FALSE(state_.Pause());
}

// The practice directory removed mid-game: the player is told, the game's own connection
// goes on, the server can be reached again at a fresh path, and nothing is left at the end.
TEST_F(JoinFixture, ARemovedPracticeDirectoryIsReportedAndReplaced) {
  state_.SetMessageSink([this](std::string line) {
    std::lock_guard lock(log_mu_);
    logged_.push_back(std::move(line));
  });
  auto told = [&] {
    std::lock_guard lock(log_mu_);
    return std::count_if(logged_.begin(), logged_.end(), [](const std::string& m) {
      return m.find("was removed or replaced; this game goes on") != std::string::npos;
    });
  };
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = -1}));
  Track();
  const std::string first = state_.PracticeDirectory();
  const auto conn = state_.Connection();
  fs::remove_all(first);

  ASSERT_TRUE(game::testing::WaitUntil([&] { return told() == 1; }, 30s));
  const std::string moved = state_.PracticeDirectory();
  EXPECT_NE(moved, first);
  EXPECT_TRUE(fs::is_socket(moved + "/quadrel.sock"));
  EXPECT_EQ(state_.Connection(), conn);
  EXPECT_FALSE(conn->Terminated());
  {
    auto other = game::Connect(*env_.io, env_.clock, moved + "/quadrel.sock", env_.conn_settings);
    ASSERT_TRUE(other) << other.error().What();
    (*other)->Close();
  }

  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = -1}));
  Track();
  EXPECT_FALSE(fs::exists(moved));
  const std::string second = state_.PracticeDirectory();
  EXPECT_TRUE(fs::is_socket(second + "/quadrel.sock"));
  ShutDown(state_, shutdown_);
  EXPECT_TRUE(fs::is_empty(root_.Path(""))) << "a practice directory was left behind";
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(printed_.empty());
}

// A remote server on a real Unix socket that follows a script: answers the join, starts the
// match, then records every command until the client closes the stream.
class RemoteLineServer {
 public:
  explicit RemoteLineServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listen " + path_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RemoteLineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The commands read, once the client has closed its end (bounded wait).
  std::vector<game::GameCommandAny> CommandsAtEnd() {
    if (ended_.wait_for(30s) != std::future_status::ready) return {};
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      done_.set_value();
      return;
    }
    std::string buf;
    char chunk[4096];
    bool answered = false;
    for (;;) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        auto decoded = game::DecodeLine(std::string_view(buf).substr(0, nl));
        if (!decoded) continue;
        auto* cmd = std::get_if<game::GameCommandAny>(&*decoded);
        if (!cmd || std::holds_alternative<game::GameCommandPing>(*cmd)) continue;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*cmd);
        }
        if (!answered && std::holds_alternative<game::GameCommandJoinGame>(*cmd)) {
          answered = true;
          game::GameCommandJoinGame joined;
          joined.PlayerID = 3;
          std::string out = *game::EncodeCommand(joined).line +
                            *game::EncodeCommand(game::GameCommandStartGame{.Seed = 7}).line;
          [[maybe_unused]] auto w = ::write(c, out.data(), out.size());
        }
      }
    }
    ::close(c);
    done_.set_value();
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<game::GameCommandAny> seen_;
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
};

TEST_F(JoinFixture, RemoteShutdownSendsTheDisconnectBeforeClosing) {
  RemoteLineServer server(root_.Path("remote.sock"));
  state_.SetServerAddress(root_.Path("remote.sock"));
  ASSERT_TRUE(state_.TryRequestJoin({kJoinNewGame, "Friday", "4", "abc"}));
  state_.CloseJoins();
  auto ran = RunJoinLoop(state_, env_);
  ASSERT_TRUE(ran) << ran.error().What();
  ASSERT_TRUE(state_.JoinedGame());
  EXPECT_FALSE(state_.PracticeServer());
  EXPECT_TRUE(state_.PracticeDirectory().empty());

  ShutDown(state_, shutdown_);
  auto seen = server.CommandsAtEnd();
  ASSERT_GE(seen.size(), 2u);
  auto* join = std::get_if<game::GameCommandJoinGame>(&seen.front());
  ASSERT_TRUE(join);
  EXPECT_EQ(join->GameID, 0);
  EXPECT_EQ(join->Listing, (game::ListedGame{.Name = "Friday", .MaxPlayers = 4}));
  EXPECT_TRUE(std::holds_alternative<game::GameCommandDisconnect>(seen.back()))
      << "the last command before the stream closed is the disconnect";
  EXPECT_EQ(saves_, 1);
}

TEST_F(JoinFixture, AnInterruptDuringARemoteGameDisconnectsFirst) {
  RemoteLineServer server(root_.Path("remote.sock"));
  state_.SetServerAddress(root_.Path("remote.sock"));
  auto watcher = WatchSignals(io_.io(), state_);
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = 0}));
  std::promise<int> exited;
  std::thread task(
      [&] { RunShutdownTask(state_, shutdown_, [&](int s) { exited.set_value(s); }); });
  ASSERT_EQ(::raise(SIGINT), 0);
  auto status = exited.get_future();
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready) << "the signal did not end the client";
  task.join();
  EXPECT_EQ(status.get(), 0);
  auto seen = server.CommandsAtEnd();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<game::GameCommandDisconnect>(seen.back()));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(stops_, 1);
}

TEST_F(JoinFixture, FailuresGiveTheMessageToPrint) {
  state_.SetServerAddress(root_.Path("nobody.sock"));
  env_.conn_settings.dial_attempts = 1;
  auto remote = HandleJoin(state_, env_, {.game_id = 0});
  ASSERT_FALSE(remote);
  EXPECT_THAT(remote.error().What(),
              ::testing::StartsWith("failed to connect to " + root_.Path("nobody.sock") + ": "));

  state_.SetCustomMatrix("1,2,z");
  auto practice = HandleJoin(state_, env_, {.game_id = -1});
  ASSERT_FALSE(practice);
  Track();
  EXPECT_EQ(practice.error().What(), "failed to parse custom matrix on token #2");
  const std::string dir = state_.PracticeDirectory();
  EXPECT_TRUE(fs::exists(dir));
  ASSERT_TRUE(PrepareFatalExit(state_, shutdown_));
  EXPECT_FALSE(fs::exists(dir)) << "a fatal exit leaves no practice directory behind";
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(saves_, 1);
  // The application's end asks for the shutdown; the shutdown task must not end the process
  // with status 0 before the fatal message is printed.
  state_.RequestShutdown();
  bool exited = false;
  RunShutdownTask(state_, shutdown_, [&](int) { exited = true; });
  EXPECT_FALSE(exited);
  EXPECT_EQ(saves_, 1);
}

}  // namespace
}  // namespace quadrel::client
