// Several instances in one process, each with its server, internal listener, directory and
// gateway on loopback, sharing a real redis-server: the scripted clients below speak raw
// protocol lines to the gateways as any client would.

#include "pkg/fleet/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/fleet/fleet_testing.h"
#include "pkg/fleet/member.h"
#include "pkg/fleet/redis_testing.h"
#include "pkg/net/net_testing.h"

namespace quadrel::fleet {
namespace {

using game::testing::LineClient;
using game::testing::WaitUntil;
using namespace std::chrono_literals;
using testing::DataInt;
using testing::IsCmd;
using testing::IsWinner;
using testing::JoinLine;
using testing::kGameOverLine;
using testing::kListLine;
using testing::kWait;
using testing::Parse;

// An io_context on two threads that, when it finishes, runs what is already queued before
// it goes away. Stopping an io_context drops its queued handlers unrun, and a connection's
// last delivery may be one of them: the loop that reads a player's commands owns itself
// until that delivery, so dropping it left the loop, its player, its game and the whole
// server behind (LeakSanitizer saw it when a test's clients left just as their instance
// stopped, about one run in three beside busy cores).
class GatewayIoPool {
 public:
  GatewayIoPool() : work_(boost::asio::make_work_guard(io_)), clock_(clock::NewAsioClock(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~GatewayIoPool() { Finish(); }
  // Stops the threads, then runs on this one every handler that is ready (and those they
  // post), without waiting for timers.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    io_.restart();
    io_.poll();
  }
  boost::asio::io_context& io() { return io_; }
  std::shared_ptr<clock::Clock> clock() { return clock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

// One instance: a server on its own pool, its internal listener, and its fleet member.
class Instance {
 public:
  Instance(const testing::RedisServer& redis, std::string name) {
    game::ServerSettings s;
    s.auto_start_delay = 200ms;
    server_ = *game::NewServer({}, game::kLogStandard, pool_.clock(), s);
    auto internal = server_->Listen(pool_.io(), "127.0.0.1:0");
    EXPECT_TRUE(internal.has_value());
    DirectorySettings d;
    d.url = redis.Url();
    d.instance = name;
    d.address = internal->address;
    d.ttl = 2s;
    d.renew = 300ms;
    d.refresh = 100ms;
    d.retry_first = 20ms;
    d.retry_most = 100ms;
    auto directory = std::shared_ptr<Directory>(std::move(*Directory::Start(d)));
    MemberSettings m;
    m.publish_every = 100ms;
    m.gateway.conn.decode = game::kServerDecodeLimits;
    auto member = Member::Start(pool_.io(), pool_.clock(), server_, directory, "127.0.0.1:0", m);
    EXPECT_TRUE(member.has_value()) << member.error().What();
    member_ = std::move(*member);
  }
  ~Instance() {
    member_->Stop();
    server_->Stop();
    pool_.Finish();
  }
  std::string Players() const { return member_->gateway().Address().address; }
  Member& member() { return *member_; }
  // The identifier of the listed game named `name`, once this instance lists it.
  std::int32_t Find(std::string_view name) {
    std::int32_t id = 0;
    WaitUntil([&] {
      for (const auto& g : member_->gateway().Listing()) {
        if (g.Name == name) id = g.ID;
      }
      return id != 0;
    });
    return id;
  }

 private:
  GatewayIoPool pool_;
  std::shared_ptr<game::Server> server_;
  std::unique_ptr<Member> member_;
};

std::vector<std::string> Listed(LineClient& c) {
  EXPECT_TRUE(c.SendLine(kListLine));
  auto answer = c.ReadUntil(IsCmd(16), kWait);
  EXPECT_TRUE(answer.has_value());
  std::vector<std::string> out;
  if (!answer) return out;
  const auto parsed = Parse(*answer);
  for (const auto& g : parsed.at("Data").at("g").as_array()) {
    out.push_back(boost::json::serialize(g));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Gateway, TheGameListIsTheSameOnEveryInstance) {
  testing::RedisServer redis;
  Instance a(redis, "a"), b(redis, "b"), c(redis, "c");
  for (auto* i : {&a, &b, &c}) {
    ASSERT_TRUE(WaitUntil([&] { return i->member().gateway().Listing().size() == 9; }));
  }
  LineClient ca(a.Players()), cb(b.Players()), cc(c.Players());
  auto la = Listed(ca);
  EXPECT_EQ(la.size(), 9u);
  EXPECT_EQ(la, Listed(cb));
  EXPECT_EQ(la, Listed(cc));
  // Asked again on the same connection, as the protocol allows before the join.
  EXPECT_EQ(la, Listed(ca));
}

TEST(Gateway, PlayersOfThreeInstancesPlayAMatchOnTheOneHoldingTheGame) {
  testing::RedisServer redis;
  Instance a(redis, "a"), b(redis, "b"), c(redis, "c");
  LineClient bea(b.Players());
  ASSERT_TRUE(bea.SendLine(JoinLine("bea", 0, R"({"ID":0,"n":"cup","pl":4})")));
  auto first = bea.ReadUntil(IsCmd(7), kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(DataInt(*first, "p"), 1);

  // Made on B, listed and joined from A and C: their joins are relayed to B.
  const std::int32_t cup = a.Find("cup");
  ASSERT_NE(cup, 0);
  ASSERT_EQ(c.Find("cup"), cup);
  auto ann_owned = std::make_unique<LineClient>(a.Players());
  LineClient& ann = *ann_owned;
  LineClient cid(c.Players());
  ASSERT_TRUE(ann.SendLine(JoinLine("ann", cup)));
  auto ann_join = ann.ReadUntil(IsCmd(7), kWait);
  ASSERT_TRUE(ann_join.has_value());
  EXPECT_EQ(DataInt(*ann_join, "p"), 2);
  ASSERT_TRUE(cid.SendLine(JoinLine("cid", cup)));
  auto cid_join = cid.ReadUntil(IsCmd(7), kWait);
  ASSERT_TRUE(cid_join.has_value());
  EXPECT_EQ(DataInt(*cid_join, "p"), 3);
  EXPECT_EQ(a.member().Relays(), 1);
  EXPECT_EQ(c.member().Relays(), 1);
  EXPECT_EQ(b.member().Relays(), 0);

  for (auto* p : {&bea, &ann, &cid}) ASSERT_TRUE(p->ReadUntil(IsCmd(10), kWait).has_value());
  ASSERT_TRUE(ann.SendLine(kGameOverLine));
  ASSERT_TRUE(bea.SendLine(kGameOverLine));
  for (auto* p : {&bea, &ann, &cid}) EXPECT_TRUE(p->ReadUntil(IsWinner("cid"), kWait).has_value());

  // A relayed player who leaves takes its relay with it.
  ann_owned.reset();
  EXPECT_TRUE(WaitUntil([&] { return a.member().Relays() == 0; }));
  EXPECT_EQ(c.member().Relays(), 1);
}

TEST(Gateway, AnyOpenGameFillsAGameElsewhereFirst) {
  testing::RedisServer redis;
  Instance a(redis, "a"), b(redis, "b");
  LineClient bea(b.Players());
  ASSERT_TRUE(bea.SendLine(JoinLine("bea", 0)));
  ASSERT_TRUE(bea.ReadUntil(IsCmd(7), kWait).has_value());
  // A lists B's game with its one player before the join.
  ASSERT_TRUE(WaitUntil([&] {
    auto list = a.member().gateway().Listing();
    return !list.empty() && list.front().Players == 1;
  }));
  LineClient ann(a.Players());
  ASSERT_TRUE(ann.SendLine(JoinLine("ann", 0)));
  auto join = ann.ReadUntil(IsCmd(7), kWait);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(DataInt(*join, "p"), 2);  // beside bea, on B
  auto roster = ann.ReadUntil(IsCmd(9), kWait);
  ASSERT_TRUE(roster.has_value());
  EXPECT_THAT(*roster, ::testing::HasSubstr("\"bea\""));
  EXPECT_EQ(a.member().Relays(), 1);
}

TEST(Gateway, AJoinThatCannotBeRelayedFailsAsTheServerWould) {
  testing::RedisServer redis;
  Instance a(redis, "a");
  // An instance that left its record behind, at an address where nobody listens.
  InstanceRecord gone{.instance = "gone",
                      .address = "127.0.0.1:1",
                      .games = {FleetGame{.listing = {.ID = 777, .Name = "ghost"}}}};
  ASSERT_TRUE(redis.Client()
                  ->Pipeline({{"SET", "quadrel:instance:gone", EncodeRecord(gone)},
                              {"SADD", "quadrel:instances", "gone"}})
                  .has_value());
  ASSERT_EQ(a.Find("ghost"), 777);
  LineClient ann(a.Players());
  ASSERT_TRUE(ann.SendLine(JoinLine("ann", 777)));
  EXPECT_TRUE(ann.ReadUntilContains("Failed to join game", kWait).has_value());
  EXPECT_TRUE(WaitUntil([&] { return a.member().Relays() == 0; }));
}

TEST(Gateway, PingsBeforeTheJoinAreAnsweredAndJunkClosesAsOnTheServer) {
  testing::RedisServer redis;
  Instance a(redis, "a");
  LineClient ann(a.Players());
  ASSERT_TRUE(ann.SendLine(R"({"cmd":2,"Data":{"m":"a123"}})"));
  auto pong = ann.ReadUntil(IsCmd(3), kWait);
  ASSERT_TRUE(pong.has_value());
  EXPECT_THAT(*pong, ::testing::HasSubstr("a123"));
  // A line in two pieces is read whole; a command the server ignores before the join too.
  ASSERT_TRUE(ann.SendRaw(R"({"cmd":15,"Da)"));
  ASSERT_TRUE(ann.SendRaw("ta\":{}}\n" + JoinLine("ann", 1) + "\n"));
  auto join = ann.ReadUntil(IsCmd(7), kWait);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(DataInt(*join, "p"), 1);

  LineClient junk(a.Players());
  ASSERT_TRUE(junk.SendLine("not json"));
  EXPECT_TRUE(junk.Closed(kWait));
}

}  // namespace
}  // namespace quadrel::fleet
