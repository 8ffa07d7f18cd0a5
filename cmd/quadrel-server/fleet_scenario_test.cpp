// A fleet of real quadrel-server processes sharing a real redis-server, with scripted
// clients speaking raw protocol lines and a stand-in for the Agones sidecar. The instances
// run on loopback, each on ports of its own (network namespaces would need root and a
// bridge; on loopback the instances still talk only through their sockets).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/fleet/fleet_testing.h"
#include "pkg/fleet/redis_testing.h"
#include "pkg/fleet/sidecar_testing.h"
#include "pkg/net/net_testing.h"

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

// One quadrel-server process of the fleet; its standard error is collected on a thread.
class Instance {
 public:
  Instance(const fleet::testing::RedisServer& redis, std::string name,
           std::vector<std::string> extra = {}, std::vector<std::string> env = {})
      : name_(std::move(name)), players_(FreePort()), internal_(FreePort()) {
    std::vector<std::string> args = {"--listen-tcp",     Players(),
                                     "--fleet-listen",   "127.0.0.1:" + std::to_string(internal_),
                                     "--directory",      redis.Url(),
                                     "--fleet-instance", name_,
                                     "--fleet-ttl",      "2s",
                                     "--fleet-renew",    "400ms",
                                     "--fleet-refresh",  "200ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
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
  std::string Players() const { return "127.0.0.1:" + std::to_string(players_); }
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
  Instance a(redis, "a"), b(redis, "b"), c(redis, "c");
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
  Instance a(redis, "a"), b(redis, "b"), c(redis, "c");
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
  fleet::testing::Sidecar sidecar;
  sidecar.AddCounter("players");
  sidecar.Start();
  Instance a(redis, "a");
  Instance c(redis, "c", {"--agones", "--health-every", "200ms", "--drain-timeout", "60s"},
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
  Instance a(redis, "a"), b(redis, "b");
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
  Instance a(redis, "a", {"--agones"}, {"AGONES_SDK_HTTP_PORT=" + std::to_string(port)});
  // The server has tried and found nobody.
  ASSERT_TRUE(WaitUntil(
      [&] { return a.Stderr().find("Agones sidecar unreachable") != std::string::npos; }, kWait));
  fleet::testing::Sidecar sidecar(port);
  sidecar.Start();
  EXPECT_TRUE(WaitUntil([&] { return sidecar.Count("POST /ready {}") == 1; }, 20s));
}

}  // namespace
}  // namespace quadrel::server
