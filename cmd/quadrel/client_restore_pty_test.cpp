// The real client on a pty whose master side plays a terminal with the keyboard protocol:
// every way out (an orderly end, SIGTERM, a fault, Ctrl-Z then fg) leaves the terminal as the
// shell had it: the shell's own flags on the main screen, nothing left on the alternate one,
// focus reports off, the line discipline canonical again.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "toolkit/term/fake_terminal_testing.h"
#include "toolkit/term/key_protocol.h"
#include "toolkit/term/pty_testing.h"

namespace quadrel::client {
namespace restore_pty {

namespace fs = std::filesystem;
using term::FakeTerminal;
using term::Pty;

// The flags the shell had pushed on the main screen before it started the client.
constexpr int kShellFlagsBefore = 1;

// The client as a shell with job control starts it: in a session whose controlling terminal is
// the pty, in a process group of its own in the foreground, its parent (standing for the
// shell, so that the client's stop is not dropped) in the same session. The parent ends with
// the client's status (128 + the signal when one ended it).
struct ClientOnPty {
  pid_t shell = -1, client = -1;
  ClientOnPty() = default;
  ClientOnPty(const ClientOnPty&) = delete;
  ~ClientOnPty() {
    if (client > 0) ::kill(client, SIGKILL);
    if (shell > 0) {
      ::kill(shell, SIGKILL);
      ::waitpid(shell, nullptr, 0);
    }
  }
  bool Start(const Pty& p, const fs::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    shell = ::fork();
    if (shell == 0) {
      ::close(fds[0]);
      ::setsid();
      ::ioctl(p.slave, TIOCSCTTY, 0);
      ::signal(SIGTTOU, SIG_IGN);  // to hand the foreground to the client
      pid_t c = ::fork();
      if (c == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(p.slave, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        for (int fd = 0; fd < 3; ++fd) ::dup2(p.slave, fd);
        ::setenv("TERM", "xterm-kitty", 1);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        const std::string config = (dir / "config.yaml").string();
        ::execl(QUADREL_CLIENT_BINARY, "quadrel", "--config", config.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      [[maybe_unused]] ssize_t w = ::write(fds[1], &c, sizeof c);
      int status = 0;
      while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(fds[1]);
    const bool read = ::read(fds[0], &client, sizeof client) == sizeof client;
    ::close(fds[0]);
    return shell > 0 && read && client > 0;
  }
  // The client's state letter in /proc ('T' while stopped), or 0 when it is gone.
  char State() const {
    std::ifstream in(fmt::format("/proc/{}/stat", client));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
  }
  // The shell's exit status once it has ended (pumping the terminal meanwhile), else -1.
  int Wait(FakeTerminal& t) {
    int status = 0;
    if (!t.PumpUntil([&] { return ::waitpid(shell, &status, WNOHANG) == shell; })) return -1;
    t.Pump();
    shell = client = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// One run: a temporary home, the pty, the terminal on it and the client.
struct ClientRun {
  fs::path dir;
  Pty pty;
  FakeTerminal terminal{pty, FakeTerminal::Answers::kFlagsAndAttributes};
  ClientOnPty client;

  explicit ClientRun(int n) {
    dir = fs::temp_directory_path() / fmt::format("quadrel-restore-{}-{}", ::getpid(), n);
    fs::create_directories(dir);
    terminal.stack(false).push_back(kShellFlagsBefore);
  }
  ~ClientRun() { fs::remove_all(dir); }

  // The client started, its flags pushed on the alternate screen and its title menu shown.
  void Start() {
    ASSERT_GE(pty.slave, 0);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &size), 0);
    ASSERT_TRUE(client.Start(pty, dir));
    ASSERT_TRUE(terminal.PumpUntil([&] {
      return terminal.pushes() == 1 && terminal.written().find("Practice") != std::string::npos;
    })) << ::testing::PrintToString(terminal.written());
    EXPECT_TRUE(terminal.alternate());
    EXPECT_EQ(terminal.stack(true), std::vector<int>{term::kPushedKeyFlags});
  }
  void ExpectAsBefore() {
    EXPECT_FALSE(terminal.alternate());
    EXPECT_TRUE(terminal.stack(true).empty()) << "popped on the alternate screen";
    EXPECT_EQ(terminal.stack(false), std::vector<int>{kShellFlagsBefore});
    EXPECT_FALSE(terminal.focus_reports());
    EXPECT_TRUE(pty.Canonical());
  }
};

TEST(ClientRestorePty, EveryWayOutLeavesTheTerminalAsTheShellHadIt) {
  const struct {
    const char* way;
    int signal;  // 0: Ctrl-C as the protocol reports it
    bool fault;  // the signal of a fault (from outside): the client ends by it
  } cases[] = {
      {"Ctrl-C", 0, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGSEGV", SIGSEGV, true},
      {"SIGABRT", SIGABRT, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    ClientRun run(n++);
    ASSERT_NO_FATAL_FAILURE(run.Start());
    if (c.signal == 0)
      run.terminal.Type("\x1b[99;5u");
    else
      ASSERT_EQ(::kill(run.client.client, c.signal), 0);
    const int status = run.client.Wait(run.terminal);
    ASSERT_NE(status, -1) << "the client did not end";
    if (!c.fault) {
      EXPECT_EQ(status, 0);
    } else {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      EXPECT_NE(status, 0);  // a sanitizer reports the fault with its own status
#else
      EXPECT_EQ(status, 128 + c.signal);
#endif
    }
    EXPECT_EQ(run.terminal.pushes(), 1);
    run.ExpectAsBefore();
  }
}

// Ctrl-Z, as the protocol reports it, stops the client with the terminal given back; fg (a
// continue) pushes the flags again; the end pops them once more.
TEST(ClientRestorePty, CtrlZThenFgGivesTheTerminalBackAndTakesItAgain) {
  ClientRun run(0);
  ASSERT_NO_FATAL_FAILURE(run.Start());
  run.terminal.Type("\x1b[122;5u");
  ASSERT_TRUE(run.terminal.PumpUntil([&] { return run.client.State() == 'T'; })) << "not stopped";
  run.terminal.Pump();
  run.ExpectAsBefore();
  ASSERT_EQ(::kill(run.client.client, SIGCONT), 0);
  ASSERT_TRUE(run.terminal.PumpUntil([&] { return run.terminal.pushes() == 2; }))
      << ::testing::PrintToString(run.terminal.written());
  EXPECT_TRUE(run.terminal.alternate());
  EXPECT_EQ(run.terminal.stack(true), std::vector<int>{term::kPushedKeyFlags});
  EXPECT_TRUE(run.terminal.focus_reports());
  run.terminal.Type("\x1b[99;5u");  // Ctrl-C
  EXPECT_EQ(run.client.Wait(run.terminal), 0);
  EXPECT_EQ(run.terminal.pushes(), 2);
  run.ExpectAsBefore();
}

}  // namespace restore_pty
}  // namespace quadrel::client
