/*
 * Runs real Directory objects against a Redis server that the tests start for themselves; only the
 * settings check needs none. The directories meet solely through that server and catch up in the
 * background, so the tests poll with WaitUntil and do not expect a change at once. Where a test
 * needs a dead or misbehaving instance, it writes keys through a plain client, using the same key
 * names as the directory: one record per "quadrel:instance:<name>" and the names in the set
 * "quadrel:instances".
 */
#include "pkg/fleet/directory.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/fleet/redis_testing.h"
#include "pkg/net/net_testing.h"

namespace quadrel::fleet {
namespace {

using game::testing::WaitUntil;
using namespace std::chrono_literals;

// Lines a directory logs, kept for the test.
struct LogLines {
  // Guards lines, so the sink may run on another thread than Count.
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string)> Sink() {
    // Holds a pointer to this object, so a LogLines must outlive the directory that logs to it;
    // the tests declare it first for that reason.
    return [this](std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    };
  }
  // Counts lines that contain the text, not how often the text occurs.
  int Count(std::string_view part) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
};

// Short times that keep the tests quick and their proportions workable: a record lives 1500 ms and
// is renewed every 300 ms, so it outlasts a few late renewals.
DirectorySettings Fast(const testing::RedisServer& redis, std::string name,
                       LogLines* log = nullptr) {
  DirectorySettings s;
  s.url = redis.Url();
  s.instance = std::move(name);
  s.address = "10.1.0." + std::to_string(s.instance.size()) + ":1985";
  s.ttl = 1500ms;
  s.renew = 300ms;
  s.refresh = 100ms;
  s.retry_first = 20ms;
  s.retry_most = 100ms;
  s.redis.timeout = 1s;
  if (log) s.log = log->Sink();
  return s;
}

// Throws on failure, so a test stops with the error text and never goes on with an empty pointer.
std::unique_ptr<Directory> Open(DirectorySettings s) {
  auto d = Directory::Start(std::move(s));
  if (!d) throw std::runtime_error(d.error().What());
  return std::move(*d);
}

FleetGame Game(std::int32_t id, std::string name, std::int32_t players) {
  return FleetGame{.listing = {.ID = id, .Name = std::move(name), .Players = players}};
}

// The record of `instance` among d's others, if it is there.
std::optional<InstanceRecord> Find(const Directory& d, std::string_view instance) {
  // Gives back a copy, which stays as it was while the directory goes on refreshing.
  for (auto& r : d.Others()) {
    if (r.instance == instance) return r;
  }
  return std::nullopt;
}

TEST(Directory, RefusesSettingsThatCannotWork) {
  // The first URL has a scheme other than redis; the second instance name holds a space, which
  // ValidInstanceName does not allow.
  EXPECT_FALSE(Directory::Start({.url = "http://x", .address = "h:1"}).has_value());
  EXPECT_FALSE(
      Directory::Start({.url = "redis://x", .instance = "a b", .address = "h:1"}).has_value());
}

TEST(Directory, InstancesSeeEachOthersGamesAndChanges) {
  testing::RedisServer redis;
  auto a = Open(Fast(redis, "alpha"));
  auto b = Open(Fast(redis, "bravo"));
  a->Publish({Game(1, "No speed limit", 0), Game(2, "fast", 3)}, false);
  b->Publish({Game(3, "mine", 1)}, false);

  // Waits for the content and not just for the record, and checks the size before it reads
  // games[1].
  ASSERT_TRUE(WaitUntil([&] {
    auto r = Find(*b, "alpha");
    return r && r->games.size() == 2 && r->games[1].listing.Players == 3;
  }));
  auto from_b = Find(*b, "alpha");
  EXPECT_EQ(from_b->address, "10.1.0.5:1985");
  EXPECT_FALSE(from_b->draining);
  EXPECT_FALSE(Find(*b, "bravo").has_value());  // never its own
  ASSERT_TRUE(WaitUntil([&] { return Find(*a, "bravo").has_value(); }));

  // Changes a player count and the draining flag in one publish; the wait asks for both together.
  a->Publish({Game(1, "No speed limit", 0), Game(2, "fast", 4)}, true);
  ASSERT_TRUE(WaitUntil([&] {
    auto r = Find(*b, "alpha");
    return r && r->draining && r->games[1].listing.Players == 4;
  }));

  // A clean stop takes the record away at once, not after the TTL.
  a->Stop();
  // Asks Redis directly and without waiting, so the key must be gone by the time Stop returns. The
  // view of b is only as fresh as its last refresh, hence the wait at the end.
  auto client = redis.Client();
  auto exists = client->Command({"EXISTS", "quadrel:instance:alpha"});
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(exists->integer, 0);
  EXPECT_TRUE(WaitUntil([&] { return !Find(*b, "alpha").has_value(); }));
}

TEST(Directory, RecordsAreRenewedBeforeTheyExpire) {
  testing::RedisServer redis;
  auto a = Open(Fast(redis, "alpha"));
  auto b = Open(Fast(redis, "bravo"));
  a->Publish({Game(1, "g", 0)}, false);
  ASSERT_TRUE(WaitUntil([&] { return Find(*b, "alpha").has_value(); }));
  // Several TTLs later the record is still there: each renewal set a fresh TTL.
  const auto start = a->Publishes();
  // At one publish every 300 ms, twelve take about 3.6 s, more than two TTLs of 1.5 s.
  ASSERT_TRUE(WaitUntil([&] { return a->Publishes() >= start + 12; }, 30s));
  EXPECT_TRUE(Find(*b, "alpha").has_value());
  auto ttl = redis.Client()->Command({"PTTL", "quadrel:instance:alpha"});
  ASSERT_TRUE(ttl.has_value());
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so a value above zero shows
  // that the renewed record still expires.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 1500);
}

TEST(Directory, AnInstanceThatStopsRenewingDropsOutWithinTheTtl) {
  testing::RedisServer redis;
  auto b = Open(Fast(redis, "bravo"));
  // What a killed instance leaves behind: its last write, and its name in the set.
  auto client = redis.Client();
  InstanceRecord dead{.instance = "dead", .address = "10.9.9.9:1985", .games = {Game(40, "x", 2)}};
  auto planted =
      client->Pipeline({{"SET", "quadrel:instance:dead", EncodeRecord(dead), "PX", "700"},
                        {"SADD", "quadrel:instances", "dead"}});
  ASSERT_TRUE(planted.has_value());
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Find(*b, "dead").has_value(); }));
  ASSERT_TRUE(WaitUntil([&] { return !Find(*b, "dead").has_value(); }));
  // Gone once Redis expired it (not before), and its name pruned from the set.
  EXPECT_GE(std::chrono::steady_clock::now() - written, 700ms);
  // Waited for separately, since the record leaving b's view and the name leaving the set are two
  // effects.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = client->Command({"SISMEMBER", "quadrel:instances", "dead"});
    return r && r->integer == 0;
  }));
}

TEST(Directory, HostileRecordsAreSkipped) {
  testing::RedisServer redis;
  auto b = Open(Fast(redis, "bravo"));
  auto client = redis.Client();
  InstanceRecord good{.instance = "good", .address = "h:1", .games = {Game(5, "ok", 1)}};
  // Its record names another instance than its key does, and must not show up under either name.
  InstanceRecord impostor{.instance = "someone-else", .address = "h:2"};
  // Besides bad JSON and the impostor, this plants a list where a string belongs, a 2 MiB text
  // against the limit of 1 MiB, and two set members that are not valid names. "good" shows that
  // the rest does not get in its way.
  auto planted = client->Pipeline({
      {"SET", "quadrel:instance:good", EncodeRecord(good)},
      {"SET", "quadrel:instance:junk", "{not json"},
      {"SET", "quadrel:instance:impostor", EncodeRecord(impostor)},
      {"RPUSH", "quadrel:instance:wrongtype", "x"},
      {"SET", "quadrel:instance:big", std::string(2 << 20, ' ')},
      {"SADD", "quadrel:instances", "good", "junk", "impostor", "wrongtype", "big", "bad name",
       "bad\nline"},
  });
  ASSERT_TRUE(planted.has_value());
  ASSERT_TRUE(WaitUntil([&] { return Find(*b, "good").has_value(); }));
  const auto refreshes = b->Refreshes();
  // At least three more refreshes, so the bad records have had their chance to appear before the
  // list is checked.
  ASSERT_TRUE(WaitUntil([&] { return b->Refreshes() > refreshes + 2; }));
  auto others = b->Others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0], good);
  // Bad data must not be taken for a lost connection.
  EXPECT_TRUE(b->Connected());
}

TEST(Directory, IdentifiersAreUniqueAcrossTheFleet) {
  testing::RedisServer redis;
  auto a = Open(Fast(redis, "alpha"));
  auto b = Open(Fast(redis, "bravo"));
  ASSERT_TRUE(a->WaitForIds(10s));
  ASSERT_TRUE(b->WaitForIds(10s));
  // Each vector is filled by one thread and read after the joins, so neither needs a lock.
  std::vector<std::int32_t> from_a, from_b;
  std::thread ta([&] {
    for (int i = 0; i < 300; ++i) from_a.push_back(a->AllocateId());
  });
  std::thread tb([&] {
    for (int i = 0; i < 300; ++i) from_b.push_back(b->AllocateId());
  });
  ta.join();
  tb.join();
  std::set<std::int32_t> all(from_a.begin(), from_a.end());
  all.insert(from_b.begin(), from_b.end());
  // A set drops duplicates, so 600 entries from 2 times 300 calls means that no identifier came
  // twice.
  EXPECT_EQ(all.size(), 600u);
  EXPECT_GT(*all.begin(), 0);
  // The blocks of 64 run out here and then: the rest came from the instances' own ranges
  // or from blocks taken meanwhile; either way never twice.
  EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.begin() + 10));
}

TEST(Directory, UnreachableRedisLeavesTheInstanceOnItsOwn) {
  testing::RedisServer redis;
  LogLines log;
  auto settings = Fast(redis, "alpha", &log);
  // The settings keep the URL of a server that is now down. Open must succeed all the same: an
  // unreachable Redis is no start error.
  redis.Stop();
  auto a = Open(settings);
  ASSERT_TRUE(WaitUntil([&] { return a->FailedConnects() >= 4; }));
  EXPECT_FALSE(a->Connected());
  EXPECT_TRUE(a->Others().empty());
  // Four or more failed attempts, yet one line: the outage is logged once and not per retry.
  EXPECT_EQ(log.Count("game directory unreachable"), 1);
  const std::int32_t id = a->AllocateId();
  // Without the shared counter, identifiers come from kCounterCeiling upward, apart from those the
  // counter gives out.
  EXPECT_GE(id, kCounterCeiling);
  EXPECT_EQ(a->AllocateId(), id + 1);
  EXPECT_FALSE(a->WaitForIds(50ms));
}

TEST(Directory, RecoversFromARedisRestartWithoutReusingIdentifiers) {
  testing::RedisServer redis;
  LogLines log;
  auto a = Open(Fast(redis, "alpha", &log));
  auto b = Open(Fast(redis, "bravo"));
  ASSERT_TRUE(a->WaitForIds(10s));
  ASSERT_TRUE(b->WaitForIds(10s));
  const std::int32_t ga = a->AllocateId();
  const std::int32_t gb = b->AllocateId();
  a->Publish({Game(ga, "a", 1)}, false);
  b->Publish({Game(gb, "b", 1)}, false);
  ASSERT_TRUE(WaitUntil([&] { return Find(*a, "bravo") && Find(*b, "alpha"); }));

  redis.Stop();
  // Several failures are awaited, so the log count below would show a line repeated per attempt.
  ASSERT_TRUE(WaitUntil([&] { return !a->Connected() && a->FailedConnects() >= 3; }));
  EXPECT_TRUE(a->Others().empty());
  EXPECT_EQ(log.Count("game directory unreachable"), 1);

  redis.Start();  // empty: no records, the counter back at zero
  // Both back on the new server (identifiers of a block taken before the restart may
  // still be handed out until an instance notices; its rejoin covers them).
  ASSERT_TRUE(WaitUntil([&] { return a->Connects() >= 2 && b->Connects() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Find(*a, "bravo") && Find(*b, "alpha"); }));
  EXPECT_EQ(log.Count("game directory reachable again"), 1);
  ASSERT_TRUE(a->WaitForIds(10s));
  ASSERT_TRUE(b->WaitForIds(10s));
  const std::int32_t after_a = a->AllocateId();
  const std::int32_t after_b = b->AllocateId();
  // The counter began again at zero, so new identifiers would repeat ga and gb unless it was first
  // moved past those in use.
  EXPECT_GT(after_a, std::max(ga, gb));
  EXPECT_GT(after_b, std::max(ga, gb));
  // Below the ceiling, so it came from the shared counter and not from the instance's own range.
  EXPECT_LT(after_a, kCounterCeiling);
  EXPECT_NE(after_a, after_b);
}

}  // namespace
}  // namespace quadrel::fleet
