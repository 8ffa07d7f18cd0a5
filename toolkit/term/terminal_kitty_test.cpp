// End to end in a real terminal with the keyboard protocol: kitty on a virtual X display, keys
// held and let go with xdotool. The test binary, started inside kitty with QUADREL_KEYS_DEMO
// set, runs a screen that asks for key events and writes every event to a file; with
// QUADREL_KEYS_QUERY set it asks the terminal for its keyboard flags instead, so that the test
// sees what the screen left behind.
#include "toolkit/term/terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quadrel::term {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The screen under test: every event, one line each, into the file, until q is pressed.
int RunDemo(const char* log_path) {
  TerminalOptions o;
  o.key_events = true;
  auto s = NewTerminalScreen(o);
  if (!s->Init()) return 2;
  std::FILE* log = std::fopen(log_path, "w");
  if (!log) return 3;
  if (const char* pid_file = std::getenv("QUADREL_KEYS_DEMO_PID")) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  s->SetContent(0, 0, "k", Style());
  s->Show();
  // The terminal's answer comes with no event of its own: look until it is known.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s->KeyEvents() == KeyEventSupport::kDetecting &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  std::fprintf(log, "ready %s\n", s->KeyEvents() == KeyEventSupport::kActive ? "active" : "not");
  std::fflush(log);
  while (auto ev = s->PollEvent()) {
    std::fprintf(log, "%s %s\n", s->KeyEvents() == KeyEventSupport::kActive ? "active" : "not",
                 DescribeEvent(*ev).c_str());
    std::fflush(log);
    auto* k = std::get_if<KeyEvent>(&*ev);
    if (k && k->rune == 'q' && k->kind == KeyKind::kPress) break;
  }
  s->Fini();
  return 0;
}

// Asks the terminal for its keyboard flags and writes the answer ("none" without one).
int RunQuery(const char* out_path) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) return 4;
  termios saved{}, raw{};
  ::tcgetattr(fd, &saved);
  raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  const std::string_view ask = "\x1b[?u\x1b[c";
  [[maybe_unused]] ssize_t w = ::write(fd, ask.data(), ask.size());
  std::string in;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (in.find('c') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  std::string flags = "none";
  if (auto at = in.find("\x1b[?"); at != std::string::npos) {
    auto end = in.find('u', at);
    if (end != std::string::npos) flags = in.substr(at + 3, end - at - 3);
  }
  std::ofstream(out_path) << flags << "\n";
  return 0;
}

[[maybe_unused]] const bool kKeysDemo = [] {
  if (const char* log = std::getenv("QUADREL_KEYS_DEMO")) ::_exit(RunDemo(log));
  if (const char* out = std::getenv("QUADREL_KEYS_QUERY")) ::_exit(RunQuery(out));
  return false;
}();

bool Have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process the test started: ended (and waited for) when the test is done with it.
struct Process {
  pid_t pid = -1;
  Process() = default;
  Process(const Process&) = delete;
  ~Process() { Stop(); }
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid = ::fork();
    if (pid != 0) return;
    ::setpgid(0, 0);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Waits (in real time: the terminal is real) until done() holds.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);  // between two looks at the file
  }
  return true;
}

class Kitty : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "kitty", "xdotool"})
      if (!Have(p)) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
    dir_ = fs::temp_directory_path() / fmt::format("quadrel-kitty-{}", ::getpid());
    fs::create_directories(dir_);
    // A free display: Xvfb writes the number it took.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24",
                 "-nolisten", "tcp"},
                {});
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    display_ = ":" + number;
  }
  void TearDown() override {
    kitty_.Stop();
    xvfb_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts kitty with a shell that pushes flags of its own on the main screen, runs the demo,
  // then asks for the flags again.
  void Start() {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::ofstream(dir_ / "run.sh")
        << "printf '\\033[>1u'\n"
        << "QUADREL_KEYS_DEMO=" << (dir_ / "events").string()
        << " QUADREL_KEYS_DEMO_PID=" << (dir_ / "pid").string() << " " << self << "\n"
        << "echo $? > " << (dir_ / "status").string() << "\n"
        << "QUADREL_KEYS_QUERY=" << (dir_ / "after").string() << " " << self << "\n"
        << "sleep 600\n";
    class_ = fmt::format("quadrel-test-{}", ::getpid());
    kitty_.Start({"kitty", "--config", "NONE", "--class", class_, "sh", (dir_ / "run.sh").string()},
                 {"DISPLAY=" + display_, "LIBGL_ALWAYS_SOFTWARE=1"});
  }
  std::string Events() const { return ReadText(dir_ / "events"); }
  bool SawEvent(const std::string& line) const {
    return WaitUntil([&] { return Events().find(line + "\n") != std::string::npos; });
  }
  void Xdotool(const std::string& args) {
    ASSERT_EQ(std::system(fmt::format("DISPLAY={} xdotool {}", display_, args).c_str()), 0) << args;
  }
  // Waits for the demo to know the terminal's answer and gives kitty the keyboard focus.
  void Focus() {
    ASSERT_TRUE(WaitUntil([&] { return Events().find("ready") != std::string::npos; }))
        << "the demo did not start";
    ASSERT_EQ(Events(), "ready active\n") << "kitty did not answer the keyboard question";
    Xdotool(fmt::format("search --sync --class {} windowfocus --sync", class_));
  }
  static std::string Key(const KeyEvent& k) { return "active " + DescribeEvent(k); }

  fs::path dir_;
  std::string display_, class_;
  Process xvfb_, kitty_;
};

TEST_F(Kitty, ReportsPressRepeatAndReleaseAndLeavesItsFlagsAsTheyWere) {
  Start();
  Focus();
  // A tapped letter: its press is its text, its release names it.
  Xdotool("key a");
  EXPECT_TRUE(SawEvent(Key({kKeyRune, 'a'})) &&
              SawEvent(Key({kKeyRune, 'a', 0, KeyKind::kRelease})))
      << Events();
  // Enter, Tab and Backspace tapped: one press each, then its release (never a second press).
  Xdotool("key Return Tab BackSpace");
  for (const KeyEvent& k :
       {KeyEvent{kKeyEnter, 13}, KeyEvent{kKeyTab, 9}, KeyEvent{kKeyBackspace2, 127}}) {
    KeyEvent release = k;
    release.kind = KeyKind::kRelease;
    EXPECT_TRUE(SawEvent(Key(release))) << Events();
    const std::string press = Key(k) + "\n";
    std::size_t presses = 0;
    for (std::size_t at = 0; (at = Events().find(press, at)) != std::string::npos; ++at) ++presses;
    EXPECT_EQ(presses, 1u) << Events();
  }
  // Left held until the terminal repeats it, then let go.
  Xdotool("keydown Left");
  EXPECT_TRUE(SawEvent(Key({kKeyLeft, 0, 0, KeyKind::kPress}))) << Events();
  EXPECT_TRUE(SawEvent(Key({kKeyLeft, 0, 0, KeyKind::kRepeat}))) << Events();
  Xdotool("keyup Left");
  EXPECT_TRUE(SawEvent(Key({kKeyLeft, 0, 0, KeyKind::kRelease}))) << Events();
  Xdotool("key ctrl+a Escape");
  EXPECT_TRUE(SawEvent(Key({kKeyCtrlA, 1, kModCtrl})) && SawEvent(Key({kKeyEsc, 27}))) << Events();
  Xdotool("key q");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "after"); })) << Events();
  EXPECT_EQ(ReadText(dir_ / "status"), "0\n");
  EXPECT_EQ(ReadText(dir_ / "after"), "1\n") << "the shell's flags are back, ours are gone";
}

TEST_F(Kitty, RestoredWhenTerminated) {
  Start();
  Focus();
  Xdotool("key a");
  ASSERT_TRUE(SawEvent(Key({kKeyRune, 'a'}))) << Events();
  int pid = std::atoi(ReadText(dir_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "after"); }));
  EXPECT_EQ(ReadText(dir_ / "status"), "143\n");
  EXPECT_EQ(ReadText(dir_ / "after"), "1\n");
}

}  // namespace
}  // namespace quadrel::term
