#pragma once
// The game directory of a fleet in Redis: each instance publishes its record (address,
// draining flag, games) under a key of its own that expires after `ttl` unless renewed,
// every `renew`; the fleet's records are read back every `refresh`; game identifiers come
// from one counter (INCRBY, a block at a time) so they are unique across the fleet.
//
// Everything that talks to Redis runs on the directory's own thread; the calls below only
// hand values over or read the last snapshot, so io threads never wait for Redis. When
// Redis is unreachable the directory logs once, keeps the last records of other instances
// out of Others (they may be gone), keeps trying with back-off and publishes again once
// Redis is back. Every instance raises the counter above every identifier it has used or
// taken when it (re)connects, so a Redis that restarted empty does not give them out
// again; after a loss an instance waits `settle` before it takes a new block, so that the
// others (who lost the same Redis at the same moment) have raised it too.
//
// Keys (prefix "quadrel:" by default): <prefix>instance:<name> the record, with its TTL;
// <prefix>instances the set of names, pruned of names whose record has expired;
// <prefix>next-game the identifier counter.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/fleet/directory_record.h"
#include "pkg/fleet/redis.h"

namespace quadrel::fleet {

// Identifiers the counter gives out stay below this; an instance that has none (Redis
// unreachable since it started) takes them from above it, from a range of its own chosen
// at random, so that they are unlikely to meet another instance's.
inline constexpr std::int32_t kCounterCeiling = std::int32_t{1} << 30;

struct DirectorySettings {
  std::string url{};       // ParseRedisUrl
  std::string instance{};  // ValidInstanceName; a random one when empty
  std::string address{};   // this instance's internal address, published in its record
  clock::Duration ttl = std::chrono::seconds(10);
  clock::Duration renew = std::chrono::seconds(3);
  clock::Duration refresh = std::chrono::seconds(1);
  // Between a change handed to Publish and its write, at least this (coalesces bursts).
  clock::Duration publish_gap = std::chrono::milliseconds(100);
  clock::Duration retry_first = std::chrono::milliseconds(250);
  clock::Duration retry_most = std::chrono::seconds(5);
  std::string prefix = "quadrel:";
  std::int32_t id_block = 64;
  // Zero: retry_most plus renew, time for every instance to come back.
  clock::Duration settle{};
  std::size_t max_instances = 4096;
  RedisLimits redis{};
  RecordLimits record{};
  // Told of losing and regaining the directory, once each time; may be empty.
  std::function<void(std::string)> log{};
};

class Directory {
 public:
  // Fails only on settings that cannot work (an invalid URL or instance name); Redis being
  // unreachable is not an error here.
  static std::expected<std::unique_ptr<Directory>, Error> Start(DirectorySettings settings);
  // Stop, if not done.
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Removes this instance's record (when Redis is reachable) and ends the thread.
  void Stop();

  const std::string& Instance() const { return settings_.instance; }
  // Sets the internal address when it is known only after Start (a port chosen when the
  // listener opened); nothing is published before there is one.
  void SetAddress(std::string address);

  // This instance's games and draining flag, written at the next chance and renewed
  // until replaced. Never waits for Redis.
  void Publish(std::vector<FleetGame> games, bool draining);
  // The other instances' records as last read (empty while Redis is unreachable; this
  // instance's own is never among them: its owner knows its games first hand).
  std::vector<InstanceRecord> Others() const;
  bool Connected() const { return connected_.load(); }
  // A fresh identifier: from the block taken from the counter, else from this instance's
  // own range above kCounterCeiling. Never waits.
  std::int32_t AllocateId();
  // Waits up to `timeout` for a block of identifiers (for the first games of an instance,
  // so that they get identifiers from the counter when Redis is there). True if one came.
  bool WaitForIds(clock::Duration timeout);
  // Counts of completed writes and reads of the fleet (for tests and the debug page).
  std::uint64_t Publishes() const { return publishes_.load(); }
  std::uint64_t Refreshes() const { return refreshes_.load(); }
  std::uint64_t FailedConnects() const { return failed_connects_.load(); }
  std::uint64_t Connects() const { return connects_.load(); }

 private:
  Directory(DirectorySettings settings, RedisAddress address);
  void Run();
  // One round of work on a connection; false when the connection failed.
  bool Work(RedisConn& conn, std::chrono::steady_clock::time_point now);
  bool Rejoin(RedisConn& conn);
  bool PublishNow(RedisConn& conn);
  bool RefreshNow(RedisConn& conn);
  bool TakeBlock(RedisConn& conn);
  void Lost(const Error& e);
  std::string Key(std::string_view instance) const;

  const DirectorySettings settings_;
  const RedisAddress address_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> publishes_{0};
  std::atomic<std::uint64_t> refreshes_{0};
  std::atomic<std::uint64_t> failed_connects_{0};
  std::atomic<std::uint64_t> connects_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Guarded by mu_.
  InstanceRecord own_;
  bool dirty_ = true;
  bool wake_ = false;  // the worker has new work before its next due time
  std::vector<InstanceRecord> others_;
  std::deque<std::int32_t> ids_;
  std::int32_t highest_id_ = 0;  // the highest identifier known in the fleet
  std::int32_t fallback_next_ = 0;
  std::int32_t fallback_end_ = 0;

  // The worker's own.
  std::chrono::steady_clock::time_point next_publish_{};
  std::chrono::steady_clock::time_point next_refresh_{};
  std::chrono::steady_clock::time_point last_publish_{};
  std::chrono::steady_clock::time_point blocks_after_{};
  bool lost_logged_ = false;
  bool counter_logged_ = false;

  std::thread thread_;
};

}  // namespace quadrel::fleet
