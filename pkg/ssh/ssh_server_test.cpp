// The SSH front end end to end: OpenSSH's ssh client, in tmux where a terminal is needed,
// against the front end on loopback, with a stand-in for the client program that shows what
// it was started with and echoes its input.
#include "pkg/ssh/ssh_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"
#include "pkg/ssh/testing/ssh_server_fixture.h"
#include "pkg/ssh/testing/ssh_terminal.h"

namespace quadrel::game::ssh {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Number;
using testing::ProcessGone;
using testing::ReadFile;
using testing::RunCommand;
using testing::SSHServerTest;
using testing::WaitUntil;

// "SHA256:" and unpadded base64 of the bytes a hex text spells, the form ssh-keygen prints.
std::string HexToFingerprint(const std::string& hex) {
  // The base64 alphabet in value order: 0 is A, 26 is a, 52 is 0, 62 is + and 63 is /.
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  // Two digits make a byte; an odd digit at the end is dropped, and text that is not hex makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  std::string out = "SHA256:";
  unsigned bits = 0;
  int count = 0;
  // The bytes are read as unsigned char: a negative char would be sign-extended and its ones would
  // spoil the bits already collected.
  for (unsigned char c : bytes) {
    // Spent bits are never cleared. They move up and out of the word, and the mask of 63 hides
    // them; count never passes 12 (4 left over plus 8 new), so the bits still needed are always
    // there.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      out += kDigits[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // The last 2 or 4 bits are filled up with zeros to one more digit, without "=". For "ff" the
  // loop gives 63, "/", and the 2 bits left become 110000, 48, "w": "SHA256:/w". A hash of 32
  // bytes gives 43 digits.
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  return out;
}

// A game server address the players' clients could not dial stops the front end before it
// makes or opens anything.
TEST(SSHServerOpenTest, RefusesAGameServerAddressItsClientsCannotDial) {
  game::testing::TempDir dir;
  SSHSettings settings;
  // Only the path is named here; the directory must not exist yet, or the check after Open would
  // prove nothing.
  settings.state_dir = dir.Path("state");
  struct Case {
    std::string game_address, message;
  };
  for (const auto& c :
       {Case{":0",
             "the SSH players' clients cannot dial the game server at :0: port 0 cannot be "
             "dialled: use the server's port, as in :1984"},
        Case{"::1:1984",
             "the SSH players' clients cannot dial the game server at ::1:1984: IPv6 "
             "address without brackets: use [::1]:1984"}}) {
    // The listening address is a good one, so the game server's address is the only cause for Open
    // to fail.
    SSHServer server("127.0.0.1:0", QUADREL_STAND_IN_CLIENT, c.game_address, settings);
    auto opened = server.Open();
    ASSERT_FALSE(opened.has_value()) << c.game_address;
    EXPECT_EQ(opened.error().What(), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("state")));
  }
}

TEST_F(SSHServerTest, APlayerWithAKeyPlaysAndKeepsTheirConfiguration) {
  Start();
  // The login name holds characters a nickname may not keep, to show that the client gets the
  // cleaned form. LD_PRELOAD stands for the variables a peer must not be able to set: Session's
  // Env callback takes TERM and COLORTERM and refuses the rest.
  OpenTerminal("alice", Ssh("alice~smith_jr", true,
                            "-o SetEnv=COLORTERM=truecolor -o SetEnv=LD_PRELOAD=/x"));
  ASSERT_TRUE(WaitForScreen("alice", "ready")) << Screen("alice") << Log();
  // A copy of the first screen, since the keys and the resize below change what the terminal
  // shows.
  const std::string screen = Screen("alice");
  // The host key the player saw is the one the server logs.
  auto seen =
      RunCommand(fmt::format("ssh-keygen -l -F '[127.0.0.1]:{}' -f {}", port_, term_.KnownHosts()));
  EXPECT_THAT(seen.text, HasSubstr(server_->Fingerprint()));
  EXPECT_THAT(Log(), HasSubstr("SSH: host key " + server_->Fingerprint()));

  const std::string config_dir = dir_.Path("state/players");
  std::vector<std::string> configs;
  for (const auto& e : std::filesystem::directory_iterator(config_dir)) {
    configs.push_back(e.path().string());
  }
  ASSERT_EQ(configs.size(), 1u);
  // 64 hex digits are the 32 bytes of a SHA-256.
  EXPECT_THAT(configs[0], ::testing::MatchesRegex(".*/players/[0-9a-f]{64}\\.yaml"));
  // Named after the player's key.
  auto key = RunCommand(fmt::format("ssh-keygen -l -E sha256 -f {}.pub", term_.Key()));
  const std::string hex = std::filesystem::path(configs[0]).stem().string();
  // ssh-keygen prints the key's comment, "test", after the fingerprint; including the space before
  // it makes the whole fingerprint match to its end.
  EXPECT_THAT(key.text, HasSubstr(HexToFingerprint(hex) + " test"));
  // The login name is passed as --nick because the player's file is new; a name saved in an older
  // file would win and leave the nickname empty.
  EXPECT_THAT(screen, HasSubstr(fmt::format("args: --server={} --nick=alicesmith --config={}",
                                            dir_.Path("game.sock"), configs[0])));
  EXPECT_THAT(screen, HasSubstr("size 100x30"));
  EXPECT_THAT(screen, HasSubstr("TERM=tmux-256color"));
  EXPECT_THAT(screen, HasSubstr("COLORTERM=truecolor"));
  EXPECT_THAT(screen, Not(HasSubstr("LD_PRELOAD")));
  ASSERT_EQ(SessionDirs().size(), 1u);
  EXPECT_THAT(screen, HasSubstr("cwd " + SessionDirs()[0]));
  EXPECT_THAT(screen, HasSubstr("TMPDIR=" + SessionDirs()[0]));

  Keys("alice", "x");
  EXPECT_TRUE(WaitForScreen("alice", "got 120"));
  // The new size travels as a window-change request, which resizes the client's pty while it runs.
  term_.Resize("alice", 90, 25);
  EXPECT_TRUE(WaitForScreen("alice", "size 90x25")) << Screen("alice");
  const int pid = Number(screen, "stand-in pid (\\d+)");
  Keys("alice", "e");
  ASSERT_TRUE(WaitForScreen("alice", "SSH-EXIT=")) << Screen("alice");
  EXPECT_THAT(Screen("alice"), HasSubstr("SSH-EXIT=3"));
  // Session::Finish waits up to 2 seconds for the peer to close its end; dropping the connection
  // at once would bring this message up.
  EXPECT_THAT(Screen("alice"), Not(HasSubstr("closed by remote host")));
  // Polled, because ssh can exit before Play has returned and removed the session's directory.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid) && SessionDirs().empty(); }));
  EXPECT_EQ(ReadFile(configs[0]), fmt::format("pid: {}\n", pid)) << "the file stays";
  EXPECT_TRUE(WaitUntil([&] { return server_->Sessions() == 0; }));
}

TEST_F(SSHServerTest, ClosingSshLeavesNoProcessAndNoFileBehind) {
  Start();
  OpenTerminal("bob", Ssh("bob", false), 80, 24);
  ASSERT_TRUE(WaitForScreen("bob", "ready")) << Screen("bob") << Log();
  const std::string screen = Screen("bob");
  ASSERT_EQ(SessionDirs().size(), 1u);
  const std::string session_dir = SessionDirs()[0];
  EXPECT_THAT(screen, HasSubstr("--config=" + session_dir + "/config.yaml"));
  // Without a key there is no player to keep settings for, so the configuration lives and goes
  // with the session's directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("state/players")));
  const int pid = Number(screen, "stand-in pid (\\d+)");
  // A grandchild, and a client that ignores the hang-up: both must go.
  Keys("bob", "f");
  ASSERT_TRUE(WaitForScreen("bob", "grandchild"));
  const int grandchild = Number(Screen("bob"), "grandchild (\\d+)");
  Keys("bob", "i");
  // The signal must wait for this line: sent earlier, it could find a client that still ends on a
  // hang-up, and the forced kill would go untested.
  ASSERT_TRUE(WaitForScreen("bob", "ignoring hang-ups"));
  // Killing ssh itself drops the connection with no goodbye from the client program.
  ASSERT_EQ(::kill(term_.SshPid("bob"), SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid) && ProcessGone(grandchild); }))
      << RunCommand("ps -ef").text;
  EXPECT_TRUE(WaitUntil([&] { return SessionDirs().empty(); }));
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("bob from 127.0.0.1 hung up") != std::string::npos;
  })) << Log();
}

TEST_F(SSHServerTest, NothingButAShellOnATerminalIsServed) {
  Start();
  struct Case {
    std::string what, extra, command;
    int status;
    std::string says;
  };
  // 255 is ssh's own status for a failed request. The shell without a terminal ends with 1
  // instead, because there the session accepts the shell, writes its reason and sends exit status
  // 1. ExitOnForwardFailure is needed since ssh -N would otherwise stay connected after the
  // refusal.
  const std::vector<Case> cases = {
      {"a command", "", "ls", 255, "exec request failed on channel 0"},
      {"sftp", "-s", "sftp", 255, "subsystem request failed on channel 0"},
      {"a stdio forward", "-W 127.0.0.1:22", "", 255, "stdio forwarding failed"},
      {"a remote forward", "-N -o ExitOnForwardFailure=yes -R 127.0.0.1:0:127.0.0.1:22", "", 255,
       "remote port forwarding failed"},
      {"a shell without a terminal", "-T", "", 1, "quadrel: a terminal is needed to play (ssh -t)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // timeout turns a request that is wrongly served, and so never ends, into a wrong status
    // instead of a stuck test.
    auto out =
        RunCommand("timeout 30 " + Ssh("carol", false, c.extra) + " " + c.command + " </dev/null");
    EXPECT_EQ(out.status, c.status) << out.text;
    EXPECT_THAT(out.text, HasSubstr(c.says));
  }
  // The directory is made in Play, which none of these requests reaches.
  EXPECT_TRUE(SessionDirs().empty());
}

TEST_F(SSHServerTest, ASessionOverTheLimitOfItsAddressIsToldWhy) {
  Start([](SSHSettings& s) { s.max_sessions_per_address = 1; });
  OpenTerminal("first", Ssh("dave", false));
  ASSERT_TRUE(WaitForScreen("first", "ready")) << Screen("first") << Log();
  // -tt makes ssh ask for a terminal although its input is /dev/null, so the limit is the one
  // reason left to refuse it.
  auto refused = RunCommand("timeout 30 " + Ssh("dave", false, "-tt") + " </dev/null");
  EXPECT_EQ(refused.status, 1) << refused.text;
  EXPECT_THAT(refused.text, HasSubstr("quadrel: too many sessions from your address (at most 1)"));
  // The first session is untouched and, once it is over, the address may come again.
  Keys("first", "q");
  ASSERT_TRUE(WaitForScreen("first", "SSH-EXIT=0")) << Screen("first");
  // The place is given back after the session's thread is done, which may be later than ssh's
  // exit; logging in sooner could meet the limit again.
  EXPECT_TRUE(WaitUntil([&] { return server_->Sessions() == 0; }));
  OpenTerminal("again", Ssh("dave", false));
  EXPECT_TRUE(WaitForScreen("again", "ready")) << Screen("again") << Log();
}

TEST_F(SSHServerTest, ASlowHandshakeIsCutAndShutdownHangsUpEveryone) {
  Start([](SSHSettings& s) { s.handshake_timeout = 300ms; });
  // A peer that connects and says nothing is disconnected after the handshake time.
  auto silent = RunCommand(fmt::format("timeout 20 nc 127.0.0.1 {} </dev/null; echo rc=$?", port_));
  // The server's version line is sent without waiting for the peer's, so even a silent peer sees
  // it.
  EXPECT_THAT(silent.text, HasSubstr("SSH-2.0-"));
  // timeout would have reported 124.
  EXPECT_THAT(silent.text, HasSubstr("rc=0")) << "closed by the server, not by timeout(1)";
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("handshake not finished in 0.3 s") != std::string::npos;
  })) << Log();

  // A 300 ms handshake is too short for a real login on a busy machine; a new front end
  // with the default takes over for the rest.
  server_->Shutdown("next");
  Start();
  OpenTerminal("erin", Ssh("erin", false));
  ASSERT_TRUE(WaitForScreen("erin", "ready")) << Screen("erin") << Log();
  const int pid = Number(Screen("erin"), "stand-in pid (\\d+)");
  server_->Shutdown("server stopped");
  // Checked once, without WaitUntil, because a client still running at this point is a failure.
  EXPECT_TRUE(ProcessGone(pid)) << "Shutdown returns once the clients are reaped";
  EXPECT_TRUE(SessionDirs().empty());
  // ssh is a process of its own and notices the end in its own time, so this is polled; its status
  // is left open.
  EXPECT_TRUE(WaitForScreen("erin", "SSH-EXIT="));
}

}  // namespace
}  // namespace quadrel::game::ssh
