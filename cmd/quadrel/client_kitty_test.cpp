// The real client in a real terminal with the keyboard protocol: kitty on a virtual X display
// runs quadrel in practice, xdotool holds and lets go of keys, and the client's piece trace
// (QUADREL_PIECE_TRACE, piece_trace.h) says where each frame showed the piece and when. Kitty's
// remote control reads the screen while the title menu is up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/piece_trace.h"

namespace quadrel::client {
namespace kitty_client {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The held keys' values the client is given (its defaults, written out).
constexpr milliseconds kDas{133}, kArr{33};
// One frame of the client (at most 60 a second): a position shows at the latest one frame
// after the move.
constexpr microseconds kFrame{16'667};
// What a busy machine may add to the measured time (the client's timers and its thread that
// renders wake late).
constexpr milliseconds kSlack{50};

bool HaveProgram(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Output(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One line of the trace.
struct Shown {
  std::int64_t us = 0;  // monotonic
  int left = 0, right = 0, bottom = 0, width = 0;
  std::int64_t pieces = 0;
  bool releases = false;
};

std::vector<Shown> ReadTrace(const fs::path& p) {
  std::vector<Shown> out;
  std::istringstream in(ReadAll(p));
  std::string line;
  while (std::getline(in, line)) {
    Shown s;
    int releases = 0;
    std::istringstream fields(line);
    if (fields >> s.us >> s.left >> s.right >> s.bottom >> s.width >> s.pieces >> releases) {
      s.releases = releases == 1;
      out.push_back(s);
    }
  }
  return out;
}

// A process group the test started, ended and waited for when the test is done with it.
struct Started {
  pid_t pid = -1;
  Started() = default;
  Started(const Started&) = delete;
  ~Started() { Stop(); }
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

// Waits in real time (the terminal is real) until done() holds, looking every 10 ms.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  return true;
}

// The time a held key takes from its first move to its n-th: DAS to the second, then ARR.
microseconds HoldTime(int moves) {
  if (moves < 2) return microseconds(0);
  return kDas + (moves - 2) * kArr;
}

class KittyClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "kitty", "xdotool"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
    dir_ = fs::temp_directory_path() / fmt::format("quadrel-kitty-client-{}", ::getpid());
    fs::create_directories(dir_);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp"},
                {});
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) GTEST_SKIP() << "no display server could be started (Xvfb gave no display)";
    display_ = ":" + number;
  }
  void TearDown() override {
    kitty_.Stop();
    xvfb_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Kitty running the client with its trace on, at the title menu, with the keyboard focus.
  void StartClient() {
    std::ofstream(dir_ / "config.yaml")
        << fmt::format("das-ms: {}\narr-ms: {}\n", kDas.count(), kArr.count());
    class_ = fmt::format("quadrel-client-{}", ::getpid());
    socket_ = "unix:" + (dir_ / "kitty.sock").string();
    const std::string run =
        fmt::format("exec {} --config {}", QUADREL_CLIENT_BINARY, (dir_ / "config.yaml").string());
    kitty_.Start({"kitty", "--config", "NONE", "-o", "allow_remote_control=yes", "--listen-on",
                  socket_, "-o", "initial_window_width=100c", "-o", "initial_window_height=30c",
                  "--class", class_, "sh", "-c", run},
                 {"DISPLAY=" + display_, "LIBGL_ALWAYS_SOFTWARE=1", "HOME=" + dir_.string(),
                  "XDG_CONFIG_HOME=" + dir_.string(),
                  std::string(kPieceTraceVariable) + "=" + (dir_ / "trace").string()});
    ASSERT_TRUE(WaitFor([&] { return Screen().find("Practice") != std::string::npos; }))
        << "the title menu did not show:\n"
        << Screen();
    Xdotool(fmt::format("search --sync --class {} windowfocus --sync", class_));
  }
  std::string Screen() const {
    return Output(fmt::format("kitty @ --to {} get-text 2>/dev/null", socket_));
  }
  void Xdotool(const std::string& args) {
    ASSERT_EQ(std::system(fmt::format("DISPLAY={} xdotool {}", display_, args).c_str()), 0) << args;
  }
  std::vector<Shown> Trace() const { return ReadTrace(dir_ / "trace"); }
  // Waits for a line after the first `from` that satisfies want; its index.
  std::size_t WaitForShown(std::size_t from, const std::function<bool(const Shown&)>& want,
                           const std::string& what) {
    std::size_t found = 0;
    bool ok = WaitFor([&] {
      auto t = Trace();
      for (std::size_t i = from; i < t.size(); ++i)
        if (want(t[i])) return found = i, true;
      return false;
    });
    EXPECT_TRUE(ok) << what << "; the trace:\n" << ReadAll(dir_ / "trace");
    return found;
  }

  // Holds key until the piece shows at the wall, lets go, and checks the way there: one
  // column a move, and the time from the first move to the wall. Says what it measured.
  void HoldToTheWall(const char* key, int direction) {
    const std::size_t before = Trace().size() - 1;
    const Shown start = Trace()[before];
    const int moves = direction > 0 ? start.width - 1 - start.right : start.left;
    ASSERT_GE(moves, 2) << "the piece is too near the wall to measure";
    Xdotool(fmt::format("keydown {}", key));
    const std::size_t wall = WaitForShown(
        before + 1,
        [&](const Shown& s) { return direction > 0 ? s.right == s.width - 1 : s.left == 0; },
        std::string(key) + " held reaches the wall");
    Xdotool(fmt::format("keyup {}", key));
    const auto t = Trace();
    ASSERT_LT(wall, t.size());
    std::size_t first = 0;
    int column = start.left;
    for (std::size_t i = before + 1; i <= wall; ++i) {
      ASSERT_EQ(t[i].pieces, start.pieces) << "another piece came meanwhile";
      if (t[i].left == column) continue;  // a row down
      EXPECT_EQ(t[i].left, column + direction) << "one column a move, at " << i;
      if (first == 0) first = i;
      column = t[i].left;
    }
    const microseconds seen(t[wall].us - t[first].us), want = HoldTime(moves);
    const microseconds tolerance = kFrame + kSlack;
    std::printf(
        "%s held: %d moves, first move to the wall expected %.1f ms (DAS + %d x ARR), "
        "seen %.1f ms\n",
        key, moves, want.count() / 1000.0, moves - 2, seen.count() / 1000.0);
    EXPECT_LE(seen, want + tolerance) << key;
    EXPECT_GE(seen, want - tolerance) << key;
  }

  fs::path dir_;
  std::string display_, class_, socket_;
  Started xvfb_, kitty_;
};

TEST_F(KittyClient, AHeldKeyReachesTheWallInTimeAndATapMovesOneColumn) {
  StartClient();
  Xdotool("key Down Return");  // Practice
  const std::size_t shown = WaitForShown(
      0, [](const Shown&) { return true; }, "practice started");
  ASSERT_TRUE(Trace()[shown].releases) << "kitty did not answer the keyboard question";

  // A tap: one column, and none more once DAS and many ARR have passed (a later frame, of
  // gravity, shows it still there). That it moves at all says that Enter's release did not
  // act as a second Enter (which would have opened the chat line, where Left edits text).
  const Shown start = Trace().back();
  Xdotool("key Left");
  const std::size_t tapped = WaitForShown(
      shown, [&](const Shown& s) { return s.left != start.left; }, "a tapped Left moves");
  const std::int64_t tap_us = Trace()[tapped].us;
  const std::size_t later = WaitForShown(
      tapped, [&](const Shown& s) { return s.us >= tap_us + 500'000; }, "a later frame");
  const auto t = Trace();
  for (std::size_t i = tapped; i <= later && i < t.size(); ++i)
    EXPECT_EQ(t[i].left, start.left - 1) << "a tap moves one column, frame " << i;

  HoldToTheWall("Right", +1);
  HoldToTheWall("Left", -1);
}

}  // namespace kitty_client
}  // namespace quadrel::client
