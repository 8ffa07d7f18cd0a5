// Playing over SSH with the real programs: quadrel-server with its SSH front end, the quadrel
// client it starts for each player, and OpenSSH's ssh in tmux terminals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/bot/bot.h"
#include "pkg/clock/asio_clock.h"
#include "pkg/net/conn.h"
#include "pkg/net/net_testing.h"
#include "pkg/ssh/testing/ssh_terminal.h"

namespace quadrel::server {
namespace {

using game::ssh::testing::Number;
using game::ssh::testing::ReadFile;
using game::ssh::testing::RunCommand;
using game::ssh::testing::WaitUntil;
using ::testing::HasSubstr;

class SshPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QUADREL_CLIENT_BINARY
    GTEST_SKIP() << "no client program in this build";
#else
    ASSERT_TRUE(term_.MakeKey());
    std::filesystem::create_directories(dir_.Path("tmp"));
#endif
  }
  void TearDown() override {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      int status = -1;
      EXPECT_TRUE(WaitUntil([&] {
        return ::waitpid(server_pid_, &status, WNOHANG) == server_pid_;
      })) << Log();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // Starts quadrel-server with its SSH front end; its log goes to server.log (a new start
  // adds to it).
  void StartServer(std::vector<std::string> extra = {}) {
#ifdef QUADREL_CLIENT_BINARY
    std::vector<std::string> args = {
        QUADREL_SERVER_BINARY, "--listen-socket", dir_.Path("game.sock"), "--listen-ssh",
        "127.0.0.1:0",         "--quadrel",       QUADREL_CLIENT_BINARY};
    // A client built with a sanitizer reserves more address space than any limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    args.insert(args.end(), {"--ssh-client-memory", "0"});
#endif
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string state = "XDG_STATE_HOME=" + dir_.Path("state");
    const std::string tmp = "TMPDIR=" + dir_.Path("tmp");
    const std::string log = dir_.Path("server.log");
    const std::size_t logged = Log().size();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    server_pid_ = ::fork();
    if (server_pid_ == 0) {
      ::putenv(const_cast<char*>(state.c_str()));
      ::putenv(const_cast<char*>(tmp.c_str()));
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 2);
      ::execv(QUADREL_SERVER_BINARY, argv.data());
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return Log().find("SSH: listening on", logged) != std::string::npos;
    })) << Log();
    port_ = Number(Log().substr(logged), "SSH: listening on 127\\.0\\.0\\.1:(\\d+)");
#else
    (void)extra;
#endif
  }

  std::string Log() { return ReadFile(dir_.Path("server.log")); }
  bool WaitForLog(const std::string& text) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; });
  }
  // Client programs started for this test's server.
  std::string Clients() {
    // The bracket keeps pgrep's own shell from matching.
    return RunCommand("pgrep -a -f -- '--serve[r]=" + dir_.Path("game.sock") + "'").text;
  }
  // The first column of text on the screen, or -1.
  int Column(const std::string& name, const std::string& text) {
    std::string screen = term_.Screen(name);
    std::size_t at = screen.find(text);
    if (at == std::string::npos) return -1;
    std::size_t line = screen.rfind('\n', at);
    std::string before = screen.substr(line == std::string::npos ? 0 : line + 1,
                                       at - (line == std::string::npos ? 0 : line + 1));
    int columns = 0;
    for (unsigned char c : before) columns += (c & 0xc0) != 0x80;  // one cell per character
    return columns;
  }
  void Player(const std::string& name, bool with_key) {
    term_.Open(name, term_.Ssh(port_, name, with_key), 100, 32);
  }

  game::testing::TempDir dir_;
  // Must stay below dir_: it is built from that directory's path, and members are destroyed in
  // reverse order, so the terminals go before their directory.
  game::ssh::testing::SshTerminals term_{dir_.Path("")};
  int port_ = -1;
  int server_pid_ = -1;
};

TEST_F(SshPlayTest, TheTitleFollowsTheTerminalAndListsTheServersGames) {
  StartServer();
  EXPECT_THAT(Log(), ::testing::ContainsRegex("SSH: host key SHA256:[A-Za-z0-9+/]{43} "));
  Player("alice", true);
  ASSERT_TRUE(term_.WaitForScreen("alice", "Play with others")) << term_.Screen("alice") << Log();
  // The title is centred: narrowing the terminal by 20 columns moves it 10 to the left.
  const int wide = Column("alice", "Play with others");
  term_.Resize("alice", 80, 32);
  EXPECT_TRUE(WaitUntil([&] { return Column("alice", "Play with others") == wide - 10; }))
      << wide << "\n"
      << term_.Screen("alice");
  term_.Keys("alice", "Enter");
  ASSERT_TRUE(term_.WaitForScreen("alice", "Speed limit 40")) << term_.Screen("alice");
  const std::string list = term_.Screen("alice");
  EXPECT_THAT(list, HasSubstr("No speed limit"));
  EXPECT_THAT(list, HasSubstr("Speed limit 100"));
}

TEST_F(SshPlayTest, TwoPlayersMeetInOneMatchAndLeaveNothingBehind) {
  StartServer();
  for (const auto& [name, key] : {std::pair{"alice", true}, std::pair{"bob", false}}) {
    SCOPED_TRACE(name);
    Player(name, key);
    ASSERT_TRUE(term_.WaitForScreen(name, "Play with others")) << term_.Screen(name) << Log();
    term_.Keys(name, "Enter");
    ASSERT_TRUE(term_.WaitForScreen(name, "No speed limit")) << term_.Screen(name);
    term_.Keys(name, "Enter");
    ASSERT_TRUE(WaitUntil([&] {
      return Log().find(fmt::format("Player {} joined No speed limit", name)) != std::string::npos;
    })) << term_.Screen(name)
        << Log();
  }
  for (const auto* name : {"alice", "bob"}) {
    EXPECT_TRUE(term_.WaitForScreen(name, "Starting game...")) << name << "\n"
                                                               << term_.Screen(name);
  }
  EXPECT_THAT(Log(), HasSubstr("Game 1: Player alice joined No speed limit"));
  EXPECT_THAT(Log(), HasSubstr("Game 1: Player bob joined No speed limit"));
  EXPECT_THAT(term_.Screen("alice"), HasSubstr("bob has joined the game"));
  EXPECT_FALSE(Clients().empty());

  // Closing ssh hangs up each client; nothing of either is left.
  for (const auto* name : {"alice", "bob"}) ::kill(term_.SshPid(name), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return Clients().empty(); })) << Clients();
  // Each client ran its orderly end (a status, not a signal).
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("alice from 127.0.0.1 hung up (status 0)") != std::string::npos &&
           Log().find("bob from 127.0.0.1 hung up (status 0)") != std::string::npos;
  })) << Log();
  // The session removes its directory after it has logged the hang-up.
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(dir_.Path("tmp")); }))
      << "session directories left";
  // The player with a key kept a configuration that carries their name.
  std::vector<std::string> configs;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("state/quadrel/players"))) {
    configs.push_back(e.path().string());
  }
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_THAT(ReadFile(configs[0]), HasSubstr("name: alice"));
}

// The warning takes the terminal's last row while the client draws above it; a key gives the
// client its whole terminal back, and it draws over the warning.
TEST_F(SshPlayTest, TheIdleWarningShowsBelowTheClientAndGoesWithAKey) {
  StartServer({"--ssh-idle-timeout", "8"});
  Player("ivy", false);
  ASSERT_TRUE(term_.WaitForScreen("ivy", "Play with others")) << term_.Screen("ivy") << Log();
  ASSERT_TRUE(term_.WaitForScreen("ivy", "to stay")) << term_.Screen("ivy");
  EXPECT_THAT(term_.Screen("ivy"), HasSubstr("Play with others"));
  term_.Keys("ivy", "Down");
  EXPECT_TRUE(WaitUntil([&] { return term_.Screen("ivy").find("to stay") == std::string::npos; }))
      << term_.Screen("ivy");
  EXPECT_THAT(term_.Screen("ivy"), HasSubstr("Play with others"));
  // Left alone, the session ends; the client ends in order first.
  EXPECT_TRUE(term_.WaitForScreen("ivy", "SSH-EXIT=")) << term_.Screen("ivy");
  EXPECT_THAT(term_.Screen("ivy"),
              HasSubstr("quadrel: no key pressed for 8 seconds, disconnected"));
  EXPECT_TRUE(WaitForLog("ivy from 127.0.0.1 idle for 8 seconds, disconnected (status 0)"))
      << Log();
}

// A player with a key saves a name in Settings (the client writes it to their file): that
// name, not the SSH user name, is theirs the next time.
TEST_F(SshPlayTest, ANameSavedInSettingsIsThePlayersNameTheNextTime) {
  StartServer();
  Player("alice", true);
  ASSERT_TRUE(term_.WaitForScreen("alice", "Play with others")) << term_.Screen("alice") << Log();
  ::kill(term_.SshPid("alice"), SIGTERM);
  ASSERT_TRUE(WaitForLog("alice from 127.0.0.1 hung up")) << Log();
  std::vector<std::string> configs;
  ASSERT_TRUE(WaitUntil([&] {
    configs.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path("state/quadrel/players"))) {
      configs.push_back(e.path().string());
    }
    return configs.size() == 1 && ReadFile(configs[0]).find("name: alice") != std::string::npos;
  })) << Log();
  std::string text = ReadFile(configs[0]);
  text.replace(text.find("name: alice"), 11, "name: zed");
  std::ofstream(configs[0], std::ios::trunc) << text;

  Player("again", true);
  ASSERT_TRUE(term_.WaitForScreen("again", "Play with others")) << term_.Screen("again") << Log();
  term_.Keys("again", "Enter");
  ASSERT_TRUE(term_.WaitForScreen("again", "No speed limit")) << term_.Screen("again");
  term_.Keys("again", "Enter");
  EXPECT_TRUE(WaitForLog("Player zed joined No speed limit")) << Log();
}

TEST_F(SshPlayTest, AHugeTerminalIsClampedAndItsClientStaysSmall) {
  StartServer();
  term_.Open("big", term_.Ssh(port_, "bea", false), 600, 250);
  ASSERT_TRUE(term_.WaitForScreen("big", "Play with others")) << Log();
  EXPECT_TRUE(WaitForLog("bea from 127.0.0.1 plays (no key, 500x200,")) << Log();
  term_.Resize("big", 3000, 1200);
  const int pid = Number(Clients(), "^(\\d+) ");
  ASSERT_GT(pid, 0) << Clients();
  // Drawn at 500x200 (the centred title moves to the middle of 500 columns).
  EXPECT_TRUE(WaitUntil([&] {
    int at = Column("big", "Play with others");
    return at > 200 && at < 250;
  })) << Column("big", "Play with others");
  long rss = Number(ReadFile(fmt::format("/proc/{}/status", pid)), "VmRSS:\\s+(\\d+) kB");
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 200 * 1024) << "KiB";
}

// Whatever a server killed at once leaves in the temporary directory, its next start removes.
TEST_F(SshPlayTest, SessionDirectoriesOfAKilledServerGoAtTheNextStart) {
  StartServer();
  Player("kit", false);
  ASSERT_TRUE(term_.WaitForScreen("kit", "Play with others")) << term_.Screen("kit") << Log();
  ASSERT_FALSE(std::filesystem::is_empty(dir_.Path("tmp")));
  ::kill(server_pid_, SIGKILL);
  ::waitpid(server_pid_, nullptr, 0);
  server_pid_ = -1;
  EXPECT_TRUE(WaitUntil([&] { return Clients().empty(); })) << Clients();
  EXPECT_FALSE(std::filesystem::is_empty(dir_.Path("tmp"))) << "left by the killed server";
  std::filesystem::remove(dir_.Path("game.sock"));  // left too; not this test's business
  StartServer();
  EXPECT_THAT(Log(), HasSubstr("SSH: removed 1 session directory in " + dir_.Path("tmp")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("tmp")));
}

// Two bots in game 1, each on its own connection, as any client: "ace" plays well, "dud"
// puts every piece where it does worst, so that matches end within seconds.
class WatchedBots {
 public:
  explicit WatchedBots(const std::string& socket) : clock_(clock::NewAsioClock(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    for (const auto& [name, blunders] : {std::pair{"ace", 0}, std::pair{"dud", 100}}) {
      auto conn = game::Connect(io_, clock_, socket);
      EXPECT_TRUE(conn.has_value()) << conn.error().What();
      if (!conn) continue;
      bot::BotSettings settings;
      settings.name = name;
      settings.game_id = 1;
      settings.pieces_per_minute = 240;
      settings.blunder_percent = blunders;
      bots_.push_back(bot::Bot::Start(*conn, clock_, settings));
    }
  }
  ~WatchedBots() {
    for (auto& b : bots_) b->Stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool Joined() const {
    for (const auto& b : bots_)
      if (!b->Counters().joined) return false;
    return bots_.size() == 2;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::shared_ptr<bot::Bot>> bots_;
  std::thread thread_;
};

// The rows of a screen.
std::vector<std::string> ScreenRows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

// A row cut into its cells (each one character: every cell of these screens is one wide).
std::vector<std::string> RowCells(const std::string& row) {
  std::vector<std::string> cells;
  for (unsigned char c : row) {
    if ((c & 0xc0) != 0x80 || cells.empty()) cells.emplace_back();
    cells.back().push_back(static_cast<char>(c));
  }
  return cells;
}

// The text above the first row that shows name, in the 44 columns around it (a playfield is
// at most 44 wide, its name centred under it): what changes as its pieces move. Empty when
// the name is not on the screen.
std::string PlayfieldAbove(const std::string& screen, const std::string& name) {
  const auto rows = ScreenRows(screen);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const std::size_t at = rows[y].find(name);
    if (at == std::string::npos) continue;
    const long centre = static_cast<long>(RowCells(rows[y].substr(0, at)).size());
    std::string above;
    for (std::size_t r = 0; r < y; ++r) {
      const auto cells = RowCells(rows[r]);
      for (long x = std::max(0L, centre - 22); x < centre + 22; ++x)
        above += x < static_cast<long>(cells.size()) ? cells[static_cast<std::size_t>(x)] : " ";
      above += '\n';
    }
    return above;
  }
  return "";
}

// A spectator, in a terminal of its own or over SSH as the user "watch", watches the bots'
// match: it sees both playfields change and the winner line, and the match is the bots'
// alone (two players, the winner one of them, the spectator in no seat).
TEST_F(SshPlayTest, ASpectatorWatchesTwoBotsDirectlyAndOverSsh) {
  StartServer();
  WatchedBots bots(dir_.Path("game.sock"));
  ASSERT_TRUE(WaitUntil([&] { return bots.Joined(); })) << Log();
  struct Case {
    std::string terminal, spectator, command;
  };
#ifdef QUADREL_CLIENT_BINARY
  const Case cases[] = {
      {"eve", "eve",
       fmt::format("HOME={0} XDG_CONFIG_HOME={0} TERM=xterm-256color {1} --server={2} --nick=eve "
                   "--watch --config={0}/eve.yaml",
                   dir_.Path(""), QUADREL_CLIENT_BINARY, dir_.Path("game.sock"))},
      {"watcher", "watch", term_.Ssh(port_, "watch", false)},
  };
#else
  const Case cases[] = {};
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    term_.Open(c.terminal, c.command, 120, 40);
    // The list opens at once; the bots' game is first (most players).
    ASSERT_TRUE(term_.WaitForScreen(c.terminal, "to watch")) << term_.Screen(c.terminal) << Log();
    term_.Keys(c.terminal, "Enter");
    ASSERT_TRUE(WaitForLog(fmt::format("Game 1: Spectator {} watches No speed limit", c.spectator)))
        << term_.Screen(c.terminal) << Log();
    std::string first;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string screen = term_.Screen(c.terminal);
      if (screen.find("Watching") == std::string::npos) return false;
      first = screen;
      return !PlayfieldAbove(screen, "ace").empty() && !PlayfieldAbove(screen, "dud").empty();
    })) << term_.Screen(c.terminal);
    // Both playfields change while the spectator looks on.
    for (const char* bot : {"ace", "dud"}) {
      EXPECT_TRUE(WaitUntil([&] {
        const std::string now = PlayfieldAbove(term_.Screen(c.terminal), bot);
        return !now.empty() && now != PlayfieldAbove(first, bot);
      })) << bot
          << "\n"
          << term_.Screen(c.terminal);
    }
    // A winner line: one of the two bots, and the two of them alone in the match's figures.
    const std::regex winner(
        R"(Winner: (\S+) - Garbage sent/received: (\S+) \d+/\d+, (\S+) \d+/\d+\s*$)");
    std::smatch m;
    std::string line;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& row : ScreenRows(term_.Screen(c.terminal))) {
            if (std::regex_search(row, m, winner)) {
              line = row;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(90)))
        << term_.Screen(c.terminal);
    ASSERT_TRUE(std::regex_search(line, m, winner)) << line;
    EXPECT_TRUE(m[1] == "ace" || m[1] == "dud") << line;
    std::vector<std::string> players = {m[2].str(), m[3].str()};
    std::sort(players.begin(), players.end());
    EXPECT_EQ(players, (std::vector<std::string>{"ace", "dud"})) << line;
    // The server said the same of that match.
    EXPECT_TRUE(WaitForLog("Game 1: " + line.substr(line.find("Winner: ")))) << line << Log();
    // Never seated.
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr(fmt::format("Player {} joined", c.spectator))));
    // Ended before the test's directory goes: a client writes its configuration as it ends.
    const int pid = c.spectator == "watch"
                        ? term_.SshPid(c.terminal)
                        : std::atoi(RunCommand("pgrep -f -- '--serve[r]=" + dir_.Path("game.sock") +
                                               " --nick=eve'")
                                        .text.c_str());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(term_.WaitForScreen(c.terminal, "SSH-EXIT=")) << term_.Screen(c.terminal);
  }
}

}  // namespace
}  // namespace quadrel::server
