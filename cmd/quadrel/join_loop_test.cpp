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
    auto checked = CheckCustomMatrix(c.cells);  // what the options check
    EXPECT_EQ(checked ? "" : checked.error().What(), c.error) << c.cells;
    std::vector<std::pair<int, int>> filled;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 10; ++x)
        if (m->Block(x, y) == mino::BlockGarbage) filled.emplace_back(x, y);
    EXPECT_EQ(filled, c.filled) << c.cells;
  }
}

// A client's io as the program runs it, one thread, and the bookkeeping of the shutdown and
// of the player's way back to the lobby.
class JoinFixture : public ::testing::Test {
 protected:
  JoinFixture() {
    env_.io = &io_.io();
    env_.clock = io_.clock();
    env_.temp_root = root_.Path("");
    env_.set_title_visible = [this](bool visible) { title_.push_back(visible); };
    env_.show_lobby = [this](const LobbyReturn& where) {
      std::lock_guard lock(mu_);
      lobby_.push_back(where);
    };
    env_.conn_settings.dial_attempts = 3;
    shutdown_.stop_application = [this] { ++stops_; };
    shutdown_.save_config = [this]() -> std::expected<void, Error> {
      ++saves_;
      return {};
    };
    shutdown_.print = [this](std::string_view line) { printed_.emplace_back(line); };
    state_.SetMessageSink([this](std::string line) {
      std::lock_guard lock(mu_);
      logged_.push_back(std::move(line));
    });
  }
  ~JoinFixture() override {
    EndCurrentSession(state_, false);
    // A stopped practice server lets go of everything once its connections have ended on
    // the io: nothing may keep it alive after the client has forgotten it.
    auto end = std::chrono::steady_clock::now() + 30s;
    for (auto& weak : servers_) {
      while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      EXPECT_TRUE(weak.expired()) << "a practice server outlived its shutdown";
    }
    // So does a game once its session has ended: what it holds (its sinks) must not hold it.
    for (auto& weak : games_) {
      while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      EXPECT_TRUE(weak.expired()) << "a joined game outlived its session";
    }
    io_.Stop();  // nothing of the io may run once the state is gone
  }
  // Remembers the practice server and the joined game of the moment, to check that they are
  // released.
  void Track() {
    if (auto s = state_.PracticeServer()) servers_.push_back(s);
    if (auto g = state_.JoinedGame()) games_.push_back(g);
  }
  std::vector<LobbyReturn> Lobby() {
    std::lock_guard lock(mu_);
    return lobby_;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  bool LoggedLine(std::string_view line) {
    auto lines = Logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Handles the join loop's next request (waiting for one).
  void HandleNext() {
    auto next = state_.NextJoin();
    ASSERT_TRUE(next.has_value());
    HandleJoin(state_, env_, *next);
  }
  // Re-joined while joined: once the earlier session's link has ended (its game let go on the
  // io, after the reader's end), neither what that end told the loop nor a late report of it
  // touches the current session.
  void ExpectTheEarlierLinkEndIsNoNews(const std::weak_ptr<game::Game>& earlier_game,
                                       std::uint64_t earlier_session) {
    ASSERT_TRUE(game::testing::WaitUntil([&] { return earlier_game.expired(); }, 30s))
        << "the earlier session's game is still held";
    while (state_.QueuedJoins() > 0) HandleNext();
    const Session now = state_.CurrentSession();
    ASSERT_TRUE(HandleJoin(state_, env_,
                           {.kind = JoinKind::kEnded,
                            .session = earlier_session,
                            .reason = "Connection to server lost"}));
    EXPECT_EQ(state_.CurrentSession(), now);
    EXPECT_TRUE(state_.Joined());
    EXPECT_TRUE(state_.JoinedGame());
    EXPECT_FALSE(LoggedLine(kConnectionLost));
    EXPECT_TRUE(Lobby().empty());
  }
  // Runs HandleJoin on a thread of its own; gives its result, or an error if it has not
  // returned within the deadline (the test goes on either way).
  std::expected<void, Error> JoinWithin(const JoinRequest& request,
                                        std::chrono::seconds deadline = 30s) {
    auto done = std::async(std::launch::async,
                           [this, request] { return HandleJoin(state_, env_, request); });
    if (done.wait_for(deadline) != std::future_status::ready) {
      state_.PostJoinEvent({.kind = JoinKind::kLeave});  // ends the wait, so the thread ends
      done.wait();
      return std::unexpected(Error{"the join did not return in time"});
    }
    return done.get();
  }

  // Copies the first four cells of row 0 of the local player's matrix. The game lock is held only
  // to fetch the matrix pointer and is released before the matrix lock is taken, so the two are
  // never nested here.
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
  std::vector<std::weak_ptr<game::Server>> servers_;
  std::vector<std::weak_ptr<game::Game>> games_;
  std::mutex mu_;  // guards the two below, written on io threads
  std::vector<LobbyReturn> lobby_;
  std::vector<std::string> logged_;
};

TEST_F(JoinFixture, PracticeRunsOnAPrivateSocketThatShutdownRemoves) {
  state_.SetCustomMatrix("0,0,1,0,2,0");
  state_.SetNickname("solo");
  ASSERT_TRUE(state_.RequestJoin({.game_id = -5}));  // any negative but -2 is practice
  state_.CloseJoins();
  RunJoinLoop(state_, env_);
  Track();

  const std::string dir = state_.PracticeDirectory();
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root_.Path("")).parent_path());
  EXPECT_THAT(fs::path(dir).filename().string(), ::testing::StartsWith("quadrel"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_socket(dir + "/quadrel.sock"));
  EXPECT_TRUE(state_.Joined());
  EXPECT_TRUE(state_.CurrentSession().practice);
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

  // A second practice game replaces the first and is not pre-filled; the first one's
  // connection ends on the way, which is no lost link.
  const auto first_conn = state_.Connection();
  const std::uint64_t first_session = state_.CurrentSession().id;
  std::weak_ptr<game::Game> first_game = state_.JoinedGame();
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = -1}));
  Track();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(first_conn->Terminated());
  const std::string second = state_.PracticeDirectory();
  EXPECT_NE(second, dir);
  EXPECT_TRUE(fs::is_socket(second + "/quadrel.sock"));
  EXPECT_EQ(LocalRow0(), std::vector<mino::Block>(4, BlockEmpty));
  // Whatever the first link's end told the loop is about a session that is over.
  ExpectTheEarlierLinkEndIsNoNews(first_game, first_session);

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
  auto told = [&] {
    auto lines = Logged();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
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

// A remote server on a real Unix socket that follows a script: answers the join with the
// given commands, then records every command until the client closes the stream. The test
// can send more and hang up.
class RemoteLineServer {
 public:
  explicit RemoteLineServer(
      std::string path,
      std::vector<game::GameCommandAny> answer = {game::GameCommandJoinGame{.PlayerID = 3},
                                                  game::GameCommandStartGame{.Seed = 7}})
      : path_(std::move(path)), answer_(std::move(answer)) {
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
    Hangup();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& Address() const { return path_; }
  // Writes more commands to the client (once it has joined).
  void Send(const game::GameCommandAny& c) {
    std::lock_guard lock(mu_);
    const std::string line = *game::EncodeCommand(c).line;
    [[maybe_unused]] auto w = ::write(client_, line.data(), line.size());
  }
  // The server goes away: the stream ends at once.
  void Hangup() {
    std::lock_guard lock(mu_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  // The commands read, once the client has closed its end (bounded wait).
  std::vector<game::GameCommandAny> CommandsAtEnd() {
    if (ended_.wait_for(30s) != std::future_status::ready) return {};
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until the client has sent a command of type T.
  template <typename T>
  bool Saw() {
    return game::testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::any_of(seen_.begin(), seen_.end(),
                             [](const auto& c) { return std::holds_alternative<T>(c); });
        },
        30s);
  }
  bool Joined() {
    return game::testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return answered_;
        },
        30s);
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      done_.set_value();
      return;
    }
    {
      std::lock_guard lock(mu_);
      client_ = c;
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        auto decoded = game::DecodeLine(std::string_view(buf).substr(0, nl));
        if (!decoded) continue;
        auto* cmd = std::get_if<game::GameCommandAny>(&*decoded);
        if (!cmd || std::holds_alternative<game::GameCommandPing>(*cmd)) continue;
        bool answer = false;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(*cmd);
          answer = !answered_ && std::holds_alternative<game::GameCommandJoinGame>(*cmd);
        }
        if (answer) {
          for (const auto& a : answer_) Send(a);
          std::lock_guard lock(mu_);
          answered_ = true;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      ::close(c);
      client_ = -1;
    }
    done_.set_value();
  }

  std::string path_;
  std::vector<game::GameCommandAny> answer_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  int client_ = -1;
  bool answered_ = false;
  std::vector<game::GameCommandAny> seen_;
  std::promise<void> done_;
  // Initialized from done_, so it must stay declared after it.
  std::future<void> ended_ = done_.get_future();
};

TEST_F(JoinFixture, RemoteShutdownSendsTheDisconnectBeforeClosing) {
  RemoteLineServer server(root_.Path("remote.sock"));
  state_.SetServerAddress(root_.Path("remote.sock"));
  ASSERT_TRUE(state_.TryRequestJoin({kJoinNewGame, "Friday", "4", "abc"}));
  state_.CloseJoins();
  RunJoinLoop(state_, env_);
  Track();
  ASSERT_TRUE(state_.JoinedGame());
  EXPECT_FALSE(state_.PracticeServer());
  EXPECT_TRUE(state_.PracticeDirectory().empty());
  EXPECT_EQ(state_.CurrentSession().address, root_.Path("remote.sock"));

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
  Track();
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
  EXPECT_FALSE(LoggedLine(kConnectionLost)) << "the client's own end is no lost link";
}

// A join that cannot be made takes the player back with the reason, and nothing ends the
// client: no server, a refused join (the server keeps the link open for a while, the client
// does not wait for that), a join the server closes, an answer without a player number.
TEST_F(JoinFixture, AFailedJoinGoesBackToTheListWithTheReason) {
  struct Case {
    const char* name;
    std::vector<game::GameCommandAny> answer;  // nullopt-like: empty and no server
    bool server;
    bool hang_up;  // the server closes the stream right after its answer
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no server", {}, false, false, "Failed to connect to "},
      {"a full game",
       {game::GameCommandMessage{.Player = -1,
                                 .Message = "Failed to join game - Player limit reached"}},
       true,
       false,
       "Failed to join game - Player limit reached"},
      {"no open game",
       {game::GameCommandMessage{.Player = -1, .Message = "Failed to join game"}},
       true,
       false,
       "Failed to join game"},
      {"closed before the start",
       {game::GameCommandJoinGame{.PlayerID = 2}},
       true,
       true,
       std::string(kJoinClosed)},
      {"no player number",
       {game::GameCommandJoinGame{}},
       true,
       false,
       "Failed to start game: player unknown"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_.Path("server" + std::to_string(i++) + ".sock");
    std::unique_ptr<RemoteLineServer> server;
    if (c.server) server = std::make_unique<RemoteLineServer>(path, c.answer);
    state_.SetServerAddress(path);
    env_.conn_settings.dial_attempts = 1;
    std::thread hang_up;
    if (c.hang_up)
      hang_up = std::thread([&] {
        if (server->Joined()) server->Hangup();
      });
    const std::size_t before = Lobby().size();
    auto joined = JoinWithin({.game_id = 4});
    if (hang_up.joinable()) hang_up.join();
    ASSERT_FALSE(joined);
    EXPECT_THAT(joined.error().What(), ::testing::StartsWith(c.reason));
    auto lobby = Lobby();
    ASSERT_EQ(lobby.size(), before + 1);
    EXPECT_FALSE(lobby.back().practice);
    EXPECT_EQ(lobby.back().address, path);
    EXPECT_THAT(lobby.back().reason, ::testing::StartsWith(c.reason));
    EXPECT_FALSE(state_.Joined());
    EXPECT_FALSE(state_.JoinedGame());
    EXPECT_FALSE(state_.Connection());
  }
}

// While the player waits for the first match (or for the link), Leave game ends the wait at
// once: the server is told, and the player is back on its game list.
TEST_F(JoinFixture, LeaveGameWhileWaitingEndsTheJoinAndTellsTheServer) {
  // Only the answer: the match never starts.
  RemoteLineServer server(root_.Path("remote.sock"), {game::GameCommandJoinGame{.PlayerID = 3}});
  state_.SetServerAddress(root_.Path("remote.sock"));
  auto join =
      std::async(std::launch::async, [this] { return HandleJoin(state_, env_, {.game_id = 0}); });
  ASSERT_TRUE(server.Joined());
  // The game is there before the start: chat reaches the server already.
  ASSERT_TRUE(game::testing::WaitUntil([&] { return state_.JoinedGame() != nullptr; }, 30s));
  Track();
  ASSERT_TRUE(state_.TryRequestJoin({.kind = JoinKind::kLeave}));
  ASSERT_EQ(join.wait_for(30s), std::future_status::ready) << "Leave game did not end the wait";
  EXPECT_TRUE(join.get());
  HandleNext();  // the Leave itself
  auto seen = server.CommandsAtEnd();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<game::GameCommandDisconnect>(seen.back()));
  EXPECT_EQ(Lobby(), (std::vector<LobbyReturn>{{false, root_.Path("remote.sock"), ""}}));
  EXPECT_FALSE(state_.Joined());
  EXPECT_FALSE(state_.JoinedGame());
}

// Once playing: the server going away, putting the player out for idling and knocking it out
// for its speed each take the player back to the list with the reason; a knock-out is left
// with a disconnect, and the playfield that topped out by itself is no knock-out.
TEST_F(JoinFixture, TheEndOfASessionTakesThePlayerBackWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(RemoteLineServer&, ClientState&)> act;
    std::string reason;  // empty: the session goes on
    bool disconnects;    // the client says goodbye
  };
  const std::vector<Case> cases = {
      {"the server went away", [](RemoteLineServer& s, ClientState&) { s.Hangup(); },
       "Connection to server lost", false},
      {"idle",
       [](RemoteLineServer& s, ClientState&) {
         s.Send(game::GameCommandDisconnect{.Player = 3, .Message = "Idling is not allowed"});
       },
       "Disconnected by the server: Idling is not allowed", false},
      {"speed limit",
       [](RemoteLineServer& s, ClientState&) { s.Send(game::GameCommandGameOver{.Player = 3}); },
       KnockOutReason(40), true},
      {"someone else out",
       [](RemoteLineServer& s, ClientState&) { s.Send(game::GameCommandGameOver{.Player = 4}); },
       "", false},
      {"the own top-out echoed",
       [](RemoteLineServer& s, ClientState& st) {
         auto g = st.JoinedGame();
         {
           std::lock_guard lock(*g);
           g->Players.at(3)->Matrix->SetGameOver();
         }
         s.Send(game::GameCommandGameOver{.Player = 3});
       },
       "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_.Path("remote" + std::to_string(i++) + ".sock");
    RemoteLineServer server(path, {game::GameCommandJoinGame{.PlayerID = 3},
                                   game::GameCommandUpdateGame{.Players = {{3, "me"}, {4, "you"}}},
                                   game::GameCommandStartGame{.Seed = 7}});
    state_.SetServerAddress(path);
    ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = 2, .listed_speed_limit = 40}));
    Track();
    const std::size_t before = Lobby().size();
    c.act(server, state_);
    if (c.reason.empty()) {
      // The next command shows the one before it was handled: the session goes on.
      server.Send(game::GameCommandMessage{.Message = "still here"});
      ASSERT_TRUE(game::testing::WaitUntil([&] { return LoggedLine("* still here"); }, 30s))
          << ::testing::PrintToString(Logged());
      while (state_.QueuedJoins() > 0) HandleNext();  // an earlier session's link, if any
      EXPECT_TRUE(state_.Joined());
      EXPECT_EQ(Lobby().size(), before);
      EndCurrentSession(state_, false);
      continue;
    }
    HandleNext();
    auto lobby = Lobby();
    ASSERT_EQ(lobby.size(), before + 1);
    EXPECT_EQ(lobby.back(), (LobbyReturn{false, path, c.reason}));
    EXPECT_FALSE(state_.Joined());
    EXPECT_FALSE(state_.JoinedGame());
    auto seen = server.CommandsAtEnd();
    const bool said_goodbye =
        !seen.empty() && std::holds_alternative<game::GameCommandDisconnect>(seen.back());
    EXPECT_EQ(said_goodbye, c.disconnects);
    // The link's own end after the session: nothing more is shown.
    while (state_.QueuedJoins() > 0) HandleNext();
    EXPECT_EQ(Lobby().size(), before + 1);
  }
  const auto lines = Logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kConnectionLost)), 1);
}

// Joining another server while in a game leaves the first one properly: it is told, and the
// end of its link is not reported.
TEST_F(JoinFixture, JoiningAnotherServerLeavesTheFirst) {
  RemoteLineServer a(root_.Path("a.sock")), b(root_.Path("b.sock"));
  state_.SetServerAddress(a.Address());
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = 1}));
  Track();
  const auto first = state_.Connection();
  const std::uint64_t first_session = state_.CurrentSession().id;
  std::weak_ptr<game::Game> first_game = state_.JoinedGame();
  state_.SetServerAddress(b.Address());
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = 1}));
  Track();
  auto seen = a.CommandsAtEnd();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<game::GameCommandDisconnect>(seen.back()));
  EXPECT_TRUE(first->Terminated());
  ASSERT_TRUE(b.Joined());
  EXPECT_EQ(state_.CurrentSession().address, b.Address());
  ExpectTheEarlierLinkEndIsNoNews(first_game, first_session);
  // And practice after a remote game, then Leave game: back to the title.
  ASSERT_TRUE(HandleJoin(state_, env_, {.game_id = -1}));
  Track();
  EXPECT_TRUE(b.Saw<game::GameCommandDisconnect>());
  ASSERT_TRUE(HandleJoin(state_, env_, {.kind = JoinKind::kLeave}));
  EXPECT_EQ(Lobby(), (std::vector<LobbyReturn>{{true, "", ""}}));
  EXPECT_FALSE(state_.PracticeServer());
}

}  // namespace
}  // namespace quadrel::client
