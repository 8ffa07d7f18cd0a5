// Playing over SSH with the real programs: quadrel-server with its SSH front end, the quadrel
// client it starts for each player, and OpenSSH's ssh in tmux terminals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    const std::string state = "XDG_STATE_HOME=" + dir_.Path("state");
    const std::string tmp = "TMPDIR=" + dir_.Path("tmp");
    const std::string log = dir_.Path("server.log");
    server_pid_ = ::fork();
    if (server_pid_ == 0) {
      ::putenv(const_cast<char*>(state.c_str()));
      ::putenv(const_cast<char*>(tmp.c_str()));
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::execl(QUADREL_SERVER_BINARY, QUADREL_SERVER_BINARY, "--listen-socket",
              dir_.Path("game.sock").c_str(), "--listen-ssh", "127.0.0.1:0", "--quadrel",
              QUADREL_CLIENT_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] { return Log().find("SSH: listening on") != std::string::npos; }))
        << Log();
    port_ = Number(Log(), "SSH: listening on 127\\.0\\.0\\.1:(\\d+)");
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

  std::string Log() { return ReadFile(dir_.Path("server.log")); }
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
  game::ssh::testing::SshTerminals term_{dir_.Path("")};
  int port_ = -1;
  int server_pid_ = -1;
};

TEST_F(SshPlayTest, TheTitleFollowsTheTerminalAndListsTheServersGames) {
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
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("alice from 127.0.0.1 hung up") != std::string::npos &&
           Log().find("bob from 127.0.0.1 hung up") != std::string::npos;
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

}  // namespace
}  // namespace quadrel::server
