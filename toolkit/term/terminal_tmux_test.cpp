// End to end in a real terminal: the test binary, started inside tmux with QUADREL_TERM_DEMO
// set, runs a small screen program instead of the tests; the test drives it with tmux.
#include "toolkit/term/terminal_screen.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/temp_dir.h"

namespace quadrel::term {
namespace {

// Puts one code point into each cell: a lead byte and the continuation bytes (10xxxxxx) behind it
// go to SetContent together, and x then moves by one whatever the character's width. Wide
// characters therefore can't go through here; RunDemo places them itself.
void Print(Screen& s, int x, int y, std::string_view text, Style style) {
  for (size_t i = 0; i < text.size(); ++x) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) ++n;
    s.SetContent(x, y, text.substr(i, n), style);
    i += n;
  }
}

// Blanks the row first, or a short text would leave the end of a longer one behind it and WaitFor
// could match stale characters.
void Line(Screen& s, int y, const std::string& text) {
  for (int x = 0; x < s.GetSize().width; ++x) s.SetContent(x, y, " ", Style());
  Print(s, 0, y, text, Style());
}

// The program under test: a known frame, then every event described on its own row, until q.
int RunDemo() {
  auto s = NewTerminalScreen();
  // The 2 reaches the pane as "AFTER rc=2", distinct from the 0 that follows q.
  if (!s->Init()) return 2;
  // Written and closed before the first Show, so once a test sees the title in the pane the file
  // is complete.
  if (const char* pid_file = std::getenv("QUADREL_TERM_DEMO_PID")) {
    std::FILE* f = std::fopen(pid_file, "w");
    if (f) std::fprintf(f, "%d\n", static_cast<int>(::getpid())), std::fclose(f);
  }
  Print(*s, 0, 0, "quadrel term demo", Style().Foreground(kYellow).Bold());
  Print(*s, 0, 1, "rgb:", Style());
  s->SetContent(4, 1, "\xe2\x96\x88", Style().Foreground(Color::Hex(0xff0000)));
  s->SetContent(5, 1, "\xe2\x96\x88", Style().Foreground(Color::Hex(0x00ff00)));
  s->SetContent(6, 1, "#", Style().Background(Color::Hex(0x444444)));
  Print(*s, 0, 2, "wide:", Style());
  // A wide character fills two cells: this one takes columns 5 and 6, the next 7 and 8, and the
  // bar lands on 9, directly behind them in the capture.
  s->SetContent(5, 2, "\xe4\xb8\x96", Style());
  s->SetContent(7, 2, "\xe7\x95\x8c", Style());
  Print(*s, 9, 2, "|", Style());
  Print(*s, 0, 3, "ctl:", Style());
  Print(*s, 4, 3, "\x1b[31mX\x07|", Style());  // a hostile text: escapes must not get through
  Size size = s->GetSize();
  Line(*s, 4, fmt::format("size {}x{}", size.width, size.height));
  s->Show();
  // Ends on q or when PollEvent has no more events to give; both ways lead through Fini to exit
  // code 0.
  while (auto ev = s->PollEvent()) {
    if (auto* k = std::get_if<KeyEvent>(&*ev)) {
      if (k->key == kKeyRune && k->rune == 'q') break;
      Line(*s, 5, "event " + DescribeEvent(*ev));
    } else if (auto* r = std::get_if<ResizeEvent>(&*ev)) {
      Line(*s, 4, fmt::format("size {}x{}", r->width, r->height));
    }
    s->Show();
  }
  s->Fini();
  return 0;
}

// Initialised before main, so the demo runs and exits before a test can start. _exit skips static
// destructors and stdio flushing, which is why RunDemo closes its pid file itself.
[[maybe_unused]] const bool kDemo = [] {
  if (std::getenv("QUADREL_TERM_DEMO")) ::_exit(RunDemo());
  return false;
}();

// Returns the command's standard output, empty when popen fails. The exit status is dropped: a
// tmux command that fails shows up later, as a WaitFor that times out.
std::string Run(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One private tmux server with its socket, scripts and notes in a directory named after the
// process id. Test processes running side by side stay apart, but two objects alive at once in one
// process would share the directory.
class Tmux {
 public:
  Tmux() {
    // It holds tmux's socket: below /tmp when $TMPDIR is too long for the socket's path.
    dir_ = SocketTempRoot() / fmt::format("quadrel-term-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    // Its own socket keeps the commands away from a tmux the user is running, and the empty
    // configuration keeps personal key bindings and options out of the test.
    tmux_ = fmt::format("tmux -S {} -f /dev/null", (dir_ / "sock").string());
  }
  ~Tmux() {
    // The server goes first: it is reached through the socket in dir_, and its shells may still be
    // in their long sleep.
    Run(tmux_ + " kill-server 2>/dev/null");
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts a session whose shell notes the terminal settings, runs the demo, notes them again.
  void Start(const std::string& name) {
    // Resolves to the absolute path of the running binary, so the script starts this same program
    // from whatever directory its shell is in.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The temporary stream closes at the end of this statement, so the script is complete before
    // tmux starts it. The final sleep keeps the pane open for captures after the demo has ended.
    std::ofstream(dir_ / (name + ".sh"))
        << "stty -g > " << (dir_ / (name + ".before")).string() << "\n"
        << "echo BEFORE\n"
        << "QUADREL_TERM_DEMO=1 COLORTERM=truecolor QUADREL_TERM_DEMO_PID="
        << (dir_ / (name + ".pid")).string() << " " << self << "\n"
        << "rc=$?\n"
        // The settings are noted before the marker: the test reads them once it sees it.
        << "stty -g > " << (dir_ / (name + ".after")).string() << "\n"
        << "echo \"AFTER rc=$rc\"\n"
        << "sleep 600\n";
    Run(fmt::format("{} new-session -d -s {} -x 80 -y 24 'sh {}'", tmux_, name,
                    (dir_ / (name + ".sh")).string()));
  }
  // With escapes the capture keeps the colour sequences; without them it is plain text that can be
  // searched.
  std::string Capture(const std::string& name, bool escapes = false) {
    return Run(fmt::format("{} capture-pane -p {} -t {}", tmux_, escapes ? "-e" : "", name));
  }
  // Waits (in real time: the terminal is real) until the pane shows text.
  bool WaitFor(const std::string& name, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Capture(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The keys go into a shell command as they are, so the caller does the quoting.
  void Send(const std::string& name, const std::string& keys) {
    Run(fmt::format("{} send-keys -t {} {}", tmux_, name, keys));
  }
  void Tmux_(const std::string& args) { Run(tmux_ + " " + args); }

 private:
  std::filesystem::path dir_;
  std::string tmux_;
};

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(TmuxEndToEnd, DrawsDecodesKeysResizesAndRestores) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t;
  t.Start("demo");
  ASSERT_TRUE(t.WaitFor("demo", "quadrel term demo")) << t.Capture("demo");
  std::string screen = t.Capture("demo");
  EXPECT_NE(screen.find("rgb:\xe2\x96\x88\xe2\x96\x88#"), std::string::npos) << screen;
  EXPECT_NE(screen.find("wide:\xe4\xb8\x96\xe7\x95\x8c|"), std::string::npos) << screen;
  // The hostile text shows replacement characters and did not clear or colour anything.
  EXPECT_NE(screen.find("ctl:\xef\xbf\xbd[31mX\xef\xbf\xbd|"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("BEFORE"), std::string::npos) << "not on the alternate screen";
  EXPECT_NE(screen.find("size 80x24"), std::string::npos) << screen;
  std::string styled = t.Capture("demo", true);
  EXPECT_NE(styled.find("38;2;255;0;0"), std::string::npos) << styled;
  // 0x44 is 68, so the grey background comes out as 48;2;68;68;68. Such direct colours are what
  // COLORTERM=truecolor in the script asks for.
  EXPECT_NE(styled.find("48;2;68;68;68"), std::string::npos) << styled;

  struct KeyCase {
    std::string tmux_key;
    KeyEvent want;
  };
  const KeyCase keys[] = {
      {"Up", {kKeyUp, 0, kModNone}},
      {"C-a", {kKeyCtrlA, 1, kModCtrl}},
      {"BTab", {kKeyBacktab, 0, kModNone}},
      {"M-x", {kKeyRune, 'x', kModAlt}},
      {"F5", {FunctionKey(5), 0, kModNone}},
      {"Home", {kKeyHome, 0, kModNone}},
      {"BSpace", {kKeyBackspace2, 127, kModNone}},
      {"Enter", {kKeyEnter, 13, kModNone}},
      {"Escape", {kKeyEsc, 27, kModNone}},
      {"C-Left", {kKeyLeft, 0, kModCtrl}},
      {"\xc3\xa9", {kKeyRune, 0xe9, kModNone}},
  };
  // Waiting for one key before sending the next keeps the lone ESC byte of Escape apart from the
  // bytes of C-Left; run together they could read as an Alt combination.
  for (const KeyCase& k : keys) {
    t.Send("demo", "'" + k.tmux_key + "'");
    EXPECT_TRUE(t.WaitFor("demo", "event " + DescribeEvent(k.want))) << k.tmux_key << "\n"
                                                                     << t.Capture("demo");
  }

  t.Tmux_("resize-window -t demo -x 100 -y 30");
  EXPECT_TRUE(t.WaitFor("demo", "size 100x30")) << t.Capture("demo");

  t.Send("demo", "q");
  ASSERT_TRUE(t.WaitFor("demo", "AFTER rc=0")) << t.Capture("demo");
  screen = t.Capture("demo");
  EXPECT_NE(screen.find("BEFORE"), std::string::npos) << "main screen is back";
  EXPECT_EQ(screen.find("quadrel term demo"), std::string::npos) << screen;
  // Equal stty dumps mean that raw mode and the other line settings were undone.
  EXPECT_EQ(ReadFile(t.dir() / "demo.before"), ReadFile(t.dir() / "demo.after"));
}

TEST(TmuxEndToEnd, RestoredWhenTerminated) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t;
  t.Start("kill");
  ASSERT_TRUE(t.WaitFor("kill", "quadrel term demo")) << t.Capture("kill");
  int pid = std::atoi(ReadFile(t.dir() / "kill.pid").c_str());
  // A missing pid file reads as empty and gives 0, and kill with 0 would signal the test's own
  // process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // 143 is 128 + 15, the shell's code for a child ended by SIGTERM, so the demo must restore the
  // terminal and still report the signal.
  ASSERT_TRUE(t.WaitFor("kill", "AFTER rc=143")) << t.Capture("kill");
  std::string screen = t.Capture("kill");
  EXPECT_NE(screen.find("BEFORE"), std::string::npos);
  EXPECT_EQ(screen.find("quadrel term demo"), std::string::npos) << screen;
  EXPECT_EQ(ReadFile(t.dir() / "kill.before"), ReadFile(t.dir() / "kill.after"));
}

}  // namespace
}  // namespace quadrel::term
