#include "cmd/quadrel/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kPtyDeadline = 30s;
#ifdef __SANITIZE_THREAD__
constexpr bool kSignalsCanStayDeferred = true;
#else
constexpr bool kSignalsCanStayDeferred = false;
#endif

std::string ReadWholeFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built client on a pseudo-terminal, as a player's shell would start it.
class PtyClient {
 public:
  PtyClient(std::vector<std::string> args, const std::string& home, bool stdin_null = false) {
    // Everything the child needs is made before the fork: between fork and exec only
    // async-signal-safe calls are allowed (another thread may hold the allocator's lock).
    std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg",
                                 "TERM=xterm-256color"};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("TERM="))
        env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(QUADREL_CLIENT_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (stdin_null) {
        int fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, 0);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~PtyClient() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseMaster();
  }
  // Reads output until it holds text (bounded).
  bool WaitFor(std::string_view text) {
    auto end = std::chrono::steady_clock::now() + kPtyDeadline;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump(100);
    }
    return true;
  }
  // The exit status once the process has ended (bounded), reading its output meanwhile.
  std::optional<int> Wait() {
    auto end = std::chrono::steady_clock::now() + kPtyDeadline;
    auto resend = std::chrono::steady_clock::now() + 1s;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (kSignalsCanStayDeferred && signal_ && std::chrono::steady_clock::now() > resend) {
        ::kill(pid_, signal_);
        resend = std::chrono::steady_clock::now() + 1s;
      }
      Pump(50);
    }
    Pump(0);
    return status_;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Asks for an end by signal. Under ThreadSanitizer (GCC 12's runtime) the runtime takes
  // every signal first and runs the program's handler at once only inside calls it treats as
  // blocking, otherwise later; a SIGINT that lands just as a thread leaves a futex wait was
  // seen never to reach the handler, and the client waited for an end nobody had asked
  // (about 1 run in 30 beside busy cores; never without the sanitizer). There Wait sends it
  // again each second; the client watches its signals until it exits, and a second request
  // to end is the same request.
  void Kill(int sig) {
    signal_ = sig;
    ::kill(pid_, sig);
  }
  bool Send(std::string_view bytes) {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  const std::string& Output() const { return output_; }

 private:
  void Pump(int timeout_ms) {
    if (master_ < 0) {
      if (timeout_ms) ::poll(nullptr, 0, timeout_ms);
      return;
    }
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0)
      output_.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> status_;
  int signal_ = 0;  // the last one Kill sent
};

constexpr std::string_view kScreenOn = "\x1b[?1049h";
constexpr std::string_view kScreenOff = "\x1b[?1049l";

TEST(ProgramTest, EveryOrderlyEndSavesTheConfigurationWithStatusZero) {
  enum How { kHangUp, kEndOfInput, kInterrupt, kTerminate, kCtrlC };
  for (How how : {kHangUp, kEndOfInput, kInterrupt, kTerminate, kCtrlC}) {
    SCOPED_TRACE(how);
    game::testing::TempDir home;
    const fs::path config = fs::path(home.Path("xdg")) / "quadrel" / "config.yaml";
    PtyClient client({"--nick", "Bob_7"}, home.Path(""), how == kEndOfInput);
    ASSERT_TRUE(client.WaitFor(kScreenOn)) << client.Output();
    switch (how) {
      case kHangUp:
        client.CloseMaster();
        break;
      case kEndOfInput:
        break;  // standard input was /dev/null from the start
      case kInterrupt:
        client.Kill(SIGINT);
        break;
      case kTerminate:
        client.Kill(SIGTERM);
        break;
      case kCtrlC:  // typed: a key in raw mode, which stops the application
        ASSERT_TRUE(client.Send("\x03"));
        break;
    }
    auto status = client.Wait();
    ASSERT_TRUE(status) << "the client did not end";
    EXPECT_EQ(*status, 0) << client.Output();
    if (how != kHangUp) {
      EXPECT_THAT(client.Output(), HasSubstr(kScreenOff)) << "terminal restored";
    }
    ASSERT_TRUE(fs::exists(config));
    EXPECT_THAT(ReadWholeFile(config), HasSubstr("\nname: Bob_7\n"));
    EXPECT_EQ(fs::status(config.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  }
}

// A join that fails after the screen has started (here --game on a server that is not
// there) does not end the client: the player is told on the game list and goes on; Ctrl-C
// still ends it in order.
TEST(ProgramTest, AFailedJoinTakesThePlayerBackInsteadOfEndingTheClient) {
  game::testing::TempDir home;
  const fs::path config = fs::path(home.Path("xdg")) / "quadrel" / "config.yaml";
  PtyClient client({"--server", home.Path("nobody.sock"), "--game", "1", "--nick", "Ann"},
                   home.Path(""));
  ASSERT_TRUE(client.WaitFor("No such file or directory")) << client.Output();
  ASSERT_TRUE(client.WaitFor("Failed to connect to game server")) << client.Output();
  ASSERT_TRUE(client.Send("\r"));    // the notice's OK
  ASSERT_TRUE(client.Send("\x1b"));  // the game list's Escape: the title
  ASSERT_TRUE(client.WaitFor("Practice")) << client.Output();
  ASSERT_TRUE(client.Send("\x03"));
  auto status = client.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << client.Output();
  EXPECT_THAT(client.Output(), HasSubstr(kScreenOff));
  EXPECT_THAT(ReadWholeFile(config), HasSubstr("\nname: Ann\n"));
}

TEST(ProgramTest, StartFailuresPrintOneLineAndLeaveTheFileAlone) {
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"input: [1, 2\n", "failed to read configuration file: failed to parse configuration: "},
      {"input:\n  drop:\n  - z\n",
       "failed to set keybinds: failed to set keybind for drop: unknown action"},
      {"input:\n  move-left:\n  - Ctrl+Nope\n",
       "failed to set keybinds: failed to set keybind Ctrl+Nope for move-left: "},
  };
  // A --matrix that cannot be read is an option error, before the screen starts.
  {
    game::testing::TempDir home;
    PtyClient client({"--matrix", "0,x"}, home.Path(""));
    auto status = client.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_THAT(client.Output(), HasSubstr("failed to parse custom matrix on token #1"));
    EXPECT_EQ(client.Output().find(kScreenOn), std::string::npos) << "no screen was started";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    game::testing::TempDir home;
    const std::string path = home.Path("my.yaml");
    std::ofstream(path) << c.file;
    PtyClient client({"--config", path}, home.Path(""));
    auto status = client.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(client.Output(), HasSubstr(c.message));
    EXPECT_EQ(client.Output().find(kScreenOn), std::string::npos) << "no screen was started";
    EXPECT_EQ(ReadWholeFile(path), c.file);
  }
}

TEST(ProgramTest, StandardOutputThatIsNoTerminalEndsAtOnce) {
  game::testing::TempDir home;
  const std::string out = home.Path("out.txt");
  const std::string command = std::string("HOME=") + home.Path("") + " " + QUADREL_CLIENT_BINARY +
                              " >" + out + " 2>" + home.Path("err.txt");
  int st = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(ReadWholeFile(home.Path("err.txt")),
            "failed to start quadrel: non-interactive terminals are not supported\n");
  EXPECT_EQ(ReadWholeFile(out), "");
}

TEST(ProgramTest, UnwritableConfigurationWarnsAndStillEndsWithZero) {
  game::testing::TempDir home;
  const fs::path dir = home.Path("conf");
  fs::create_directories(dir);
  // Not there yet: the exit has to make it.
  PtyClient client({"--config", (dir / "config.yaml").string()}, home.Path(""));
  ASSERT_TRUE(client.WaitFor(kScreenOn)) << client.Output();
  // The directory is taken away under the running client: a file stands in its place.
  fs::rename(dir, home.Path("kept"));
  std::ofstream(dir.string()) << "not a directory";
  client.Kill(SIGINT);
  auto status = client.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(client.Output(), HasSubstr("warning: failed to save configuration: "));
  EXPECT_TRUE(fs::is_empty(home.Path("kept")));
}

// A file named with --config that does not exist yet: the client starts with the defaults
// and makes it at exit. One that exists is written only with a change: --nick is the name for
// this run, saved only into a file that has none.
TEST(ProgramTest, TheConfigurationFileIsMadeWhenMissingAndLeftAloneWithoutAChange) {
  game::testing::TempDir home;
  const fs::path missing = fs::path(home.Path("new")) / "my.yaml";
  const fs::path mine = home.Path("mine.yaml");
  const std::string text = "# by hand\nname: Ada\nextra: 1\n";
  std::ofstream(mine) << text;
  const fs::path nameless = home.Path("nameless.yaml");
  std::ofstream(nameless) << "{}\n";
  const struct {
    fs::path path;
    std::vector<std::string> args;
  } cases[] = {{missing, {}}, {mine, {"--nick", "Other"}}, {nameless, {"--nick", "Kim"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::vector<std::string> args{"--config", c.path.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtyClient client(args, home.Path(""));
    ASSERT_TRUE(client.WaitFor("Practice")) << client.Output();
    client.Kill(SIGTERM);
    auto status = client.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << client.Output();
  }
  EXPECT_THAT(ReadWholeFile(missing), HasSubstr("input:\n  hard-drop:\n  - Up\n"));
  EXPECT_THAT(ReadWholeFile(missing), HasSubstr("\nname: Anonymous\n"));
  EXPECT_EQ(ReadWholeFile(mine), text);
  EXPECT_EQ(ReadWholeFile(nameless), "name: Kim\n") << "a file without a name takes --nick";
}

}  // namespace
}  // namespace quadrel::client
