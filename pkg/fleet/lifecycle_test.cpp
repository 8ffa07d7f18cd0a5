/*
 * Runs one whole instance, with its server, directory, gateway and lifecycle, against a sidecar
 * that records requests, and checks what the lifecycle tells it. Clients speak raw protocol lines
 * to the gateway. Beats, counts and publishing run on timers, so the tests poll until the sidecar
 * or the directory record shows the effect.
 */
#include "pkg/fleet/lifecycle.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/fleet/fleet_testing.h"
#include "pkg/fleet/member.h"
#include "pkg/fleet/redis_testing.h"
#include "pkg/fleet/sidecar_testing.h"
#include "pkg/net/net_testing.h"

namespace quadrel::fleet {
namespace {

using game::testing::IoPool;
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

// An instance under a stand-in sidecar: server, fleet member and lifecycle.
struct Managed {
  testing::RedisServer redis;
  testing::Sidecar sidecar;
  IoPool pool{2};
  std::shared_ptr<game::Server> server;
  std::unique_ptr<Member> member;
  std::unique_ptr<Lifecycle> life;

  Managed() {
    sidecar.AddCounter("players");
    sidecar.Start();
    game::ServerSettings s;
    s.auto_start_delay = 100ms;
    server = *game::NewServer({}, game::kLogStandard, pool.clock(), s);
    auto internal = server->Listen(pool.io(), "127.0.0.1:0");
    DirectorySettings d;
    d.url = redis.Url();
    d.instance = "c";
    d.address = internal->address;
    d.renew = 200ms;
    auto directory = std::shared_ptr<Directory>(std::move(*Directory::Start(d)));
    MemberSettings m;
    m.publish_every = 50ms;
    m.gateway.conn.decode = game::kServerDecodeLimits;
    member =
        std::move(*Member::Start(pool.io(), pool.clock(), server, directory, "127.0.0.1:0", m));
    LifecycleSettings l;
    l.agones.host = "127.0.0.1";
    l.agones.port = sidecar.Port();
    l.agones.retry_first = 20ms;
    l.agones.retry_most = 100ms;
    // These intervals are far below the defaults, so that effects driven by timers show up
    // quickly.
    l.health_every = 100ms;
    l.count_every = 50ms;
    l.drain_poll = 20ms;
    life = std::make_unique<Lifecycle>(pool.clock(), std::vector{pool.clock()}, server,
                                       member.get(), l);
  }
  ~Managed() {
    // The lifecycle goes first, because its counter reads the member through a raw pointer. The
    // pool stops last, since the others run their timers and sockets on it.
    life.reset();
    member->Stop();
    server->Stop();
    pool.Stop();
  }
  std::string Players() { return member->gateway().Address().address; }
  // Reads the record straight from Redis, past the instance's own view. A failed command, an
  // absent key or a record that does not decode gives nullopt, so a caller can poll it.
  std::optional<InstanceRecord> Record() {
    auto r = redis.Client()->Command({"GET", "quadrel:instance:c"});
    if (!r || !r->IsString()) return std::nullopt;
    auto rec = DecodeRecord(r->str);
    return rec ? std::optional(*rec) : std::nullopt;
  }
};

TEST(Lifecycle, ReadyBeatsAndCountsPlayers) {
  Managed m;
  m.life->Ready();
  ASSERT_TRUE(WaitUntil([&] { return m.sidecar.Count("POST /ready {}") == 1; }));
  // Several beats are awaited, since a single one would not show that the timer repeats.
  ASSERT_TRUE(WaitUntil([&] { return m.sidecar.Count("POST /health {}") >= 3; }));
  {
    LineClient ann(m.Players());
    ASSERT_TRUE(ann.SendLine(JoinLine("ann", 1)));
    ASSERT_TRUE(ann.ReadUntil(IsCmd(7), kWait).has_value());
    ASSERT_TRUE(WaitUntil([&] { return m.sidecar.Counter("players") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return m.sidecar.Count("POST /allocate {}") == 1; }));
    ASSERT_TRUE(ann.SendLine(R"({"cmd":1,"Data":{}})"));  // Disconnect
    EXPECT_TRUE(ann.Closed(kWait));
  }
  EXPECT_TRUE(WaitUntil([&] { return m.sidecar.Counter("players") == 0; }));
  // One Ready came from the call above; the second follows when the count falls back to 0 and the
  // counter clears Allocated.
  EXPECT_TRUE(WaitUntil([&] { return m.sidecar.Count("POST /ready {}") == 2; }));
}

TEST(Lifecycle, ADrainLetsTheRunningMatchEndThenShutsDown) {
  Managed m;
  m.life->Ready();
  LineClient ann(m.Players()), bob(m.Players());
  ASSERT_TRUE(ann.SendLine(JoinLine("ann", 1)));
  ASSERT_TRUE(bob.SendLine(JoinLine("bob", 1)));
  ASSERT_TRUE(ann.ReadUntil(IsCmd(10), kWait).has_value());  // the match runs
  ASSERT_TRUE(bob.ReadUntil(IsCmd(10), kWait).has_value());

  // Drain blocks until the match is over, and this thread still has to play that match, so the
  // drain runs on a thread of its own.
  auto drained = std::async(
      std::launch::async, [&] { return m.life->Drain(60s, [&] { m.member->gateway().Close(); }); });
  // Listed closed, and no new player gets in.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = m.Record();
    return r && r->draining && !r->games.empty() && !r->games[0].open;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    // A gateway that no longer listens shows as an exception from the client's constructor.
    try {
      LineClient late(m.Players());
      return false;  // still accepting
    } catch (const std::exception&) {
      return true;
    }
  }));
  EXPECT_EQ(m.sidecar.Count("POST /shutdown {}"), 0);  // the match still runs

  // This line from ann ends the match with bob as the winner. No match runs after that, so the
  // drain returns long before its 60 seconds.
  ASSERT_TRUE(ann.SendLine(R"({"cmd":11,"Data":{}})"));
  EXPECT_TRUE(bob.ReadUntilContains("\"w\":\"bob\"", kWait).has_value());  // ended normally
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(m.sidecar.Count("POST /shutdown {}"), 1);
}

TEST(Lifecycle, ADrainEndsAtItsDeadline) {
  Managed m;
  LineClient ann(m.Players()), bob(m.Players());
  ASSERT_TRUE(ann.SendLine(JoinLine("ann", 1)));
  ASSERT_TRUE(bob.SendLine(JoinLine("bob", 1)));
  ASSERT_TRUE(ann.ReadUntil(IsCmd(10), kWait).has_value());
  const auto start = std::chrono::steady_clock::now();
  // Neither client ends the match, so only the deadline can end the wait, and the shutdown is
  // still sent once. The empty function is skipped by Drain.
  EXPECT_TRUE(m.life->Drain(300ms, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(m.sidecar.Count("POST /shutdown {}"), 1);
}

}  // namespace
}  // namespace quadrel::fleet
