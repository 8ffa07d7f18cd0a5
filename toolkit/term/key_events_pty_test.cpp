// Key press, repeat and release over a pseudo-terminal whose master side plays a terminal with
// (or without) the keyboard protocol: it answers the question, keeps a stack of keyboard flags
// per screen as such terminals do, and the tests check that every way out leaves it as it was.

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/term/fake_terminal_testing.h"
#include "toolkit/term/key_protocol.h"
#include "toolkit/term/pty_testing.h"
#include "toolkit/term/terminal_screen.h"

namespace quadrel::term {
namespace {

TerminalOptions KeyEventOptions(const Pty& p, bool signals) {
  TerminalOptions o;
  o.in_fd = p.slave;
  o.out_fd = p.slave;
  o.term = "xterm-kitty";
  o.install_signal_handlers = signals;
  o.key_events = true;
  return o;
}

// The shell that started the program had flags of its own pushed on the main screen.
constexpr int kShellFlags = 1;

// Waits for the screen's answer to be known; false when it stays unknown.
bool Settled(FakeTerminal& t, Screen& s) {
  return t.PumpUntil([&] { return s.KeyEvents() != KeyEventSupport::kDetecting; });
}

TEST(KeyEventsOnAPty, ATerminalWithTheProtocolReportsReleasesUntilTheEnd) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  FakeTerminal t(p, FakeTerminal::Answers::kFlagsAndAttributes);
  t.stack(false).push_back(kShellFlags);
  auto s = NewTerminalScreen(KeyEventOptions(p, false));
  ASSERT_TRUE(s->Init());
  ASSERT_TRUE(Settled(t, *s));
  EXPECT_EQ(s->KeyEvents(), KeyEventSupport::kActive);
  ASSERT_TRUE(t.PumpUntil([&] { return t.pushes() == 1; }));
  EXPECT_EQ(t.queries(), 1);
  EXPECT_TRUE(t.alternate());
  EXPECT_EQ(t.stack(true), std::vector<int>{kPushedKeyFlags}) << "pushed on the alternate screen";
  EXPECT_EQ(t.stack(false), std::vector<int>{kShellFlags});
  EXPECT_TRUE(t.focus_reports());

  t.Type("\x1b[D\x1b[1;1:2D\x1b[1;1:3Dh\x1b[104;1:3u\x1b[O\x1b[I");
  const Event want[] = {
      KeyEvent{kKeyLeft, 0, kModNone, KeyKind::kPress},
      KeyEvent{kKeyLeft, 0, kModNone, KeyKind::kRepeat},
      KeyEvent{kKeyLeft, 0, kModNone, KeyKind::kRelease},
      KeyEvent{kKeyRune, 'h', kModNone, KeyKind::kPress},
      KeyEvent{kKeyRune, 'h', kModNone, KeyKind::kRelease},
      FocusEvent{false},
      FocusEvent{true},
  };
  for (const Event& w : want) EXPECT_EQ(s->PollEvent(), w);

  // Held keys: a letter's text again is its repeat; losing the focus lets go of them all.
  // Enter sends no release, so each of its presses is one.
  t.Type("\x1b[1;2Chhx\r\r\x1b[104;2:3u\x1b[Ox");
  const Event held[] = {
      KeyEvent{kKeyRight, 0, kModShift, KeyKind::kPress},
      KeyEvent{kKeyRune, 'h', kModNone, KeyKind::kPress},
      KeyEvent{kKeyRune, 'h', kModNone, KeyKind::kRepeat},
      KeyEvent{kKeyRune, 'x', kModNone, KeyKind::kPress},
      KeyEvent{kKeyEnter, 13, kModNone, KeyKind::kPress},
      KeyEvent{kKeyEnter, 13, kModNone, KeyKind::kPress},
      KeyEvent{kKeyRune, 'H', kModNone, KeyKind::kRelease},  // Shift held: its capital
      KeyEvent{kKeyRight, 0, kModShift, KeyKind::kRelease},
      KeyEvent{kKeyRune, 'x', kModNone, KeyKind::kRelease},
      FocusEvent{false},
      KeyEvent{kKeyRune, 'x', kModNone, KeyKind::kPress},  // a new press after the focus left
  };
  for (const Event& w : held) EXPECT_EQ(s->PollEvent(), w);

  s->Fini();
  t.Pump();
  EXPECT_FALSE(t.alternate());
  EXPECT_TRUE(t.stack(true).empty()) << "popped before leaving the alternate screen";
  EXPECT_EQ(t.stack(false), std::vector<int>{kShellFlags});
  EXPECT_FALSE(t.focus_reports());
  EXPECT_TRUE(p.Canonical());
  EXPECT_EQ(s->KeyEvents(), KeyEventSupport::kAbsent);

  // A new start asks again and pushes again.
  ASSERT_TRUE(s->Init());
  ASSERT_TRUE(t.PumpUntil([&] { return t.pushes() == 2; })) << testing::PrintToString(t.written());
  EXPECT_EQ(t.pushes(), 2) << "pushed once for one suspend";
  EXPECT_EQ(t.stack(true), std::vector<int>{kPushedKeyFlags});
  s->Fini();
  t.Pump();
  EXPECT_TRUE(t.stack(true).empty());
  EXPECT_EQ(t.stack(false), std::vector<int>{kShellFlags});
}

// A terminal without the protocol, or one that answers nothing: nothing is pushed or popped,
// and its bytes decode as they always did (a late answer changes nothing).
TEST(KeyEventsOnAPty, ATerminalWithoutTheProtocolIsLeftAsItWas) {
  struct Case {
    std::string name;
    FakeTerminal::Answers answers;
  };
  const Case cases[] = {
      {"answers the attributes only", FakeTerminal::Answers::kAttributesOnly},
      {"answers nothing", FakeTerminal::Answers::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty p;
    ASSERT_GE(p.slave, 0);
    FakeTerminal t(p, c.answers);
    TerminalOptions o = KeyEventOptions(p, false);
    o.key_query_limit = std::chrono::milliseconds(50);
    auto s = NewTerminalScreen(o);
    ASSERT_TRUE(s->Init());
    ASSERT_TRUE(Settled(t, *s));
    EXPECT_EQ(s->KeyEvents(), KeyEventSupport::kAbsent);
    // A late answer with flags, then a key: by the time the key arrives the answer was read.
    t.Type("\x1b[?0u\x1b[?62cx\x1b[1;5D");
    EXPECT_EQ(s->PollEvent(), Event(KeyEvent{kKeyRune, 'x', kModNone}));
    EXPECT_EQ(s->PollEvent(), Event(KeyEvent{kKeyLeft, 0, kModCtrl}));
    EXPECT_EQ(s->KeyEvents(), KeyEventSupport::kAbsent);
    s->Fini();
    t.Pump();
    EXPECT_EQ(t.written().find("\x1b[>"), std::string::npos) << "nothing pushed";
    EXPECT_EQ(t.written().find("\x1b[<u"), std::string::npos) << "nothing popped";
    EXPECT_EQ(t.written().find("1004"), std::string::npos) << "no focus reports";
    EXPECT_FALSE(t.alternate());
    EXPECT_TRUE(p.Canonical());
  }
}

TEST(KeyEventsOnAPty, ScreensThatDoNotAskWriteNoQuestion) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  FakeTerminal t(p, FakeTerminal::Answers::kFlagsAndAttributes);
  TerminalOptions o = KeyEventOptions(p, false);
  o.key_events = false;
  auto s = NewTerminalScreen(o);
  ASSERT_TRUE(s->Init());
  EXPECT_EQ(s->KeyEvents(), KeyEventSupport::kAbsent);
  t.Type("\x1b[1;1:3D");  // not asked for: read as before, never as a release
  auto ev = s->PollEvent();
  ASSERT_TRUE(ev);
  auto* k = std::get_if<KeyEvent>(&*ev);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind, KeyKind::kPress);
  s->Fini();
  t.Pump();
  EXPECT_EQ(t.queries(), 0);
  EXPECT_EQ(t.pushes(), 0);
}

// A child that holds a key-event screen on the pty. Once the terminal has seen the push, the
// test types "g": the child draws a "z" and runs body, then runs until q is typed.
template <typename Body>
pid_t StartChild(const Pty& p, Body body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A process group of its own, with its parent in the session: its stop is not dropped.
  ::setpgid(0, 0);
  auto s = NewTerminalScreen(KeyEventOptions(p, true));
  if (!s->Init()) ::_exit(100);
  auto typed = [&](char32_t c) {
    while (auto ev = s->PollEvent())
      if (auto* k = std::get_if<KeyEvent>(&*ev); k && k->rune == c) return true;
    return false;
  };
  if (!typed('g')) ::_exit(101);
  s->SetContent(0, 0, "z", Style());
  s->Show();
  body();
  typed('q');
  s->Fini();
  ::_exit(0);
}

// A child process that a failed check does not leave behind: killed at the end of its scope
// unless it has been waited for.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Starts the child and lets it go once the flags are pushed; true when they were.
template <typename Body>
bool StartPushed(FakeTerminal& t, const Pty& p, Body body, Child& child) {
  child.pid = StartChild(p, body);
  if (child.pid <= 0 || !t.PumpUntil([&] { return t.pushes() == 1; })) return false;
  t.Type("g");
  return t.PumpUntil([&] { return t.written().find('z') != std::string::npos; });
}

// Pumps the terminal until the child ends; its wait status, or -1 when it does not end.
int PumpUntilExit(FakeTerminal& t, Child& child) {
  int status = 0;
  bool ended = t.PumpUntil([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; });
  t.Pump();
  if (!ended) return -1;
  child.pid = -1;
  return status;
}

void ExpectAsBefore(const FakeTerminal& t, const Pty& p) {
  EXPECT_FALSE(t.alternate());
  EXPECT_TRUE(t.stack(true).empty()) << "popped on the alternate screen";
  EXPECT_EQ(t.stack(false), std::vector<int>{kShellFlags});
  EXPECT_FALSE(t.focus_reports());
  EXPECT_TRUE(p.Canonical());
}

TEST(KeyEventsOnAPty, EveryWayOutPopsTheFlags) {
  struct Case {
    std::string name;
    int signal;  // 0: an orderly end
    void (*body)();
  };
  const Case cases[] = {
      {"orderly end", 0, [] {}},
      {"exit without an end", 0, [] { std::exit(0); }},
      {"terminated", SIGTERM, [] { ::raise(SIGTERM); }},
      {"hung up", SIGHUP, [] { ::raise(SIGHUP); }},
      {"aborted", SIGABRT, [] { std::abort(); }},
      {"segfault", SIGSEGV,
       [] {
         void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty p;
    ASSERT_GE(p.slave, 0);
    FakeTerminal t(p, FakeTerminal::Answers::kFlagsAndAttributes);
    t.stack(false).push_back(kShellFlags);
    Child child;
    ASSERT_TRUE(StartPushed(t, p, c.body, child));
    if (c.signal == 0) t.Type("q");
    int status = PumpUntilExit(t, child);
    ASSERT_NE(status, -1) << "the child did not end";
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      if (c.signal == SIGSEGV) {
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
      } else
#endif
      {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
      }
    }
    EXPECT_EQ(t.pushes(), 1);
    ExpectAsBefore(t, p);
  }
}

// Ctrl-Z arrives as the protocol's key sequence, which the terminal driver does not turn into
// a signal: the screen suspends the program itself, giving the terminal back with the flags
// popped, and pushes them again when it is continued.
TEST(KeyEventsOnAPty, CtrlZSuspendsWithTheFlagsPoppedAndResumesWithThemPushed) {
  Pty p;
  ASSERT_GE(p.slave, 0);
  FakeTerminal t(p, FakeTerminal::Answers::kFlagsAndAttributes);
  t.stack(false).push_back(kShellFlags);
  Child child;
  auto idle = [] {};
  ASSERT_TRUE(StartPushed(t, p, idle, child));
  const pid_t pid = child.pid;

  t.Type("\x1b[122;5u");
  ASSERT_TRUE(WaitForState(pid, WUNTRACED)) << "Ctrl-Z did not stop the program";
  t.Pump();
  ExpectAsBefore(t, p);

  ::kill(pid, SIGCONT);
  ASSERT_TRUE(WaitForState(pid, WCONTINUED));
  ASSERT_TRUE(t.PumpUntil([&] { return t.pushes() == 2; })) << testing::PrintToString(t.written());
  EXPECT_EQ(t.pushes(), 2) << "pushed once for one suspend";
  EXPECT_TRUE(t.alternate());
  EXPECT_EQ(t.stack(true), std::vector<int>{kPushedKeyFlags});
  EXPECT_TRUE(t.focus_reports());
  EXPECT_FALSE(p.Canonical());

  // A suspend from outside does the same.
  ::kill(pid, SIGTSTP);
  ASSERT_TRUE(WaitForState(pid, WUNTRACED));
  t.Pump();
  ExpectAsBefore(t, p);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(WaitForState(pid, WCONTINUED));
  ASSERT_TRUE(t.PumpUntil([&] { return t.pushes() == 3; }));

  // A stop the program does not see gave nothing back: the continue puts the modes back but
  // pushes nothing (a second push would outlive the pop at the end).
  auto entered = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = t.written().find("\x1b[?1049h", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  const std::size_t before = entered();
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitForState(pid, WUNTRACED));
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(WaitForState(pid, WCONTINUED));
  ASSERT_TRUE(t.PumpUntil([&] { return entered() > before; }));

  t.Type("q");
  int status = PumpUntilExit(t, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(t.pushes(), 3);
  ExpectAsBefore(t, p);
}

}  // namespace
}  // namespace quadrel::term
