// The built client on a pseudo-terminal against what a hostile peer or terminal can do: a
// paste without end, a terminal claiming a huge size, a server sending what the client does
// not know. Memory is read from /proc (VmRSS); a client past a generous bound is killed at once
// so that a regression cannot take the machine.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quadrel/hostile_server_testing.h"
#include "pkg/net/net_testing.h"
#include "pkg/wire/codec.h"
#include "pkg/wire/command.h"

namespace quadrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostileServer;

constexpr auto kLimitsDeadline = 60s;
// Past this the client is killed and the test fails: far above any bound asserted below.
constexpr long kRunawayKiB = 600 * 1024;

// VmRSS of a process in KiB; -1 once it is gone.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string FileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client on a pseudo-terminal of a given size, its standard error into a file.
class LimitsClient {
 public:
  LimitsClient(std::vector<std::string> args, const std::string& home, int columns, int rows)
      : err_path_(fs::path(home) / "stderr.txt") {
    // Everything the child needs is made before the fork: only async-signal-safe calls after.
    std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg",
                                 "TERM=xterm-256color"};
    // Under AddressSanitizer freed memory waits in a quarantine (256 MB by default), which
    // would count as growth: a small one keeps the figures about the client.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=16";
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("ASAN_OPTIONS="))
        asan = std::string(v) + ":quarantine_size_mb=16";
      else if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") &&
               !v.starts_with("TERM="))
        env.emplace_back(v);
    }
    env.push_back(asan);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(QUADREL_CLIENT_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~LimitsClient() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads output until what was read since mark holds text (bounded); watches the memory.
  bool WaitFor(std::string_view text, std::size_t mark = 0) {
    auto end = std::chrono::steady_clock::now() + kLimitsDeadline;
    while (output_.find(text, mark) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Alive()) return false;
      Pump(50);
    }
    return true;
  }
  // Reads what is there and notes the memory; kills a runaway.
  void Pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0)
      output_.append(buf, static_cast<std::size_t>(n));
    // Only the end is ever looked for again: keep the output small.
    if (output_.size() > (std::size_t{8} << 20)) output_.erase(0, output_.size() - (1 << 20));
    Watch();
  }
  long Watch() {
    long kib = ResidentKiB(pid_);
    if (kib > peak_kib_) peak_kib_ = kib;
    if (kib > kRunawayKiB) {
      ::kill(pid_, SIGKILL);
      runaway_ = true;
    }
    return kib;
  }
  bool Alive() {
    if (ended_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Ends the client as a closing terminal would (SIGHUP ends it in order); gives whether it did.
  bool End() {
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + kLimitsDeadline;
    while (Alive() && std::chrono::steady_clock::now() < end) Pump(50);
    return ended_;
  }
  // Writes as much of bytes as the terminal takes now.
  std::size_t Offer(std::string_view bytes) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool Send(std::string_view bytes) {
    auto end = std::chrono::steady_clock::now() + kLimitsDeadline;
    while (!bytes.empty() && std::chrono::steady_clock::now() < end) {
      bytes.remove_prefix(Offer(bytes));
      if (!bytes.empty()) Pump(10);
    }
    return bytes.empty();
  }
  bool Resize(int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;  // the terminal driver sends SIGWINCH
  }

  const std::string& Output() const { return output_; }
  std::size_t Mark() const { return output_.size(); }
  std::string StandardError() const { return FileText(err_path_); }
  long PeakKiB() const { return peak_kib_; }
  bool Runaway() const { return runaway_; }
  std::string Tail() const {
    return output_.substr(output_.size() > 2000 ? output_.size() - 2000 : 0);
  }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool ended_ = false;
  long peak_kib_ = 0;
  bool runaway_ = false;
};

// Memory a client may gain over what it holds on a 100x30 title screen: several times what the
// screen's bounded queue and a 500x200 screen cost, far below what the attacks cost unbounded.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow adds several times the memory the client touches.
constexpr long kGrowthKiB = 3 * 48 * 1024;
#else
constexpr long kGrowthKiB = 48 * 1024;
#endif

// A paste without end (not bracketed: every byte a key) is held back by the terminal once the
// client's queue is full, instead of growing the client without bound.
TEST(ClientLimits, APasteWithoutEndLeavesMemoryBounded) {
  game::testing::TempDir home;
  LimitsClient client({}, home.Path(""), 100, 30);
  ASSERT_TRUE(client.WaitFor("Practice")) << client.Tail();
  const long base = client.Watch();
  ASSERT_GT(base, 0);
  // 64 MiB, or what the terminal takes in 4 s: the attacker's budget, not a wait for anything.
  const std::string chunk(std::size_t{1} << 16, 'a');
  std::size_t offered = 0;
  const auto stop = std::chrono::steady_clock::now() + 4s;
  while (offered < (std::size_t{64} << 20) && std::chrono::steady_clock::now() < stop &&
         !client.Runaway()) {
    std::size_t n = client.Offer(chunk);
    offered += n;
    client.Pump(n ? 0 : 5);
  }
  client.Pump(0);
  EXPECT_FALSE(client.Runaway()) << "killed past " << kRunawayKiB << " KiB";
  EXPECT_LT(client.PeakKiB() - base, kGrowthKiB)
      << "from " << base << " KiB after " << offered << " bytes of keys";
  ::testing::Test::RecordProperty("base_kib", std::to_string(base));
  ::testing::Test::RecordProperty("peak_kib", std::to_string(client.PeakKiB()));
  ::testing::Test::RecordProperty("offered_bytes", std::to_string(offered));
  EXPECT_TRUE(client.Alive());
  EXPECT_TRUE(client.End());
}

// A terminal that claims thousands of columns and rows, from the start or by a window change,
// costs the client what it draws (at most 500x200), not what is claimed.
TEST(ClientLimits, AHugeClaimedSizeLeavesMemoryBounded) {
  struct Case {
    const char* name;
    int columns, rows;                // at the start
    int resize_columns, resize_rows;  // then, when not 0
  } cases[] = {
      {"started at 9999x9999", 9999, 9999, 0, 0},
      {"changed to 3000x3000", 100, 30, 3000, 3000},
      {"changed to 65535x65535", 100, 30, 65535, 65535},
  };
  long base = 0;
  {
    game::testing::TempDir home;
    LimitsClient client({}, home.Path(""), 100, 30);
    ASSERT_TRUE(client.WaitFor("Practice")) << client.Tail();
    base = client.Watch();
    ASSERT_GT(base, 0);
  }
  for (const Case& c : cases) {
    game::testing::TempDir home;
    LimitsClient client({}, home.Path(""), c.columns, c.rows);
    ASSERT_TRUE(client.WaitFor("Practice")) << c.name << ": " << client.Tail();
    if (c.resize_columns) {
      const std::size_t mark = client.Mark();
      ASSERT_TRUE(client.Resize(c.resize_columns, c.resize_rows));
      // A new size repaints everything: cleared, then the title again.
      ASSERT_TRUE(client.WaitFor("\x1b[2J", mark)) << c.name;
      ASSERT_TRUE(client.WaitFor("Practice", client.Output().find("\x1b[2J", mark))) << c.name;
    }
    client.Pump(0);
    EXPECT_FALSE(client.Runaway()) << c.name;
    EXPECT_LT(client.PeakKiB() - base, kGrowthKiB) << c.name << ": from " << base << " KiB";
    ::testing::Test::RecordProperty(
        c.name, std::to_string(base) + " -> " + std::to_string(client.PeakKiB()) + " KiB");
    EXPECT_TRUE(client.End()) << c.name;
  }
}

// A server's command the client does not know is logged, but never written over the screen:
// standard error stays empty while the screen runs (the line goes to the message view). The
// same server lists a game whose name holds line feeds: one row, cleaned.
TEST(ClientLimits, AnUnknownServerCommandStaysOffStandardError) {
  game::GameCommandListGames list;
  list.Games = {{1, "first\nsecond\r\nthird", 1, 4, 0, 0}};
  HostileServer server(
      std::vector<std::string>{"{\"cmd\":99,\"Data\":{}}\n", *game::EncodeCommand(list).line});
  game::testing::TempDir home;
  LimitsClient client({"--server", server.Address()}, home.Path(""), 100, 30);
  ASSERT_TRUE(client.WaitFor("Practice")) << client.Tail();
  ASSERT_TRUE(client.Send("\r"));  // Play: the game list, fetched from the server
  // The unknown command came first on the same connection: it has been read by now.
  ASSERT_TRUE(client.WaitFor("Found 1 game")) << client.Tail();
  EXPECT_NE(client.Output().find("firstsecondthird"), std::string::npos) << client.Tail();
  EXPECT_EQ(client.StandardError(), "");
  EXPECT_TRUE(client.End());
  EXPECT_EQ(client.StandardError().find("unknown serverconn command"), std::string::npos)
      << client.StandardError();
}

}  // namespace
}  // namespace quadrel::client
