#include "toolkit/term/terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/term/pty_testing.h"
#include "toolkit/term/restore.h"

namespace quadrel::term {
namespace {

constexpr std::string_view kEnterBytes = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
constexpr std::string_view kRestoreBytes =
    "\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";

// A screen writing into an in-memory file and reading from a pipe the test writes to.
class FileScreen : public testing::Test {
 protected:
  void SetUp() override {
    out_ = ::memfd_create("screen-out", MFD_CLOEXEC);
    ASSERT_GE(out_, 0);
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    screen_.reset();
    ::close(out_);
    ::close(in_[0]);
    if (in_[1] >= 0) ::close(in_[1]);
  }
  Screen& Open(ColorDepth depth = ColorDepth::kTrue, Size size = {20, 4},
               std::function<void()> input_held = nullptr) {
    TerminalOptions o;
    o.in_fd = in_[0];
    o.out_fd = out_;
    o.term = "xterm-256color";
    o.depth = depth;
    o.fallback_size = size;
    o.install_signal_handlers = false;
    o.input_held = std::move(input_held);
    screen_ = NewTerminalScreen(o);
    EXPECT_TRUE(screen_->Init());
    return *screen_;
  }
  // The bytes written since the last call.
  std::string Written() {
    off_t end = ::lseek(out_, 0, SEEK_END);
    std::string s(static_cast<size_t>(end - read_), '\0');
    EXPECT_EQ(::pread(out_, s.data(), s.size(), read_), static_cast<ssize_t>(s.size()));
    read_ = end;
    return s;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(::write(in_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int out_ = -1;
  int in_[2] = {-1, -1};
  off_t read_ = 0;
  std::unique_ptr<Screen> screen_;
};

TEST_F(FileScreen, FramesWriteOnlyTheirChanges) {
  Screen& s = Open();
  EXPECT_EQ(Written(), kEnterBytes);
  EXPECT_TRUE(TerminalActive());
  s.Show();
  EXPECT_EQ(Written(), "\x1b[0m\x1b[H\x1b[2J\x1b[?25l");
  s.Show();
  EXPECT_EQ(Written(), "");  // an unchanged frame writes nothing at all
  s.SetContent(3, 1, "x", Style().Foreground(Color::Hex(0x00ff00)));
  s.Show();
  EXPECT_EQ(Written(), "\n\x1b[3C\x1b[38;2;0;255;0mx");  // down a row, right 3: shorter
  s.SetContent(3, 1, "x", Style().Foreground(Color::Hex(0x00ff00)));  // same content again
  s.Show();
  EXPECT_EQ(Written(), "");
  s.Sync();  // everything again, from a cleared screen
  EXPECT_EQ(Written(), "\x1b[0m\x1b[H\x1b[2J\n\x1b[3C\x1b[38;2;0;255;0mx");
  s.Fini();
  EXPECT_EQ(Written(), kRestoreBytes);
  EXPECT_FALSE(TerminalActive());
  s.Fini();  // twice is harmless
  EXPECT_EQ(Written(), "");
}

TEST_F(FileScreen, StartsAgainAfterFini) {
  Screen& s = Open();
  s.SetContent(0, 0, "a", Style());
  s.Show();
  s.Fini();
  Written();
  ASSERT_TRUE(s.Init());
  EXPECT_EQ(Written(), kEnterBytes);
  s.Show();  // a new terminal session: everything is painted again
  EXPECT_EQ(Written(), "\x1b[0m\x1b[H\x1b[2Ja\x1b[?25l");
  Type("z");
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyRune, 'z', kModNone}));
}

TEST_F(FileScreen, PeerTextCannotSendEscapes) {
  Screen& s = Open(ColorDepth::k256);
  Written();
  // A chat line from a peer, written cell by cell as the toolkit prints it.
  std::string_view chat = "hi\x1b]0;owned\x07\x1b[2J\x9b";
  for (size_t i = 0; i < chat.size(); ++i)
    s.SetContent(static_cast<int>(i), 0, chat.substr(i, 1), Style());
  s.Show();
  std::string out = Written();
  for (char c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_FALSE(b < 0x20 && b != 0x1b) << "control byte " << int(b);
  }
  // Every escape in the output is one of ours: the clear, cursor moves and styles.
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), out.rfind("\x1b[2J"));
  EXPECT_NE(out.find("hi\xef\xbf\xbd]0;owned\xef\xbf\xbd\xef\xbf\xbd[2J"), std::string::npos)
      << out;
}

TEST_F(FileScreen, DecodesInputAndPostedEvents) {
  Screen& s = Open();
  Type("\x1b[Ax\x1b[<0;3;2M");
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyUp, 0, kModNone}));
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyRune, 'x', kModNone}));
  EXPECT_EQ(s.PollEvent(), Event(MouseEvent{2, 1, kButton1}));
  Type("\x1b");  // decided as Esc once no more bytes follow
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyEsc, 27, kModNone}));
  EXPECT_TRUE(s.PostEvent(InterruptEvent{42}));
  EXPECT_EQ(s.PollEvent(), Event(InterruptEvent{42}));

  std::optional<Event> last = KeyEvent{};
  std::thread poller([&] { last = s.PollEvent(); });
  s.Fini();
  poller.join();
  EXPECT_EQ(last, std::nullopt);
  EXPECT_FALSE(s.PostEvent(InterruptEvent{1}));
}

// Typing (or pasting) faster than the poller takes events waits in the terminal, not in the
// screen's queue: the screen stops reading at its bound, so the writer is held back; nothing
// is lost, and reading goes on once the poller takes events.
TEST_F(FileScreen, InputPastTheQueueBoundWaitsInTheTerminal) {
  ASSERT_GT(::fcntl(in_[1], F_SETPIPE_SZ, 4096), 0);
  const std::size_t pipe_size = static_cast<std::size_t>(::fcntl(in_[1], F_GETPIPE_SZ));
  std::atomic<int> held{0};
  Screen& s = Open(ColorDepth::kTrue, {20, 4}, [&] { ++held; });
  constexpr std::size_t kTotal = std::size_t{64} << 10;
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    const std::string chunk(4096, 'a');
    while (written < kTotal) {
      ssize_t n = ::write(in_[1], chunk.data(), std::min(chunk.size(), kTotal - written));
      if (n <= 0) return;  // the screen has ended
      written += static_cast<std::size_t>(n);
    }
  });
  // Waits until the screen stops reading, its queue full.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held == 0 && written < kTotal && std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);  // between two looks
  }
  ASSERT_EQ(held.load(), 1) << "the screen read " << written << " bytes without holding back";
  // Held: the bound, what one read decodes at most, the pipe, one write in flight.
  const std::size_t bound = kMaxQueuedEvents + 4096 + pipe_size + 4096;
  EXPECT_LE(written.load(), bound);
  // Everything arrives, in order, once taken.
  std::size_t got = 0;
  while (got < kTotal) {
    auto ev = s.PollEvent();
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(*ev, Event(KeyEvent{kKeyRune, 'a', kModNone})) << got;
    ++got;
  }
  writer.join();
  EXPECT_EQ(written.load(), kTotal);
}

// While the screen runs, standard error goes to the sink line by line; before and after (and
// after a restore on a fatal path) it is the descriptor it was.
TEST_F(FileScreen, StandardErrorGoesToItsSinkWhileTheScreenRuns) {
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(err, 0);
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(err, 2), 2);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return lines.size() >= n; });
  };
  auto put = [](std::string_view text) {
    ASSERT_EQ(::write(2, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  {
    TerminalOptions o;
    o.in_fd = in_[0];
    o.out_fd = out_;
    o.term = "xterm";
    o.install_signal_handlers = false;
    o.standard_error = [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      cv.notify_all();
    };
    auto screen = NewTerminalScreen(o);
    put("before\n");
    ASSERT_TRUE(screen->Init());
    put("one\ntwo\npar");
    put("tial\n");
    std::fprintf(stderr, "from stdio %d\n", 3);
    put(std::string(2 * kMaxStandardErrorLine + 10, 'x') + "\n");
    EXPECT_TRUE(wait_for(7));
    put("unfinished");
    screen->Fini();
    put("after\n");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "partial", "from stdio 3",
                                                 std::string(kMaxStandardErrorLine, 'x'),
                                                 std::string(kMaxStandardErrorLine, 'x'),
                                                 std::string(10, 'x'), "unfinished"}));
      lines.clear();
    }
    // A fatal path restores the terminal: what it writes next must be seen.
    ASSERT_TRUE(screen->Init());
    put("caught\n");
    EXPECT_TRUE(wait_for(1));
    RestoreTerminal();
    put("fault report\n");
    screen->Fini();
  }
  ASSERT_EQ(::dup2(saved, 2), 2);
  ::close(saved);
  std::string got(4096, '\0');
  ssize_t n = ::pread(err, got.data(), got.size(), 0);
  ASSERT_GE(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "before\nafter\nfault report\n");
  EXPECT_EQ(lines, std::vector<std::string>{"caught"});
  ::close(err);
}

// Events posted from outside past the bound are refused rather than queued without end;
// resizes replace the one before them.
TEST_F(FileScreen, PostedEventsPastTheBoundAreRefused) {
  Screen& s = Open();
  std::size_t taken = 0;
  while (s.PostEvent(InterruptEvent{taken}) && taken <= kMaxQueuedEvents) ++taken;
  EXPECT_EQ(taken, kMaxQueuedEvents);
  for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(s.PollEvent(), Event(InterruptEvent{i}));
  EXPECT_TRUE(s.PostEvent(PasteEvent{std::string(kMaxQueuedEventBytes, 'p')}));
  EXPECT_FALSE(s.PostEvent(PasteEvent{"more"}));
  EXPECT_TRUE(s.PollEvent().has_value());
  EXPECT_TRUE(s.PostEvent(ResizeEvent{10, 5}));
  EXPECT_TRUE(s.PostEvent(ResizeEvent{30, 7}));
  EXPECT_TRUE(s.PostEvent(InterruptEvent{1}));
  EXPECT_EQ(s.PollEvent(), Event(ResizeEvent{30, 7}));
  EXPECT_EQ(s.PollEvent(), Event(InterruptEvent{1}));
}

// A mouse report whose halves arrive further apart than the wait for a lone Esc is one click,
// not keys and text. The pause makes the gap; nothing waits on it.
TEST_F(FileScreen, MouseReportSplitByAPauseIsOneClick) {
  Screen& s = Open();
  Type("\x1b[<0;1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Type("0;5Mz");
  EXPECT_EQ(s.PollEvent(), Event(MouseEvent{9, 4, kButton1}));
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyRune, 'z', kModNone}));
}

// The next event, waited for at most 30 s; a poll that never returns fails instead of hanging.
std::optional<std::optional<Event>> PollBounded(Screen& s) {
  auto next = std::async(std::launch::async, [&s] { return s.PollEvent(); });
  if (next.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    s.Fini();  // lets the poll return so the test can end
    return std::nullopt;
  }
  return next.get();
}

TEST_F(FileScreen, EndOfInputDeliversWhatWasTypedThenEnds) {
  Screen& s = Open();
  Type("ab\x1b");
  ::close(in_[1]);
  in_[1] = -1;
  const std::optional<Event> want[] = {KeyEvent{kKeyRune, 'a', kModNone},
                                       KeyEvent{kKeyRune, 'b', kModNone},
                                       KeyEvent{kKeyEsc, 27, kModNone}, std::nullopt};
  for (const auto& w : want) {
    auto got = PollBounded(s);
    ASSERT_TRUE(got) << "PollEvent did not return at the end of input";
    EXPECT_EQ(*got, w);
  }
}

TEST_F(FileScreen, MouseModes) {
  Screen& s = Open();
  Written();
  s.EnableMouse();
  EXPECT_EQ(Written(), "\x1b[?1000h\x1b[?1002h\x1b[?1006h");
  s.DisableMouse();
  EXPECT_EQ(Written(), "\x1b[?1006l\x1b[?1002l\x1b[?1000l");
  s.Beep();
  EXPECT_EQ(Written(), "\a");
}

TEST(TerminalScreen, ColourDepthFromEnvironment) {
  struct Case {
    std::string_view term, colorterm;
    ColorDepth want;
  };
  const Case cases[] = {
      {"xterm-256color", "truecolor", ColorDepth::kTrue},
      {"xterm", "24bit", ColorDepth::kTrue},
      {"tmux-256color", "", ColorDepth::k256},
      {"screen-256color", "yes", ColorDepth::k256},
      {"xterm", "", ColorDepth::k16},
      {"linux", "", ColorDepth::k16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DetectColorDepth(c.term, c.colorterm), c.want) << c.term << " " << c.colorterm;
}

TerminalOptions PtyOptions(const Pty& p, bool signals) {
  TerminalOptions o;
  o.in_fd = p.slave;
  o.out_fd = p.slave;
  o.term = "xterm-256color";
  o.install_signal_handlers = signals;
  return o;
}

TEST(TerminalScreen, RawModeAndSizeOnATerminal) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 12;
  ASSERT_EQ(::ioctl(p.master, TIOCSWINSZ, &ws), 0);
  ASSERT_TRUE(p.Canonical());
  auto s = NewTerminalScreen(PtyOptions(p, false));
  ASSERT_TRUE(s->Init());
  EXPECT_FALSE(p.Canonical());
  EXPECT_EQ(s->GetSize(), (Size{50, 12}));
  // Ctrl-C reaches the program as a key rather than a signal.
  ASSERT_EQ(::write(p.master, "\x03", 1), 1);
  EXPECT_EQ(s->PollEvent(), Event(KeyEvent{kKeyCtrlC, 3, kModCtrl}));
  s->Fini();
  EXPECT_TRUE(p.Canonical());
  EXPECT_TRUE(p.Drain().ends_with(kRestoreBytes));
}

TEST(TerminalScreen, HangUpEndsPolling) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  auto s = NewTerminalScreen(PtyOptions(p, false));
  ASSERT_TRUE(s->Init());
  ::close(p.master);  // the terminal goes away
  p.master = -1;
  auto got = PollBounded(*s);
  ASSERT_TRUE(got) << "PollEvent did not return after the hang-up";
  EXPECT_EQ(*got, std::nullopt);
  s->Fini();
}

TEST(TerminalScreen, ResizeOnSigwinch) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 10;
  ASSERT_EQ(::ioctl(p.master, TIOCSWINSZ, &ws), 0);
  auto s = NewTerminalScreen(PtyOptions(p, true));
  ASSERT_TRUE(s->Init());
  s->SetContent(1, 1, "k", Style());
  ws.ws_col = 60;
  ws.ws_row = 15;
  ASSERT_EQ(::ioctl(p.master, TIOCSWINSZ, &ws), 0);
  ::kill(::getpid(), SIGWINCH);  // the kernel sends it only to the terminal's own session
  EXPECT_EQ(s->PollEvent(), Event(ResizeEvent{60, 15}));
  EXPECT_EQ(s->GetSize(), (Size{60, 15}));
  EXPECT_EQ(s->GetContent(1, 1).cluster, "k");  // cells that still fit are kept
  s->Fini();
}

// Runs body in a child that holds a terminal screen on the pty, and gives its wait status.
template <typename Body>
int InChild(const Pty& p, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto s = NewTerminalScreen(PtyOptions(p, true));
    if (!s->Init()) ::_exit(100);
    s->SetContent(0, 0, "z", Style());
    s->Show();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

volatile int g_never = -1;

// Recurses until the stack is gone.
int Overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return Overflow(depth + 1) + frame[0];
}

TEST(TerminalScreen, RestoredWhenKilledOrFaulting) {
  struct Case {
    std::string name;
    int signal;
    void (*body)();
  };
  const Case cases[] = {
      {"terminate", SIGTERM, [] { ::raise(SIGTERM); }},
      {"interrupt", SIGINT, [] { ::kill(::getpid(), SIGINT); }},
      {"hangup", SIGHUP, [] { ::raise(SIGHUP); }},
      {"abort", SIGABRT, [] { std::abort(); }},
      {"segfault", SIGSEGV,
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
      // The handler runs on the alternate signal stack: the thread's own is used up.
      {"stack overflow", SIGSEGV, [] { Overflow(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty p;
    ASSERT_GE(p.slave, 0);
    int status = InChild(p, c.body);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own fault report ends the process its way.
    if (c.signal == SIGSEGV) {
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    } else
#endif
    {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);  // the signal still takes its course
    }
    EXPECT_TRUE(p.Canonical());
    std::string out = p.Drain();
    EXPECT_NE(out.find(kEnterBytes), std::string::npos);
    EXPECT_TRUE(out.ends_with(kRestoreBytes)) << out;
  }
}

TEST(TerminalScreen, SuspendGivesTheTerminalBackAndResumeRepaints) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A process group of its own, with its parent in the session: its stop is not dropped.
    ::setpgid(0, 0);
    auto s = NewTerminalScreen(PtyOptions(p, true));
    if (!s->Init()) ::_exit(100);
    s->SetContent(0, 0, "z", Style());
    s->Show();
    while (s->PollEvent()) {
    }
    ::_exit(0);
  }
  std::string out = ReadUntil(p, [](const std::string& o) { return o.find('z') != o.npos; });
  ASSERT_NE(out.find(kEnterBytes), std::string::npos) << out;
  termios raw{};
  ::tcgetattr(p.slave, &raw);
  // The suspend key signals; interrupt and quit stay keys.
  EXPECT_TRUE(raw.c_lflag & ISIG);
  EXPECT_EQ(raw.c_cc[VINTR], _POSIX_VDISABLE);
  EXPECT_EQ(raw.c_cc[VQUIT], _POSIX_VDISABLE);
  EXPECT_NE(raw.c_cc[VSUSP], _POSIX_VDISABLE);

  ::kill(pid, SIGTSTP);
  ASSERT_TRUE(WaitForState(pid, WUNTRACED));
  EXPECT_TRUE(p.Canonical());
  EXPECT_TRUE(p.Drain().ends_with(kRestoreBytes));

  ::kill(pid, SIGCONT);
  ASSERT_TRUE(WaitForState(pid, WCONTINUED));
  out = ReadUntil(p, [](const std::string& o) {
    size_t enter = o.find(kEnterBytes);
    return enter != o.npos && o.find('z', enter) != o.npos;
  });
  size_t enter = out.find(kEnterBytes);
  ASSERT_NE(enter, std::string::npos) << out;
  EXPECT_NE(out.find('z', enter), std::string::npos) << "the frame is painted again";
  EXPECT_FALSE(p.Canonical());

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(p.Canonical());
}

TEST(TerminalScreen, RestoredAtExit) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  int status = InChild(p, [] { std::exit(3); });  // a fatal path that never reached Fini
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(p.Canonical());
  EXPECT_TRUE(p.Drain().ends_with(kRestoreBytes));
}

}  // namespace
}  // namespace quadrel::term
