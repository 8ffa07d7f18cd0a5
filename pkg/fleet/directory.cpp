/*
 * Keeps this instance's record in Redis, a snapshot of the other instances' records, and a stock
 * of game identifiers. The public calls change or read state under mu_ and wake the worker thread
 * through cv_. The worker, in Run, connects, raises the identifier counter in Rejoin, and then
 * repeats Work, which takes a block, publishes and refreshes as each falls due. It does not hold
 * mu_ while it waits for Redis. When one of these steps fails it calls Lost and returns false, and
 * Run drops the connection and starts again with back-off.
 */
#include "pkg/fleet/directory.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "pkg/fleet/backoff.h"

namespace quadrel::fleet {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Raises the counter to at least ARGV[1]; a counter that is not a number is left to fail
// the next INCRBY, which the caller reports.
constexpr std::string_view kRaiseScript =
    "local c = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if c ~= nil and c < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end "
    "return 1";

// Two 32-bit draws make 64 bits, written as 16 hex digits, so that instances started without a
// name are unlikely to share a key.
std::string RandomInstanceName() {
  std::random_device rd;
  std::uint64_t v = (std::uint64_t{rd()} << 32) ^ rd();
  return fmt::format("q-{:016x}", v);
}

// Redis refuses an expiry of zero, so a duration under a millisecond, such as 400 microseconds, is
// written as 1 rather than cut to 0.
std::string Millis(clock::Duration d) {
  return std::to_string(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

std::expected<std::unique_ptr<Directory>, Error> Directory::Start(DirectorySettings settings) {
  auto address = ParseRedisUrl(settings.url);
  if (!address) return std::unexpected(address.error());
  if (settings.instance.empty()) settings.instance = RandomInstanceName();
  if (!ValidInstanceName(settings.instance, settings.record.max_instance)) {
    return std::unexpected(Error{fmt::format(
        "invalid instance name {:?}: use letters, digits and -_.: only", settings.instance)});
  }
  if (settings.id_block < 1) settings.id_block = 1;
  std::unique_ptr<Directory> d(new Directory(std::move(settings), std::move(*address)));
  // Started only once the object is fully built. The raw pointer stays valid because the object
  // stays in place on the heap when the unique_ptr moves, and the destructor joins the thread.
  d->thread_ = std::thread([p = d.get()] { p->Run(); });
  return d;
}

Directory::Directory(DirectorySettings settings, RedisAddress address)
    : settings_(std::move(settings)), address_(std::move(address)) {
  // Read from the members, since the parameters have been moved from by now.
  own_.instance = settings_.instance;
  own_.address = settings_.address;
}

Directory::~Directory() { Stop(); }

// Can be called again later, as the thread is no longer joinable after the first join. It must not
// be called on the worker thread, for instance from the log callback, because a thread cannot join
// itself.
void Directory::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Directory::Key(std::string_view instance) const {
  return fmt::format("{}instance:{}", settings_.prefix, instance);
}

void Directory::SetAddress(std::string address) {
  {
    std::lock_guard lock(mu_);
    own_.address = std::move(address);
    dirty_ = true;
    wake_ = true;
  }
  cv_.notify_all();
}

void Directory::Publish(std::vector<FleetGame> games, bool draining) {
  {
    std::lock_guard lock(mu_);
    for (const auto& g : games) {
      // Identifiers from the ceiling up come from an instance's own range; counting them would
      // make Rejoin push the shared counter out of its range.
      if (g.listing.ID < kCounterCeiling) highest_id_ = std::max(highest_id_, g.listing.ID);
    }
    // An unchanged state needs no early write: the periodic renewal keeps the record alive.
    if (own_.games == games && own_.draining == draining) return;
    own_.games = std::move(games);
    own_.draining = draining;
    dirty_ = true;
    wake_ = true;
  }
  cv_.notify_all();
}

std::vector<InstanceRecord> Directory::Others() const {
  std::lock_guard lock(mu_);
  return others_;
}

std::int32_t Directory::AllocateId() {
  std::int32_t id;
  bool low;
  {
    std::lock_guard lock(mu_);
    if (!ids_.empty()) {
      id = ids_.front();
      ids_.pop_front();
    } else {
      if (fallback_next_ == fallback_end_) {
        std::random_device rd;
        // One slot fewer than 2^20 keeps the range inside 32 bits. The highest slot, 2^20 - 2,
        // starts at 2^31 - 2048 and ends at 2^31 - 1024; one slot more would put fallback_end_ at
        // 2^31, which overflows.
        std::uint32_t slot = rd() % ((std::uint32_t{1} << 20) - 1);
        fallback_next_ = kCounterCeiling + static_cast<std::int32_t>(slot) * 1024;
        fallback_end_ = fallback_next_ + 1024;
      }
      id = fallback_next_++;
    }
    if (id < kCounterCeiling) highest_id_ = std::max(highest_id_, id);
    // With blocks of 64 the worker is woken when fewer than 33 are left. The added 1 matters for a
    // block of 1, where half is 0 and an empty stock would otherwise not count as low. Work and
    // Run use the same limit.
    low = ids_.size() < static_cast<std::size_t>(settings_.id_block) / 2 + 1;
    if (low) wake_ = true;
  }
  if (low) cv_.notify_all();
  return id;
}

bool Directory::WaitForIds(clock::Duration timeout) {
  std::unique_lock lock(mu_);
  // Stopping ends the wait early too, so the stock is looked at again for the result.
  return cv_.wait_for(lock, timeout, [&] { return !ids_.empty() || stopping_; }) && !ids_.empty();
}

void Directory::Lost(const Error& e) {
  connected_ = false;
  {
    std::lock_guard lock(mu_);
    others_.clear();
    // A block taken before the loss is not used after it: a Redis that comes back empty
    // would give the same identifiers again, to others too.
    ids_.clear();
    dirty_ = true;
  }
  if (!lost_logged_) {
    lost_logged_ = true;
    if (settings_.log) {
      settings_.log(fmt::format(
          "game directory unreachable: {}; listing this instance's games only", e.What()));
    }
  }
}

void Directory::Run() {
  Backoff backoff(settings_.retry_first, settings_.retry_most);
  std::unique_ptr<RedisConn> conn;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (!conn) {
      auto c = RedisConn::Connect(address_, settings_.redis);
      std::optional<Error> failure;
      if (!c) {
        failure = c.error();
      } else if (!Rejoin(**c)) {
        // Rejoin has already called Lost with the real cause, so this text is not the one logged.
        failure = Error{"the directory refused this instance's identifiers"};
      }
      if (failure) {
        Lost(*failure);
        ++failed_connects_;
        std::unique_lock lock(mu_);
        // Only stopping cuts the back-off short; a new record or a low stock does not bring the
        // next try forward.
        cv_.wait_for(lock, backoff.Failed(), [&] { return stopping_; });
        continue;
      }
      conn = std::move(*c);
      backoff.Succeeded();
      connected_ = true;
      // The first connection may take a block at once. After a loss, the default wait is 5 s plus
      // 3 s, and AllocateId uses the instance's own range meanwhile, because Lost emptied the
      // stock.
      if (++connects_ > 1) {
        blocks_after_ = SteadyClock::now() + (settings_.settle > clock::Duration::zero()
                                                  ? settings_.settle
                                                  : settings_.retry_most + settings_.renew);
      }
      if (lost_logged_ && settings_.log) settings_.log("game directory reachable again");
      lost_logged_ = false;
      next_publish_ = next_refresh_ = SteadyClock::now();
      last_publish_ = {};
    }
    if (!Work(*conn, SteadyClock::now())) {
      conn.reset();
      continue;
    }
    std::unique_lock lock(mu_);
    auto wake = std::min(next_publish_, next_refresh_);
    // A time already past is left out: with an unusable counter the stock stays low, and waiting
    // until a past moment would keep the loop spinning.
    if (ids_.size() < static_cast<std::size_t>(settings_.id_block) / 2 + 1 &&
        blocks_after_ > SteadyClock::now()) {
      wake = std::min(wake, blocks_after_);
    }
    // After a write at 0 ms, a change at 30 ms wakes the worker too early to publish, so it sleeps
    // on until 100 ms with the default gap.
    if (dirty_) wake = std::min(wake, last_publish_ + settings_.publish_gap);
    // wake_ covers what was handed over during Work, when nobody was waiting on cv_: the wait then
    // returns at once.
    cv_.wait_until(lock, wake, [&] { return stopping_ || wake_; });
    wake_ = false;
  }
  if (conn) {
    // Gone at once from everybody's list rather than after the TTL.
    (void)conn->Pipeline({{"DEL", Key(settings_.instance)},
                          {"SREM", settings_.prefix + "instances", settings_.instance}});
  }
  connected_ = false;
}

bool Directory::Work(RedisConn& conn, SteadyClock::time_point now) {
  bool take;
  bool publish;
  {
    // Only the decisions are made under the lock. The steps below lock mu_ themselves, so it has
    // to be free by then.
    std::lock_guard lock(mu_);
    take =
        ids_.size() < static_cast<std::size_t>(settings_.id_block) / 2 + 1 && now >= blocks_after_;
    publish = !own_.address.empty() &&
              (now >= next_publish_ || (dirty_ && now >= last_publish_ + settings_.publish_gap));
  }
  if (take && !TakeBlock(conn)) return false;
  if (publish && !PublishNow(conn)) return false;
  if (now >= next_refresh_) {
    if (!RefreshNow(conn)) return false;
    next_refresh_ = now + settings_.refresh;
  }
  return true;
}

bool Directory::Rejoin(RedisConn& conn) {
  std::int32_t highest;
  {
    std::lock_guard lock(mu_);
    highest = highest_id_;
  }
  // Run as a script, the comparison and the write are one atomic step, so instances that reconnect
  // together cannot lower each other's value. If the highest known identifier is 130 and Redis
  // came back empty, the counter becomes 130 and the next block of 64 is 131 to 194.
  auto r = conn.Command({"EVAL", std::string(kRaiseScript), "1", settings_.prefix + "next-game",
                         std::to_string(highest)});
  if (!r || r->IsError()) {
    Lost(r ? Error{r->str} : r.error());
    return false;
  }
  return true;
}

bool Directory::TakeBlock(RedisConn& conn) {
  auto r =
      conn.Command({"INCRBY", settings_.prefix + "next-game", std::to_string(settings_.id_block)});
  if (!r) {
    Lost(r.error());
    return false;
  }
  // A counter that is not a number, or out of our range, is somebody else's mistake: go on
  // without a block (the instance's own range serves) rather than hand out nonsense.
  if (r->type != RedisReply::Type::Integer || r->integer < settings_.id_block ||
      r->integer >= kCounterCeiling) {
    // The flag is not reset on reconnecting, so this is logged once for the whole life of the
    // object.
    if (!counter_logged_ && settings_.log) {
      counter_logged_ = true;
      settings_.log(
          fmt::format("game directory: unusable identifier counter {}",
                      r->type == RedisReply::Type::Integer ? std::to_string(r->integer) : r->str));
    }
    return true;
  }
  std::lock_guard lock(mu_);
  const auto end = static_cast<std::int32_t>(r->integer);
  // The reply is the last identifier of the block: 128 with blocks of 64 means 65 to 128. Those
  // not above the highest one known are skipped, so with 100 already seen only 101 to 128 are
  // kept.
  for (std::int32_t id = end - settings_.id_block + 1; id <= end; ++id) {
    if (id > highest_id_) ids_.push_back(id);
  }
  highest_id_ = std::max(highest_id_, end);
  cv_.notify_all();
  return true;
}

bool Directory::PublishNow(RedisConn& conn) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = EncodeRecord(own_);
    // Cleared under the same lock that covers the encoding, so a change made during the write
    // marks the record dirty again. If the write fails, Lost sets the flag back.
    dirty_ = false;
  }
  // SET renews the value and its expiry together. The name is added each time because another
  // instance may have pruned it while the record was expired.
  auto r = conn.Pipeline({{"SET", Key(settings_.instance), text, "PX", Millis(settings_.ttl)},
                          {"SADD", settings_.prefix + "instances", settings_.instance}});
  if (!r || (*r)[0].type != RedisReply::Type::Status || (*r)[1].IsError()) {
    Lost(r ? Error{(*r)[0].IsError() ? (*r)[0].str : (*r)[1].str} : r.error());
    return false;
  }
  const auto now = SteadyClock::now();
  last_publish_ = now;
  next_publish_ = now + settings_.renew;
  ++publishes_;
  return true;
}

bool Directory::RefreshNow(RedisConn& conn) {
  auto members = conn.Command({"SMEMBERS", settings_.prefix + "instances"});
  if (!members) {
    Lost(members.error());
    return false;
  }
  if (members->type != RedisReply::Type::Array) {
    Lost(Error{fmt::format("unexpected reply to SMEMBERS: {}", members->str)});
    return false;
  }
  std::vector<std::string> names;
  for (auto& m : members->elements) {
    if (names.size() >= settings_.max_instances) break;
    if (!m.IsString() || m.str == settings_.instance ||
        !ValidInstanceName(m.str, settings_.record.max_instance)) {
      continue;
    }
    names.push_back(std::move(m.str));
  }
  std::vector<InstanceRecord> others;
  std::vector<std::string> stale;
  std::int32_t highest = 0;
  constexpr std::size_t kChunk = 256;
  // Reads in chunks to bound each request: 600 names take three, of 256, 256 and 88 keys.
  for (std::size_t at = 0; at < names.size(); at += kChunk) {
    RedisArgs mget{"MGET"};
    const std::size_t end = std::min(names.size(), at + kChunk);
    for (std::size_t i = at; i < end; ++i) mget.push_back(Key(names[i]));
    auto r = conn.Command(mget);
    if (!r) {
      Lost(r.error());
      return false;
    }
    // Values are matched to names by position alone, so a reply of another length cannot be used.
    if (r->type != RedisReply::Type::Array || r->elements.size() != end - at) {
      Lost(Error{"unexpected reply to MGET"});
      return false;
    }
    for (std::size_t i = at; i < end; ++i) {
      const RedisReply& v = r->elements[i - at];
      // Only names without a record are pruned. A record that cannot be decoded, or that carries
      // another name, is ignored but its name stays in the set.
      if (v.type == RedisReply::Type::Nil) {
        stale.push_back(names[i]);
        continue;
      }
      if (!v.IsString()) continue;
      auto record = DecodeRecord(v.str, settings_.record);
      if (!record || record->instance != names[i]) continue;
      for (const auto& g : record->games) highest = std::max(highest, g.listing.ID);
      others.push_back(std::move(*record));
    }
  }
  // If an instance publishes between the MGET and this removal, its next publish adds the name
  // again.
  if (!stale.empty()) {
    RedisArgs srem{"SREM", settings_.prefix + "instances"};
    srem.insert(srem.end(), stale.begin(), stale.end());
    auto r = conn.Command(srem);
    if (!r) {
      Lost(r.error());
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Replaced in one go after all the reads succeeded, so Others does not return a half-read
    // fleet.
    others_ = std::move(others);
    // Identifiers above the counter's range are instances' own ranges, not the counter's.
    if (highest < kCounterCeiling) highest_id_ = std::max(highest_id_, highest);
  }
  ++refreshes_;
  return true;
}

}  // namespace quadrel::fleet
