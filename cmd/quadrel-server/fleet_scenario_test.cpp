// A fleet of real quadrel-server processes sharing a real redis-server, with scripted
// clients speaking raw protocol lines and a stand-in for the Agones sidecar. Each instance
// runs in a network namespace of its own, on one bridge, as pods on a node: the same ports
// in every namespace, an address of its own, its own loopback (where its sidecar listens).
// Redis listens on a Unix socket, which every namespace reaches through the file system.
// Where namespaces cannot be made (no CAP_NET_ADMIN, say), the instances run on loopback
// on ports of their own, and the test says so in its output.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/fleet/fleet_testing.h"
#include "pkg/fleet/redis_testing.h"
#include "pkg/fleet/sidecar_testing.h"
#include "pkg/net/net_testing.h"
#include "pkg/ssh/testing/ssh_terminal.h"

namespace quadrel::server {
namespace {

using fleet::testing::DataInt;
using fleet::testing::FreePort;
using fleet::testing::IsCmd;
using fleet::testing::IsWinner;
using fleet::testing::JoinLine;
using fleet::testing::kGameOverLine;
using fleet::testing::kListLine;
using fleet::testing::kWait;
using fleet::testing::Parse;
using game::testing::LineClient;
using game::testing::WaitUntil;
using namespace std::chrono_literals;

// Runs a shell command; its output when it fails.
std::optional<std::string> Shell(const std::string& command) {
  FILE* f = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!f) return "cannot run: " + command;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  const int status = ::pclose(f);
  if (status == 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return command + ": " + out;
}

std::string NetnsPath(const std::string& netns) { return "/var/run/netns/" + netns; }

// Enters a network namespace (its path), on the calling thread (or process) only.
bool EnterNetns(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Where an instance runs: its address and its network namespace (none on loopback).
struct Host {
  std::string ip = "127.0.0.1";
  std::string netns;
};

// The network namespaces of one test and their bridge, made on demand and removed at the
// end. Names and the subnet carry the test's process id, so tests running side by side
// (ctest -j) keep apart, and a count, so a repeated test does not meet the last one's
// (a deleted namespace goes in the kernel's own time).
class Hosts {
 public:
  Hosts() {
    static int made = 0;
    const int pid = ::getpid();
    if (made == 0) SweepLeftovers();
    tag_ = fmt::format("{:x}{:02x}", pid, made++ % 256);
    subnet_ = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 250);
    bridge_ = "qfb" + tag_;
    if (auto e = Shell(fmt::format("ip link add {0} type bridge && ip addr add {1}.1/24 dev {0} && "
                                   "ip link set {0} up",
                                   bridge_, subnet_))) {
      refused_ = *e;
      Shell("ip link del " + bridge_);
      std::printf("network namespaces refused (%s): the instances run on loopback\n",
                  refused_.c_str());
    } else {
      std::printf("instances in network namespaces on bridge %s, %s.0/24\n", bridge_.c_str(),
                  subnet_.c_str());
    }
  }
  ~Hosts() {
    // A veth goes with its peer at once; its namespace may stay a while after `del`.
    for (const auto& v : veths_) Shell("ip link del " + v);
    for (const auto& n : made_) Shell("ip netns del " + n);
    if (refused_.empty()) Shell("ip link del " + bridge_);
  }
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  bool Namespaced() const { return refused_.empty(); }

  // What a test killed before its end (a time-out, say) left behind: namespaces and links
  // whose process is gone. Their names start with the process id in hex.
  static void SweepLeftovers() {
    auto gone = [](const std::string& tag) {
      if (tag.size() < 3) return false;
      const auto pid = std::strtol(tag.substr(0, tag.size() - 2).c_str(), nullptr, 16);
      return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    };
    std::smatch m;
    std::istringstream netns(game::ssh::testing::RunCommand("ip netns list 2>/dev/null").text);
    static const std::regex ns_name(R"(^quadrel-([0-9a-f]+)-\d+)");
    for (std::string line; std::getline(netns, line);) {
      if (std::regex_search(line, m, ns_name) && gone(m[1].str())) {
        Shell("ip netns del " + m[0].str());
      }
    }
    std::istringstream links(game::ssh::testing::RunCommand("ip -o link 2>/dev/null").text);
    static const std::regex bridge_name(R"(^\d+: qfb([0-9a-f]+)[:@])");
    for (std::string line; std::getline(links, line);) {
      if (std::regex_search(line, m, bridge_name) && gone(m[1].str())) {
        Shell("ip link del qfb" + m[1].str());  // its veths go with their namespaces
      }
    }
  }

  // A namespace of its own for the next instance, joined to the bridge; loopback when
  // namespaces are refused (or this one cannot be made, which fails the test).
  Host Next() {
    if (!Namespaced()) return {};
    const int i = static_cast<int>(made_.size()) + 2;
    const std::string netns = "quadrel-" + tag_ + "-" + std::to_string(i);
    const std::string veth = fmt::format("qf{}{}", tag_, i);
    const std::string ip = fmt::format("{}.{}", subnet_, i);
    if (auto e = Shell("ip netns add " + netns)) {
      ADD_FAILURE() << *e;
      return {};
    }
    made_.push_back(netns);
    const auto e = Shell(fmt::format(
        "ip link add {0} type veth peer name eth0 netns {1} && ip link set {0} master {2} && "
        "ip link set {0} up && ip -n {1} addr add {3}/24 dev eth0 && "
        "ip -n {1} link set eth0 up && ip -n {1} link set lo up",
        veth, netns, bridge_, ip));
    veths_.push_back(veth);
    if (e) {
      ADD_FAILURE() << *e;
      return {};
    }
    return {ip, netns};
  }

 private:
  std::string tag_, subnet_, bridge_, refused_;
  std::vector<std::string> made_, veths_;
};

// One quadrel-server process of the fleet; its standard error is collected on a thread.
class Instance {
 public:
  Instance(const fleet::testing::RedisServer& redis, std::string name, Host host = {},
           std::vector<std::string> extra = {}, std::vector<std::string> env = {})
      : name_(std::move(name)),
        host_(std::move(host)),
        // In a namespace of its own an instance has every port to itself.
        players_(host_.netns.empty() ? FreePort() : 1984),
        internal_(host_.netns.empty() ? FreePort() : 1985) {
    std::vector<std::string> args = {"--listen-tcp",     Players(),
                                     "--fleet-listen",   host_.ip + ":" + std::to_string(internal_),
                                     "--directory",      redis.Url(),
                                     "--fleet-instance", name_,
                                     "--fleet-ttl",      "2s",
                                     "--fleet-renew",    "400ms",
                                     "--fleet-refresh",  "200ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string netns = host_.netns.empty() ? "" : NetnsPath(host_.netns);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!netns.empty() && !EnterNetns(netns.c_str())) _exit(126);
      for (auto& e : env) ::putenv(e.data());
      ::dup2(fds[1], STDERR_FILENO);
      std::vector<char*> argv;
      std::string binary = QUADREL_SERVER_BINARY;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      _exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    // Serving once its gateway answers a game list with its own three games at least.
    EXPECT_TRUE(WaitUntil(
        [&] {
          try {
            LineClient c(Players());
            return c.SendLine(kListLine) && c.ReadUntil(IsCmd(16), 2000ms).has_value();
          } catch (const std::exception&) {
            return false;
          }
        },
        20s))
        << name_ << " did not start: " << Stderr();
  }
  ~Instance() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string Players() const { return host_.ip + ":" + std::to_string(players_); }
  void Signal(int sig) { ::kill(pid_, sig); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::string name_;
  Host host_;
  int players_, internal_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::mutex mu_;
  std::string err_;
  std::thread reader_;
};

struct Listed {
  std::int64_t id;
  std::string name;
  std::int64_t players;
  auto operator<=>(const Listed&) const = default;
};

// The game list as a fresh client on `address` gets it.
std::vector<Listed> List(const std::string& address) {
  LineClient c(address);
  EXPECT_TRUE(c.SendLine(kListLine));
  auto answer = c.ReadUntil(IsCmd(16), kWait);
  std::vector<Listed> out;
  if (!answer) return out;
  const auto o = Parse(*answer);
  for (const auto& g : o.at("Data").at("g").as_array()) {
    const auto& e = g.as_object();
    out.push_back({e.at("ID").as_int64(), std::string(e.at("n").as_string()),
                   e.contains("p") ? e.at("p").as_int64() : 0});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t IdOf(const std::vector<Listed>& list, std::string_view name) {
  for (const auto& g : list) {
    if (g.name == name) return g.id;
  }
  return 0;
}

// A player that has joined: its join answer read.
std::unique_ptr<LineClient> Joined(const std::string& address, std::string_view name, int game,
                                   std::string_view listing = "{\"ID\":0}") {
  auto c = std::make_unique<LineClient>(address);
  EXPECT_TRUE(c->SendLine(JoinLine(name, game, listing)));
  auto answer = c->ReadUntil(IsCmd(7), kWait);
  EXPECT_TRUE(answer.has_value()) << name << " got no join answer";
  return c;
}

TEST(FleetScenario, OneListAcrossTheFleetAndAMatchAcrossThreeInstances) {
  fleet::testing::RedisServer redis;
  Hosts hosts;
  Instance a(redis, "a", hosts.Next()), b(redis, "b", hosts.Next()), c(redis, "c", hosts.Next());
  for (auto* i : {&a, &b, &c}) {
    ASSERT_TRUE(WaitUntil([&] { return List(i->Players()).size() == 9; }, kWait));
  }
  const auto list = List(a.Players());
  EXPECT_EQ(list, List(b.Players()));
  EXPECT_EQ(list, List(c.Players()));
  std::set<std::int64_t> ids;
  for (const auto& g : list) ids.insert(g.id);
  EXPECT_EQ(ids.size(), 9u);  // unique across the fleet

  // A custom game made on B, joined from A and from C: the three play it out on B.
  auto bea = Joined(b.Players(), "bea", 0, R"({"ID":0,"n":"cup","pl":4})");
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(a.Players()), "cup") != 0; }, kWait));
  const auto cup = static_cast<int>(IdOf(List(a.Players()), "cup"));
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(c.Players()), "cup") == cup; }, kWait));
  auto ann = Joined(a.Players(), "ann", cup);
  auto cid = Joined(c.Players(), "cid", cup);
  for (auto* p : {bea.get(), ann.get(), cid.get()}) {
    ASSERT_TRUE(p->ReadUntil(IsCmd(10), kWait).has_value());
  }
  ASSERT_TRUE(bea->SendLine(kGameOverLine));
  ASSERT_TRUE(cid->SendLine(kGameOverLine));
  for (auto* p : {bea.get(), ann.get(), cid.get()}) {
    EXPECT_TRUE(p->ReadUntil(IsWinner("ann"), kWait).has_value());
  }
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& g : List(a.Players())) {
      if (g.id == cup) return g.players == 3;
    }
    return false;
  }));
}

TEST(FleetScenario, AKilledInstanceLeavesTheListItsPlayersSeeTheLossOthersPlayOn) {
  fleet::testing::RedisServer redis;
  Hosts hosts;
  Instance a(redis, "a", hosts.Next()), b(redis, "b", hosts.Next()), c(redis, "c", hosts.Next());
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 9; }, kWait));
  auto bea = Joined(b.Players(), "bea", 0, R"({"ID":0,"n":"onb"})");
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(a.Players()), "onb") != 0; }, kWait));
  auto relayed = Joined(a.Players(), "ann", static_cast<int>(IdOf(List(a.Players()), "onb")));
  // A match on A between a player of A and one relayed from C, untouched by B's end.
  auto amy = Joined(a.Players(), "amy", 0, R"({"ID":0,"n":"ona"})");
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(c.Players()), "ona") != 0; }, kWait));
  auto cal = Joined(c.Players(), "cal", static_cast<int>(IdOf(List(c.Players()), "ona")));
  ASSERT_TRUE(amy->ReadUntil(IsCmd(10), kWait).has_value());

  b.Signal(SIGKILL);
  EXPECT_EQ(b.Wait(), -SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(bea->Closed(kWait));      // its own player
  EXPECT_TRUE(relayed->Closed(kWait));  // and the one relayed to it: both sides go together
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 7; }, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s + 1500ms);  // the TTL, and a margin
  EXPECT_TRUE(WaitUntil([&] { return List(c.Players()).size() == 7; }, 2s + 1500ms));
  // The others play on: the match on A still sends its playfields to both.
  EXPECT_TRUE(amy->ReadUntil(IsCmd(12), kWait).has_value());
  EXPECT_TRUE(cal->ReadUntil(IsCmd(12), kWait).has_value());
  ASSERT_TRUE(cal->SendLine(kGameOverLine));
  EXPECT_TRUE(amy->ReadUntil(IsWinner("amy"), kWait).has_value());
  EXPECT_TRUE(cal->ReadUntil(IsWinner("amy"), kWait).has_value());
}

TEST(FleetScenario, ADrainedInstanceEndsItsMatchTakesNoJoinAndShutsDown) {
  fleet::testing::RedisServer redis;
  Hosts hosts;
  const Host on_a = hosts.Next(), on_c = hosts.Next();
  // The sidecar shares its game server's network, as in a pod: it listens on C's loopback.
  fleet::testing::Sidecar sidecar;
  sidecar.AddCounter("players");
  std::thread([&] {
    if (!on_c.netns.empty()) {
      ASSERT_TRUE(EnterNetns(NetnsPath(on_c.netns).c_str()));
    }
    sidecar.Start();
  }).join();
  Instance a(redis, "a", on_a);
  Instance c(redis, "c", on_c, {"--agones", "--health-every", "200ms", "--drain-timeout", "60s"},
             {"AGONES_SDK_HTTP_PORT=" + std::to_string(sidecar.Port())});
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Count("POST /ready {}") >= 1; }, kWait));
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 6; }, kWait));
  auto cora = Joined(c.Players(), "cora", 0, R"({"ID":0,"n":"onc"})");
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(a.Players()), "onc") != 0; }, kWait));
  const auto onc = static_cast<int>(IdOf(List(a.Players()), "onc"));
  auto abe = Joined(a.Players(), "abe", onc);
  ASSERT_TRUE(cora->ReadUntil(IsCmd(10), kWait).has_value());
  ASSERT_TRUE(WaitUntil([&] { return sidecar.Counter("players") == 2; }, kWait));

  c.Signal(SIGTERM);
  // Its games leave the list; a join for its game no longer reaches it.
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 3; }, kWait));
  {
    LineClient late(a.Players());
    ASSERT_TRUE(late.SendLine(JoinLine("late", onc)));
    auto answer = late.ReadUntil(
        [](const std::string& l) {
          return l.find("\"cmd\":5") != std::string::npos ||
                 l.find("\"cmd\":7") != std::string::npos;
        },
        kWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, ::testing::HasSubstr("Failed to join game"));
  }
  EXPECT_EQ(sidecar.Count("POST /shutdown {}"), 0);  // the match still runs
  // The match plays to its end.
  ASSERT_TRUE(abe->SendLine(kGameOverLine));
  EXPECT_TRUE(cora->ReadUntil(IsWinner("cora"), kWait).has_value());
  EXPECT_TRUE(abe->ReadUntil(IsWinner("cora"), kWait).has_value());
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(sidecar.Count("POST /shutdown {}"), 1);
  EXPECT_GE(sidecar.Count("POST /health {}"), 1);
}

TEST(FleetScenario, RedisStoppedAndRestartedListsRecover) {
  fleet::testing::RedisServer redis;
  Hosts hosts;
  Instance a(redis, "a", hosts.Next()), b(redis, "b", hosts.Next());
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 6; }, kWait));
  redis.Stop();
  // Each serves and lists its own games meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 3; }, kWait));
  // The other notices the loss at its own next refresh.
  ASSERT_TRUE(WaitUntil([&] { return List(b.Players()).size() == 3; }, kWait));
  auto bea = Joined(b.Players(), "bea", 0);
  redis.Start();
  ASSERT_TRUE(WaitUntil([&] { return List(a.Players()).size() == 6; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return List(b.Players()).size() == 6; }, kWait));
  // Said once each way.
  EXPECT_TRUE(WaitUntil(
      [&] { return a.Stderr().find("game directory reachable again") != std::string::npos; }));
  const std::string log = a.Stderr();
  auto count = [&](std::string_view part) {
    int n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("game directory unreachable"), 1) << log;
  EXPECT_EQ(count("game directory reachable again"), 1) << log;
}

TEST(FleetScenario, ReadyArrivesWhenTheSidecarStartsAfterTheServer) {
  fleet::testing::RedisServer redis;
  const int port = FreePort();
  Instance a(redis, "a", {}, {"--agones"}, {"AGONES_SDK_HTTP_PORT=" + std::to_string(port)});
  // The server has tried and found nobody.
  ASSERT_TRUE(WaitUntil(
      [&] { return a.Stderr().find("Agones sidecar unreachable") != std::string::npos; }, kWait));
  fleet::testing::Sidecar sidecar(port);
  sidecar.Start();
  EXPECT_TRUE(WaitUntil([&] { return sidecar.Count("POST /ready {}") == 1; }, 20s));
}

// The SSH tier apart from the games: a front end with --game-server, outside the fleet's
// namespaces, whose player (OpenSSH's ssh in a tmux terminal, the real client behind it)
// plays on instance A, in a game that B holds and A relays to. The players meet, the match
// plays to its winner, and the player's hang-up ends their client in order.
TEST(FleetScenario, AnSshTierPlaysOnAnInstanceOfTheFleet) {
#ifndef QUADREL_CLIENT_BINARY
  GTEST_SKIP() << "no client program in this build";
#else
  fleet::testing::RedisServer redis;
  Hosts hosts;
  Instance a(redis, "a", hosts.Next()), b(redis, "b", hosts.Next());
  auto bea = Joined(b.Players(), "bea", 0, R"({"ID":0,"n":"cup","pl":2})");
  ASSERT_TRUE(WaitUntil([&] { return IdOf(List(a.Players()), "cup") != 0; }, kWait));

  game::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("tmp"));
  game::ssh::testing::SshTerminals term(dir.Path(""));
  ASSERT_TRUE(term.MakeKey());
  std::vector<std::string> args = {
      QUADREL_SERVER_BINARY, "--listen-ssh",  "127.0.0.1:0", "--quadrel",
      QUADREL_CLIENT_BINARY, "--game-server", a.Players()};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A client built with a sanitizer reserves more address space than any limit allows.
  args.insert(args.end(), {"--ssh-client-memory", "0"});
#endif
  const std::string state = "XDG_STATE_HOME=" + dir.Path("state");
  const std::string tmp = "TMPDIR=" + dir.Path("tmp");
  const std::string log_path = dir.Path("ssh.log");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t tier = ::fork();
  if (tier == 0) {
    ::putenv(const_cast<char*>(state.c_str()));
    ::putenv(const_cast<char*>(tmp.c_str()));
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::execv(QUADREL_SERVER_BINARY, argv.data());
    ::_exit(127);
  }
  auto log = [&] { return game::ssh::testing::ReadFile(log_path); };
  ASSERT_TRUE(WaitUntil([&] { return log().find("SSH: listening on") != std::string::npos; }))
      << log();
  const int port = game::ssh::testing::Number(log(), "SSH: listening on 127\\.0\\.0\\.1:(\\d+)");

  // The list on the title's "Play with others" is the fleet's, most players first: cup.
  term.Open("alice", term.Ssh(port, "alice", true), 100, 32);
  ASSERT_TRUE(term.WaitForScreen("alice", "Play with others")) << term.Screen("alice") << log();
  term.Keys("alice", "Enter");
  ASSERT_TRUE(term.WaitForScreen("alice", "cup")) << term.Screen("alice");
  term.Keys("alice", "Enter");
  EXPECT_TRUE(bea->ReadUntilContains("alice", kWait).has_value());
  ASSERT_TRUE(bea->ReadUntil(IsCmd(10), kWait).has_value());  // the match starts on B
  EXPECT_TRUE(term.WaitForScreen("alice", "bea")) << term.Screen("alice");
  ASSERT_TRUE(bea->SendLine(kGameOverLine));
  EXPECT_TRUE(bea->ReadUntil(IsWinner("alice"), kWait).has_value());

  // The player hangs up: their client ends in order, and the game goes on without them.
  ::kill(term.SshPid("alice"), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] {
    return log().find("alice from 127.0.0.1 hung up (status 0)") != std::string::npos;
  })) << log();
  ::kill(tier, SIGTERM);
  int status = -1;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(tier, &status, WNOHANG) == tier; })) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log();
#endif
}

}  // namespace
}  // namespace quadrel::server
