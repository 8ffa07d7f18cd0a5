/*
 * Runs the built server as a child process and checks what can be seen from outside: exit
 * statuses, log lines, standard output, the figures page and files on disk. Standard error travels
 * from the child's pipe through ReadSome into buf_, and WaitForLine cuts it into lines_; Stderr()
 * joins the two again, so it knows only what has been read so far. Wait() reaps the child and then
 * drains the pipe, which is why the tests call it before judging the final output. Servers that
 * start properly are ended with a signal and must then exit with 0. The MakeSSHFrontEnd tests
 * start no process: they build the front end in the test itself and compare its settings.
 */
#include "cmd/quadrel-server/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/base/temp_dir.h"
#include "pkg/net/net_testing.h"

namespace quadrel::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The built program as a child process, its standard error read through a pipe.
class Program {
 public:
  // env: "NAME=value" entries set for the program on top of the test's environment.
  explicit Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // putenv keeps the pointer it is given instead of copying, so the loop takes references: the
      // strings in env must still exist when execv hands the environment on.
      for (auto& e : env) ::putenv(e.data());
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      // execv wants mutable, null-terminated strings and a null pointer at the end. The pointers
      // refer to binary and args, which both stay alive until the program is replaced.
      std::vector<char*> argv;
      std::string binary = QUADREL_SERVER_BINARY;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the test process; a test then sees status 127.
      _exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end. While it held one, read could never report
    // end of file, and the drain in Wait() would run into its timeout.
    err_ = fds[0];
  }
  ~Program() {
    // A test that stops early, for instance at a failed ASSERT, leaves the program running. It is
    // killed and reaped here, but not after a wait has already reaped it, because the process id
    // may then belong to another process.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard error until a line matches; gives that line.
  std::optional<std::string> WaitForLine(const std::regex& re,
                                         std::chrono::milliseconds timeout = 5000ms) {
    // One deadline covers the whole call. The time left is worked out again before each read, so a
    // steady stream of lines that do not match cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Complete lines already in the buffer are tried before reading more. With "a\nb\nc"
      // buffered and a search for b, a and b move to lines_ and "c" stays in buf_. Lines passed
      // over are not searched again, so successive calls must ask for lines in the order they are
      // logged.
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        if (std::regex_search(line, re)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // End of file also gives nullopt, without waiting for the deadline. A last piece without a
      // newline is never matched, but Stderr() still shows it.
      if (left.count() <= 0 || !ReadSome(left)) return std::nullopt;
    }
  }
  // Exit status, or -signal when killed. Everything left on standard error goes to Stderr().
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // The ended program's output may still sit in the pipe, so it is read until end of file. The 2
    // seconds limit each wait in case some other process still holds the write end open.
    while (ReadSome(2000ms)) {
    }
    // For example, exit status 2 gives 2, while an end by SIGKILL gives -9, so the two kinds
    // cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // The exit status once the process has ended, nullopt if it is still running after
  // timeout. Standard error is not read meanwhile.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, 0 means the child is still running. The state is asked for before the clock is
    // checked, so a child that has already ended is reported even with a timeout of zero.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    // The child is reaped now, so the destructor must neither signal its process id nor wait for
    // it again.
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Meant for a child that has not been reaped yet; afterwards the id may have been given to
  // another process.
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Stderr() const {
    std::string all;
    // lines_ holds the older text and buf_ the rest, so joining them in this order restores the
    // output as it was written. The newlines cut off by WaitForLine are put back.
    for (const auto& l : lines_) all += l + "\n";
    return all + buf_;
  }

 private:
  bool ReadSome(std::chrono::milliseconds timeout) {
    // Timeout, end of file and error all give false. A closed write end makes poll return at once,
    // and read then gives 0.
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  // Set by both waits once the child has been reaped; the destructor relies on it.
  bool waited_ = false;
  // Bytes read but not yet cut into lines; may hold several complete lines as well as a partial
  // one.
  std::string buf_;
  // Lines that WaitForLine has taken from buf_, without their newlines, oldest first.
  std::vector<std::string> lines_;
};

// A TCP port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the system choose a free one at bind;
  // getsockname then tells which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The socket is closed by now, so the program can bind the port, but nothing reserves it in
  // between.
  return ntohs(sa.sin_port);
}

// A port taken by a listening socket for as long as the value lives.
struct TakenPort {
  // Binds to port 0 as FreePort does, but listens and keeps the socket open, so that a second
  // listener on the same address fails.
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd;
  int port;
};

TEST(ProgramTest, StartErrorsAndTheirStatuses) {
  TakenPort taken;
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port);
  const std::string listen_message =
      "at least one listen path or address is required (--listen-tcp and/or --listen-socket)\n";
  // Only the start of standard error is compared, because some messages go on with the system's
  // own error text or with the usage list.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_start;
  };
  const std::vector<Case> cases = {
      {{}, 1, listen_message},
      {{"--listen-ssh", ":2222", "--quadrel", "/bin/quadrel"}, 1, listen_message},
      {{"--debug", "--verbose"}, 1, listen_message},
      {{"--bogus"}, 2, "flag provided but not defined: --bogus\nUsage of quadrel-server:\n"},
      {{"--listen-tcp"}, 2, "flag needs an argument: -listen-tcp\nUsage of quadrel-server:\n"},
      {{"--listen-tcp", taken_address}, 1, "failed to listen on " + taken_address + ": "},
      {{"--listen-tcp", "::1:1984"},
       2,
       "invalid value ::1:1984 for flag -listen-tcp: IPv6 address without brackets: use "
       "[::1]:1984\nUsage of quadrel-server:\n"},
      {{"--listen-tcp", "127.0.0.1:0", "--debug-address", "::1:1984"},
       2,
       "invalid value ::1:1984 for flag -debug-address: IPv6 address without brackets: use "
       "[::1]:1984\nUsage of quadrel-server:\n"},
      {{"--listen-tcp", "127.0.0.1:0", "--debug-address", taken_address},
       1,
       "failed to serve debug info on " + taken_address + ": "},
      // A directory of recordings that cannot be made ends the start.
      {{"--listen-tcp", "127.0.0.1:0", "--record", "/proc/self/quadrel-recordings"},
       1,
       "failed to open the recording directory: cannot create /proc/self/quadrel-recordings: "},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Program p(c.args);
    // Wait() comes first because it also collects the output that Stderr() returns.
    EXPECT_EQ(p.Wait(), c.status);
    EXPECT_THAT(p.Stderr(), StartsWith(c.stderr_start));
  }
}

// Standard output and exit status of the built program.
std::pair<std::string, int> RunForOutput(const std::string& args) {
  // The command goes through the shell, which splits args at spaces. Standard error is discarded,
  // so text found in the result was really written to standard output.
  std::string command = std::string(QUADREL_SERVER_BINARY) + " " + args + " 2>/dev/null";
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return {"", -1};
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
  int status = ::pclose(f);
  // -1 stands for an end by a signal, and above for a popen that failed; neither can be mistaken
  // for an exit status.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// --version and --help need no listen option: they print and end at once.
TEST(ProgramTest, VersionAndHelpOnStandardOutput) {
  EXPECT_EQ(RunForOutput("--version"),
            std::make_pair(std::string("quadrel-server version 0.1.6\n"), 0));
  // A single dash works too, and a listen option beside it does not keep the program running.
  EXPECT_EQ(RunForOutput("-version --listen-tcp :0"),
            std::make_pair(std::string("quadrel-server version 0.1.6\n"), 0));
  auto [help, status] = RunForOutput("--help");
  EXPECT_EQ(status, 0);
  EXPECT_THAT(help, StartsWith("Usage of quadrel-server:\n"));
  EXPECT_THAT(help, HasSubstr("--version"));
}

TEST(ProgramTest, ServesLogsWithTimestampsAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The process id and the signal number keep the two rounds, and test processes running at the
    // same time, from sharing a socket path.
    auto dir = SocketTempRoot() /
               ("quadrel-program-" + std::to_string(::getpid()) + "-" + std::to_string(sig));
    std::filesystem::create_directories(dir);
    const std::string socket = (dir / "quadrel.sock").string();
    const int tcp_port = FreePort();
    const std::string tcp = "127.0.0.1:" + std::to_string(tcp_port);
    Program p({"--listen-socket", socket, "--listen-tcp", tcp});
    {
      // One player on each listener; they meet in the same game. The socket file appears
      // at bind, a moment before the listener accepts: connecting is what tells.
      std::optional<game::testing::LineClient> alice;
      // A constructor that throws leaves the optional empty, so the loop tries again: up to 500
      // times with 10 ms between, about 5 seconds.
      for (int i = 0; i < 500 && !alice; ++i) {
        try {
          alice.emplace(socket);
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_TRUE(alice.has_value());
      alice->SendLine(R"({"cmd":7,"Data":{"n":"alice","l":{"ID":0}}})");
      // Reading as far as this line also stores the earlier ones, so the two checks for listening
      // lines below need no waiting of their own.
      auto joined = p.WaitForLine(std::regex("Player alice joined"));
      ASSERT_TRUE(joined.has_value()) << p.Stderr();
      // The operator sees where the server listens (logged before anything is served).
      EXPECT_THAT(p.Stderr(), HasSubstr(" Socket: listening on " + socket + "\n"));
      EXPECT_THAT(p.Stderr(), HasSubstr(" TCP: listening on " + tcp + "\n"));
      // regex_match must cover the whole line: the timestamp has to stand at its very start and
      // nothing may follow the game's name.
      EXPECT_TRUE(std::regex_match(
          *joined,
          std::regex(
              R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Game 1: Player alice joined No speed limit)")))
          << *joined;
      std::optional<game::testing::LineClient> bob;
      for (int i = 0; i < 200 && !bob; ++i) {
        try {
          bob.emplace(tcp);
        } catch (const std::runtime_error&) {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_TRUE(bob.has_value());
      bob->SendLine(R"({"cmd":7,"Data":{"n":"bob","l":{"ID":0}}})");
      // Both players sent ID 0, alice through the socket and bob through TCP, and both must be
      // logged in Game 1.
      EXPECT_TRUE(p.WaitForLine(std::regex(" Game 1: Player bob joined No speed limit$")));
      // The JSON \n decodes to a real newline. The log must write it as \x0a, which keeps the
      // message on bob's line instead of starting a new one that looks like a timestamped entry.
      bob->SendLine("{\"cmd\":5,\"Data\":{\"m\":\"hi\\n2020-01-01 00:00:00 forged\"}}");
      auto chat = p.WaitForLine(std::regex("<bob> "));
      ASSERT_TRUE(chat.has_value());
      EXPECT_THAT(*chat, HasSubstr("<bob> hi\\x0a2020-01-01 00:00:00 forged"));
      // Typed text never passes for an escaped control, nor reorders the line.
      bob->SendLine(R"({"cmd":5,"Data":{"m":"typed \\x1b, sent \u001b, \u202eturned"}})");
      // The JSON carries three things: a typed backslash followed by x1b, a real escape character,
      // and U+202E, which reverses text direction. The log doubles the typed backslash, giving
      // \\x1b, while the real character becomes \x1b, so a reader can tell them apart.
      auto typed = p.WaitForLine(std::regex("<bob> typed"));
      ASSERT_TRUE(typed.has_value());
      EXPECT_THAT(*typed, HasSubstr(R"(<bob> typed \\x1b, sent \x1b, \u202eturned)"));
    }
    // Both clients went out of scope with the block above, so their connections are closed before
    // the signal is sent.
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket file goes with the listener";
    std::filesystem::remove_all(dir);
  }
}

// Connects to the program's TCP listener once it is up.
std::unique_ptr<game::testing::LineClient> Dial(const std::string& address) {
  // Gives null after 500 failed attempts, about 5 seconds of pauses, so callers must check the
  // result before using it.
  for (int i = 0; i < 500; ++i) {
    try {
      return std::make_unique<game::testing::LineClient>(address);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return nullptr;
}

// Nobody reads the server's standard error: its log fills the pipe, yet players are still
// served and a signal still ends the program within seconds.
TEST(ProgramTest, StuckStandardErrorStopsNeitherPlayersNorShutdown) {
  const std::string tcp = "127.0.0.1:" + std::to_string(FreePort());
  // The test never calls WaitForLine on this program, so nothing empties the pipe while the
  // players are served.
  Program p({"--listen-tcp", tcp});
  auto alice = Dial(tcp);
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(alice->SendLine(R"({"cmd":7,"Data":{"n":"alice","l":{"ID":0}}})"));
  // Eight of these lines carry 480,000 characters of chat, over seven times the 65,536 bytes of a
  // 64 KB pipe.
  const std::string chat = R"({"cmd":5,"Data":{"m":")" + std::string(60000, 'x') + "\"}}";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(alice->SendLine(chat));  // far past a pipe's 64 KB
  // Commands are handled in order: the answer comes after every chat line was logged.
  ASSERT_TRUE(alice->SendLine(R"({"cmd":15,"Data":{}})"));
  EXPECT_TRUE(alice->ReadUntilContains(R"("cmd":15)", 10000ms));
  ASSERT_TRUE(alice->SendLine(R"({"cmd":2,"Data":{"m":"still there?"}})"));
  EXPECT_TRUE(alice->ReadUntilContains("still there?", 10000ms));
  // WaitFor is used below instead of Wait(), which has no time limit. If the shutdown hangs, the
  // check fails and the destructor kills the program, so the test run goes on.
  p.Signal(SIGTERM);
  // Generous for a sanitizer build on a busy machine; a hung shutdown never ends at all.
  EXPECT_EQ(p.WaitFor(30000ms), std::optional<int>(0)) << "shutdown hung on standard error";
}

TEST(ProgramTest, DebugAddressServesFigures) {
  // The debug port must be known beforehand because the test connects to it. The game listener can
  // use port 0, as no player joins here.
  const int port = FreePort();
  Program p(
      {"--listen-tcp", "127.0.0.1:0", "--debug-address", "127.0.0.1:" + std::to_string(port)});
  httplib::Client http("127.0.0.1", port);
  int status = 0;
  std::string body;
  // The page is served from before the server exists; its counts follow once it does.
  for (int i = 0; i < 200 && body.find("games:") == std::string::npos; ++i) {
    // A refused connection gives an empty result and counts as one more try. An answer without
    // "games:" is also asked for again, so status and body end up from the last answer received.
    if (auto res = http.Get("/figures")) {
      status = res->status;
      body = res->body;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
  // The three lines must follow one another in this order: three games exist before any player has
  // connected.
  EXPECT_THAT(body, HasSubstr("games: 3\nplayers: 0\nconnections: 0\n"));
  EXPECT_THAT(body, ::testing::ContainsRegex("threads: [1-9][0-9]*\n"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ProgramTest, SSHFrontEndStartsWithTheServerOrEndsItAtOnce) {
  game::testing::TempDir dir;
  // Points the program's state directory into the test's own, so the host key is made there and
  // not in the home directory of whoever runs the test.
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.Path("state")};
  const std::string stand_in = QUADREL_SERVER_BINARY;  // any executable serves here
  {
    Program p({"--listen-socket", dir.Path("a.sock"), "--listen-ssh", "127.0.0.1:0", "--quadrel",
               "/nonexistent/quadrel"},
              env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("failed to use client program /nonexistent/quadrel: No "
                                      "such file or directory\n"));
  }
  {
    TakenPort taken;
    const std::string address = "127.0.0.1:" + std::to_string(taken.port);
    Program p(
        {"--listen-socket", dir.Path("b.sock"), "--listen-ssh", address, "--quadrel", stand_in},
        env);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("failed to listen on " + address + ": "));
    // When the SSH listener cannot start, the game's socket file must not stay behind either.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("b.sock")));
  }
  Program p(
      {"--listen-socket", dir.Path("c.sock"), "--listen-ssh", "127.0.0.1:0", "--quadrel", stand_in},
      env);
  const std::string key = dir.Path("state/quadrel/ssh_host_ed25519_key");
  // The host key line has to be awaited before the listening line further down: WaitForLine drops
  // what it passes, so asking in the other order would miss it.
  auto line = p.WaitForLine(std::regex("SSH: host key"));
  ASSERT_TRUE(line.has_value()) << p.Stderr();
  // The 43 characters are a 32-byte SHA-256 digest in base64 without padding: 256 bits at 6 bits
  // each need 43.
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d SSH: host key SHA256:[A-Za-z0-9+/]{43} \()" +
                 key + R"(\))")))
      << *line << " (the key was made by an earlier start in this test)";
  // Port 0 was asked for, yet the log must name the real port, which never begins with 0.
  EXPECT_TRUE(p.WaitForLine(std::regex("SSH: listening on 127\\.0\\.0\\.1:[1-9]")));
  // The mask leaves only the permission bits, which must be exactly 0600: readable and writable by
  // the owner and nobody else.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(MakeSSHFrontEndTest, JoinsTheSocketWhenThereIsOne) {
  struct Case {
    std::string tcp, socket, want;
  };
  // Covers TCP alone, both, and the socket alone. With both set, the socket path is the one
  // expected.
  for (const auto& c : {Case{":1984", "", ":1984"}, Case{":1984", "/tmp/q.sock", "/tmp/q.sock"},
                        Case{"", "/tmp/q.sock", "/tmp/q.sock"}}) {
    Options o;
    o.listen_tcp = c.tcp;
    o.listen_socket = c.socket;
    o.listen_ssh = ":2222";
    o.quadrel = "/usr/bin/quadrel";
    auto ssh = MakeSSHFrontEnd(o);
    EXPECT_EQ(ssh->ListenAddress, ":2222");
    EXPECT_EQ(ssh->QuadrelBinary, "/usr/bin/quadrel");
    EXPECT_EQ(ssh->QuadrelAddress, c.want);
  }
}

// The four session and handshake counts differ (5, 2, 9, 3), so settings swapped on the way from
// the option to the front end would fail the test.
TEST(MakeSSHFrontEndTest, TheSSHOptionsReachTheFrontEnd) {
  auto parsed = ParseOptions(std::vector<std::string_view>{"--listen-ssh",
                                                           ":2222",
                                                           "--ssh-max-sessions",
                                                           "5",
                                                           "--ssh-sessions-per-address",
                                                           "2",
                                                           "--ssh-max-handshakes",
                                                           "9",
                                                           "--ssh-handshakes-per-address",
                                                           "3",
                                                           "--ssh-handshake-timeout",
                                                           "4",
                                                           "--ssh-idle-timeout",
                                                           "300",
                                                           "--ssh-keepalive",
                                                           "7",
                                                           "--ssh-max-player-files",
                                                           "11",
                                                           "--ssh-client-memory",
                                                           "300",
                                                           "--ssh-client-cpu",
                                                           "60",
                                                           "--ssh-client-files",
                                                           "40"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().What();
  auto ssh = MakeSSHFrontEnd(*parsed);
  const auto& s = ssh->Settings();
  EXPECT_EQ(s.max_sessions, 5);
  EXPECT_EQ(s.max_sessions_per_address, 2);
  EXPECT_EQ(s.max_handshakes, 9);
  EXPECT_EQ(s.max_handshakes_per_address, 3);
  EXPECT_EQ(s.handshake_timeout, 4s);
  EXPECT_EQ(s.idle_timeout, 300s);
  // No option sets the warning; it follows from the idle timeout. At 300 seconds it is 60, not
  // half the timeout, whereas the 30-second case at the end expects 15.
  EXPECT_EQ(s.idle_warning, 60s);
  EXPECT_EQ(s.keepalive_interval, 7s);
  EXPECT_EQ(s.max_player_files, 11);
  // The memory option counts in MiB and the limit in bytes: 300 << 20 is 314,572,800.
  EXPECT_EQ(s.client_limits,
            (game::ssh::ResourceLimits{
                .address_space = 300ull << 20, .cpu_seconds = 60, .open_files = 40}));
  // The options' defaults are the front end's.
  auto defaults = ParseOptions(std::vector<std::string_view>{});
  ASSERT_TRUE(defaults.has_value());
  auto by_default = MakeSSHFrontEnd(*defaults);
  const auto& d = by_default->Settings();
  // A default-constructed value serves as the reference, so a default changed on one side only, in
  // the options or in the front end, makes a comparison below fail.
  const game::ssh::SSHSettings want;
  EXPECT_EQ(d.max_sessions, want.max_sessions);
  EXPECT_EQ(d.max_sessions_per_address, want.max_sessions_per_address);
  EXPECT_EQ(d.max_handshakes, want.max_handshakes);
  EXPECT_EQ(d.max_handshakes_per_address, want.max_handshakes_per_address);
  EXPECT_EQ(d.handshake_timeout, want.handshake_timeout);
  EXPECT_EQ(d.idle_timeout, want.idle_timeout);
  EXPECT_EQ(d.idle_warning, want.idle_warning);
  EXPECT_EQ(d.keepalive_interval, want.keepalive_interval);
  EXPECT_EQ(d.max_player_files, want.max_player_files);
  EXPECT_EQ(d.client_limits, want.client_limits);
  // A short idle timeout warns halfway.
  auto short_idle = ParseOptions(std::vector<std::string_view>{"--ssh-idle-timeout", "30"});
  ASSERT_TRUE(short_idle.has_value());
  EXPECT_EQ(MakeSSHFrontEnd(*short_idle)->Settings().idle_warning, 15s);
}

}  // namespace
}  // namespace quadrel::server
