// What one SSH peer can take from the front end, and how sessions end: floods, terminal
// sizes, limits of the clients, silent and idle peers, players who stop reading, the
// players' files, and what a crashed server left. Real ssh clients against the front end
// on loopback, with the stand-in client program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/ssh/session_dirs.h"
#include "pkg/ssh/ssh_server.h"
#include "pkg/ssh/testing/ssh_pipe.h"
#include "pkg/ssh/testing/ssh_server_fixture.h"

namespace quadrel::game::ssh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Number;
using testing::PipedCommand;
using testing::ProcessGone;
using testing::ReadFile;
using testing::SSHServerTest;
using testing::WaitUntil;

// The process's peak resident memory since the last reset, in KiB.
long PeakMemoryKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ConfigPath(const std::string& screen) {
  std::smatch m;
  if (!std::regex_search(screen, m, std::regex("--config=(\\S+)"))) return "";
  return m[1].str();
}

// A TCP connection to the front end that never says a word.
class Silent {
 public:
  explicit Silent(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Silent() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The server's first line, or "(closed)" when it closes the connection without one; once
  // the line is read, "(closed)" when the server closes it.
  std::string Greeting() {
    std::string got;
    while (got.find('\n') == std::string::npos || greeted_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return got + "(no answer)";
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return got + "(closed)";
      if (!greeted_) got.append(buf, static_cast<std::size_t>(n));
    }
    greeted_ = true;
    return got;
  }

 private:
  int fd_ = -1;
  bool greeted_ = false;
};

class SSHServerLimitsTest : public SSHServerTest {};

// Input the client does not take piles up in the front end: past the cap its sender is
// disconnected, with nothing held for it and nothing taken from the other players. The
// stand-in either takes its input slowly (one byte a time, echoing each) or not at all.
TEST_F(SSHServerLimitsTest, AFloodOfInputDisconnectsItsSenderAndNoOneElse) {
  Start();
  OpenTerminal("other", Ssh("olga", false));
  ASSERT_TRUE(WaitForScreen("other", "ready")) << Screen("other") << Log();
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "a client reading slowly" : "a client not reading");
    const std::string user = reading ? "slow" : "stuck";
    PipedCommand flood(Ssh(user, false, "-tt"));
    ASSERT_TRUE(flood.WaitForOutput("ready")) << flood.Output() << Log();
    if (!reading) {
      ASSERT_EQ(flood.Write("s"), 1);
      ASSERT_TRUE(flood.WaitForOutput("not reading")) << flood.Output();
    }

    ResetPeakMemory();
    const long before = PeakMemoryKiB();
    const std::string zeros(64 * 1024, '\0');
    constexpr long kFlood = 256L << 20;
    long sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < kFlood && !flood.Exited() && std::chrono::steady_clock::now() < deadline) {
      flood.Read();
      if (!flood.WaitWritable(100)) continue;
      long n = flood.Write(zeros);
      if (n < 0) break;
      sent += n;
    }
    EXPECT_TRUE(WaitForLog(user + " from 127.0.0.1 sent more than 1024 KiB of input the game "
                                  "had not read, disconnected"))
        << Log();
    EXPECT_TRUE(WaitUntil([&] {
      flood.Read();
      return flood.Exited().has_value();
    }));
    EXPECT_LT(sent, kFlood) << "cut off long before the flood was through";
    EXPECT_THAT(flood.Output(), HasSubstr("quadrel: too much input at once, disconnected"));
    EXPECT_LT(PeakMemoryKiB() - before, 32 * 1024) << "KiB more at the peak";
  }
  Keys("other", "x");
  EXPECT_TRUE(WaitForScreen("other", "got 120")) << Screen("other");
  EXPECT_TRUE(WaitUntil([&] { return server_->Sessions() == 1; }));
}

// The player's terminal stops taking output, then the player goes: the client, blocked on
// its terminal, must still run its orderly end (which writes to that terminal) in the grace.
TEST_F(SSHServerLimitsTest, AClientWhosePlayerStopsReadingStillEndsInOrder) {
  Start([](SSHSettings& s) { s.hangup_grace = 10s; });
  PipedCommand player(Ssh("dana", true, "-tt"));
  ASSERT_TRUE(player.WaitForOutput("ready")) << player.Output() << Log();
  const int pid = Number(player.Output(), "stand-in pid (\\d+)");
  const std::string config = ConfigPath(player.Output());
  ASSERT_FALSE(config.empty()) << player.Output();
  ASSERT_EQ(player.Write("b"), 1);
  ASSERT_TRUE(player.WaitForOutput("filling"));
  // Nothing reads the player's output from here on; then the connection goes.
  ASSERT_EQ(::kill(player.Pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitForLog("dana from 127.0.0.1 hung up (status 0)")) << Log();
  EXPECT_THAT(ReadFile(config), HasSubstr("ended in order"));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid) && SessionDirs().empty(); }));
}

TEST_F(SSHServerLimitsTest, AnIdlePlayerIsWarnedThenDisconnected) {
  Start([](SSHSettings& s) {
    s.idle_timeout = 5s;
    s.idle_warning = 4s;
  });
  OpenTerminal("idle", Ssh("ivy", false), 90, 25);
  ASSERT_TRUE(WaitForScreen("idle", "ready")) << Screen("idle") << Log();
  // After a second without a key the warning takes the last row, the client the rows above.
  ASSERT_TRUE(WaitForScreen("idle", "to stay")) << Screen("idle");
  EXPECT_TRUE(WaitForScreen("idle", "size 90x24")) << Screen("idle");
  {
    std::string screen = Screen("idle");
    std::vector<std::string> rows;
    std::stringstream lines(screen);
    for (std::string row; std::getline(lines, row);) rows.push_back(row);
    // Below the client's lines (wrapped lines are joined), at the bottom.
    ASSERT_GT(rows.size(), 15u) << screen;
    EXPECT_EQ(rows[rows.size() - 2], "") << screen;
    EXPECT_THAT(rows.back(), ::testing::MatchesRegex("quadrel: no key for [0-9]+ seconds?: press a "
                                                     "key within [0-9]+ seconds? to stay *"))
        << screen;
  }
  // A key keeps the session, and is not the client's.
  Keys("idle", "x");
  EXPECT_TRUE(WaitForScreen("idle", "size 90x25")) << Screen("idle");
  // Left alone again, the session ends.
  ASSERT_TRUE(WaitForScreen("idle", "SSH-EXIT=")) << Screen("idle");
  EXPECT_THAT(Screen("idle"), HasSubstr("quadrel: no key pressed for 5 seconds, disconnected"));
  EXPECT_THAT(Screen("idle"), Not(HasSubstr("got 120")));
  EXPECT_TRUE(WaitForLog("ivy from 127.0.0.1 idle for 5 seconds, disconnected")) << Log();
}

TEST_F(SSHServerLimitsTest, APeerThatStopsAnsweringIsDisconnected) {
  Start([](SSHSettings& s) {
    s.keepalive_interval = 500ms;
    s.keepalive_count = 3;
  });
  // A peer that answers is asked round after round and plays on.
  PipedCommand live(Ssh("liv", false, "-tt -v"));
  ASSERT_TRUE(live.WaitForOutput("ready")) << live.Output() << Log();
  EXPECT_TRUE(WaitUntil([&] {
    live.Read();
    return Count(live.Output(), "keepalive@openssh.com") >= 5;
  })) << live.Output();
  ASSERT_EQ(live.Write("x"), 1);
  EXPECT_TRUE(live.WaitForOutput("got 120"));

  // One that stops (as behind a cut network) is dropped.
  OpenTerminal("cut", Ssh("kim", false));
  ASSERT_TRUE(WaitForScreen("cut", "ready")) << Screen("cut") << Log();
  const int pid = Number(Screen("cut"), "stand-in pid (\\d+)");
  const int ssh = term_.SshPid("cut");
  ASSERT_GT(ssh, 0);
  ASSERT_EQ(::kill(ssh, SIGSTOP), 0);
  EXPECT_TRUE(WaitForLog("kim from 127.0.0.1 did not answer for 1.5 s, disconnected")) << Log();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  ::kill(ssh, SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return server_->Sessions() == 1; }));
  EXPECT_THAT(Log(), Not(HasSubstr("liv from 127.0.0.1 did not answer")));

  // One that stops while its client writes without end: the front end must not wait on it.
  OpenTerminal("busy", Ssh("bo", false));
  ASSERT_TRUE(WaitForScreen("busy", "ready")) << Screen("busy") << Log();
  const int busy_pid = Number(Screen("busy"), "stand-in pid (\\d+)");
  const int busy_ssh = term_.SshPid("busy");
  Keys("busy", "b");
  ASSERT_TRUE(WaitForScreen("busy", "xxxxxxxxxx")) << Screen("busy");
  ASSERT_EQ(::kill(busy_ssh, SIGSTOP), 0);
  EXPECT_TRUE(WaitForLog("bo from 127.0.0.1 did not answer for 1.5 s, disconnected")) << Log();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(busy_pid); }));
  ::kill(busy_ssh, SIGCONT);
}

// Silent connections hold handshake places only, never a player's; when they fill every
// handshake place, a player from another address still gets in.
TEST_F(SSHServerLimitsTest, SilentConnectionsDoNotKeepPlayersOut) {
  Start([](SSHSettings& s) {
    s.max_sessions = 1;
    s.max_handshakes = 4;
    s.max_handshakes_per_address = 2;
  });
  // Two addresses of the loopback network fill the pool.
  std::vector<std::unique_ptr<Silent>> silent;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    silent.push_back(std::make_unique<Silent>(port_, from));
    ASSERT_THAT(silent.back()->Greeting(), HasSubstr("SSH-2.0-")) << from;
  }
  ASSERT_EQ(server_->Handshakes(), 4);
  Silent over(port_, "127.0.0.2");
  EXPECT_EQ(over.Greeting(), "(closed)") << "past its address's handshakes: dropped at once";
  // A player from 127.0.0.1 takes the place of the oldest from 127.0.0.2, and plays.
  OpenTerminal("player", Ssh("paul", false));
  EXPECT_TRUE(WaitForScreen("player", "ready")) << Screen("player") << Log();
  EXPECT_EQ(silent[0]->Greeting(), "(closed)");
  EXPECT_EQ(server_->Sessions(), 1);
  EXPECT_TRUE(WaitUntil([&] { return server_->Handshakes() == 3; }));
}

TEST_F(SSHServerLimitsTest, TerminalSizesAndTheClientsLimitsAreBounded) {
  Start([](SSHSettings& s) {
    s.client_limits = {.address_space = testing::kSanitized ? 0 : 512ull << 20,
                       .cpu_seconds = 120,
                       .open_files = 64};
  });
  OpenTerminal("big", Ssh("bea", false), 600, 250);
  ASSERT_TRUE(WaitForScreen("big", "ready")) << Log();
  EXPECT_THAT(Screen("big"), HasSubstr("size 500x200"));
  EXPECT_THAT(Screen("big"),
              HasSubstr(fmt::format("limits as={} cpu=120 files=64 core=0",
                                    testing::kSanitized ? "unlimited" : "536870912")));
  EXPECT_THAT(Log(), HasSubstr("bea from 127.0.0.1 plays (no key, 500x200,"));
  term_.Resize("big", 120, 30);
  ASSERT_TRUE(WaitForScreen("big", "size 120x30"));
  term_.Resize("big", 1000, 400);
  EXPECT_TRUE(WaitUntil([&] { return Count(Screen("big"), "size 500x200") == 2; }))
      << Screen("big");
  if (!testing::kSanitized) {
    Keys("big", "m");
    EXPECT_TRUE(WaitForScreen("big", "2 GiB refused")) << Screen("big");
  }
}

TEST_F(SSHServerLimitsTest, PlayersFilesAreKeptToTheirCap) {
  Start([](SSHSettings& s) { s.max_player_files = 1; });
  ASSERT_TRUE(term_.MakeKey("second"));
  std::vector<std::string> configs;
  for (const auto& key : {term_.Key(), term_.Key("second")}) {
    const std::string name = "t" + std::to_string(configs.size());
    OpenTerminal(name, term_.SshWithKey(port_, "pat", key));
    ASSERT_TRUE(WaitForScreen(name, "ready")) << Screen(name) << Log();
    configs.push_back(ConfigPath(Screen(name)));
    Keys(name, "q");
    ASSERT_TRUE(WaitForScreen(name, "SSH-EXIT=0")) << Screen(name);
  }
  ASSERT_NE(configs[0], configs[1]);
  EXPECT_FALSE(std::filesystem::exists(configs[0])) << "the older file went";
  EXPECT_TRUE(std::filesystem::exists(configs[1]));
  EXPECT_THAT(Log(), HasSubstr("SSH: removed 1 least recently used player file (keeping at "
                               "most 1)"));
}

// A name the player saved in Settings wins over the login name; a file that holds none (the
// client has not saved yet: another session of the key still plays, or it was killed) keeps
// the login name.
TEST_F(SSHServerLimitsTest, ANameSavedInSettingsWinsOverTheLoginName) {
  Start();
  OpenTerminal("first", Ssh("alice", true));
  ASSERT_TRUE(WaitForScreen("first", "ready")) << Screen("first") << Log();
  EXPECT_THAT(Screen("first"), HasSubstr("--nick=alice --config="));
  const std::string config = ConfigPath(Screen("first"));
  Keys("first", "q");
  ASSERT_TRUE(WaitForScreen("first", "SSH-EXIT=0"));
  const std::string made = ReadFile(config);
  struct Case {
    std::string file;  // the player's file before the next login
    std::string args;  // what the client is started with
    std::string log;
  };
  const Case cases[] = {
      {made,
       fmt::format("args: --server={} --nick=alice --config={}", dir_.Path("game.sock"), config),
       "alice from 127.0.0.1 plays (with a key, 100x"},
      {"keys:\n  left: h\n", fmt::format("--nick=alice --config={}", config),
       "alice from 127.0.0.1 plays (with a key, 100x"},
      // What the client writes when the player saves a name in Settings.
      {"name: zed\n", fmt::format("args: --server={} --config={}", dir_.Path("game.sock"), config),
       "alice from 127.0.0.1 plays (with a key, as zed, the name saved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(config, std::ios::trunc) << c.file;
    const std::string name = "again" + std::to_string(n++);
    const std::size_t logged = Log().size();
    OpenTerminal(name, Ssh("alice", true));
    ASSERT_TRUE(WaitForScreen(name, "ready")) << Screen(name) << Log();
    EXPECT_THAT(Screen(name), HasSubstr(c.args));
    EXPECT_THAT(Log().substr(logged), HasSubstr(c.log));
    Keys(name, "q");
    ASSERT_TRUE(WaitForScreen(name, "SSH-EXIT=0"));
  }
}

// Each client starts in its own directory; the program's path is the server's.
TEST_F(SSHServerLimitsTest, AClientProgramGivenRelativeToTheServersDirectoryStarts) {
  std::string relative = std::filesystem::relative(QUADREL_STAND_IN_CLIENT).string();
  if (relative.find('/') == std::string::npos) relative = "./" + relative;
  Start({}, relative);
  OpenTerminal("rel", Ssh("rita", false));
  EXPECT_TRUE(WaitForScreen("rel", "ready")) << Screen("rel") << Log();
  EXPECT_THAT(Log(), HasSubstr("starting " +
                               std::filesystem::absolute(relative).lexically_normal().string()));
}

TEST_F(SSHServerLimitsTest, SessionDirectoriesLeftByACrashedServerAreSwept) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = dir_.Path(
      fmt::format("sessions/quadrel-ssh-{}-{}-Ab12Cd", dead, ProcessStartTime(::getpid())));
  std::filesystem::create_directories(stale);
  std::ofstream(stale + "/config.yaml") << "{}\n";
  const std::string unrelated = dir_.Path("sessions/keep-me");
  std::filesystem::create_directories(unrelated);
  Start();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_THAT(Log(), HasSubstr("removed 1 session directory in " + dir_.Path("sessions") +
                               " left by a server that ended without its clean-up"));
}

}  // namespace
}  // namespace quadrel::game::ssh
