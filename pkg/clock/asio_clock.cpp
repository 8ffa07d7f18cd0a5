#include "pkg/clock/asio_clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quadrel::clock {
namespace {

namespace asio = boost::asio;

// Present in an io_context that exactly one thread runs (MarkOneThread).
struct OneThreadMark : asio::execution_context::service {
  using key_type = OneThreadMark;
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

// How late a coarse timer may run: every coarse timer of an io_context due within one
// tick shares that tick's wake-up.
constexpr Duration kCoarseTick = std::chrono::milliseconds(100);

class CoarseWheel;

// Shared by the clock and every pending handler, so a handler that fires after the clock
// is gone finds its id dead instead of touching freed memory.
//
// Ids name slots of a table that is reused (index in the low half, the slot's generation
// in the high half), so scheduling allocates nothing once the table has grown to the most
// callbacks ever pending at once.
struct Registry {
  struct Slot {
    std::uint32_t gen = 1;  // never 0, so no id is kNoTimer
    bool live = false;
    std::shared_ptr<asio::steady_timer> timer;  // null: a post or a coarse timer
    // A coarse timer: its callback, its next due time, its period (zero: once).
    std::shared_ptr<Task> coarse;
    TimePoint due{};
    Duration period{};
  };

  Registry(asio::io_context& io, asio::any_io_executor ex, bool direct)
      : io(io), ex(std::move(ex)), direct(direct) {}

  asio::io_context& io;
  const asio::any_io_executor ex;
  // ex is the io_context's own executor and one thread runs it: the coarse wheel, which
  // runs there too, calls the callbacks itself instead of posting them.
  const bool direct;
  CoarseWheel* wheel = nullptr;  // io's, once a coarse timer is set; under mu

  std::mutex mu;
  bool closed = false;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;

  TimerId AddL(std::shared_ptr<asio::steady_timer> timer) {
    std::uint32_t index;
    if (free.empty()) {
      index = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    } else {
      index = free.back();
      free.pop_back();
    }
    Slot& s = slots[index];
    s.live = true;
    s.timer = std::move(timer);
    return (TimerId{s.gen} << 32) | index;
  }
  TimerId Add(std::shared_ptr<asio::steady_timer> timer) {
    std::lock_guard lock(mu);
    return AddL(std::move(timer));
  }
  Slot* FindL(TimerId id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (closed || index >= slots.size()) return nullptr;
    Slot& s = slots[index];
    return s.live && s.gen == static_cast<std::uint32_t>(id >> 32) ? &s : nullptr;
  }
  bool Has(TimerId id) {
    std::lock_guard lock(mu);
    return FindL(id) != nullptr;
  }
  // Frees the slot. What it held is handed back, to be cancelled and destroyed once the
  // lock is released (a callback's captures may call back into the clock).
  struct Released {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<Task> coarse;
  };
  Released ReleaseL(Slot& s) {
    s.live = false;
    if (++s.gen == 0) s.gen = 1;
    free.push_back(static_cast<std::uint32_t>(&s - slots.data()));
    return {std::move(s.timer), std::move(s.coarse)};
  }
  bool Take(TimerId id) {
    std::lock_guard lock(mu);
    Slot* s = FindL(id);
    if (!s) return false;
    ReleaseL(*s);
    return true;
  }
};

// Every coarse timer of one io_context: buckets of one tick each and one Asio timer, armed
// for the earliest bucket. Cancelled timers stay in their bucket and are skipped when it
// comes due (their id is dead by then).
class CoarseWheel : public asio::execution_context::service {
 public:
  using key_type = CoarseWheel;
  static inline asio::execution_context::id id;

  // The timer is made here, so that Asio's timer service exists before this one and is
  // shut down after it.
  explicit CoarseWheel(asio::io_context& io) : service(io), timer_(std::in_place, io) {}

  void Add(TimePoint due, std::shared_ptr<Registry> reg, TimerId id) {
    // Rounded up, so that nothing runs early.
    const std::int64_t bucket = (due.time_since_epoch() + kCoarseTick - Duration(1)) / kCoarseTick;
    std::lock_guard lock(mu_);
    if (shut_) return;
    const bool earliest = buckets_.empty() || bucket < buckets_.begin()->first;
    buckets_[bucket].push_back({std::move(reg), id});
    if (earliest) ArmL(bucket);
  }

 private:
  struct Entry {
    std::shared_ptr<Registry> reg;
    TimerId id;
  };

  void shutdown() override {
    std::map<std::int64_t, std::vector<Entry>> dropped;
    std::optional<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      dropped.swap(buckets_);
      timer.swap(timer_);
    }
  }

  void ArmL(std::int64_t bucket) {
    if (!timer_) return;
    timer_->expires_at(TimePoint(bucket * kCoarseTick));
    timer_->async_wait([this, gen = ++arm_gen_](boost::system::error_code) { Sweep(gen); });
  }

  void Sweep(std::uint64_t gen) {
    std::vector<Entry> due;
    {
      std::lock_guard lock(mu_);
      if (shut_ || gen != arm_gen_) return;  // re-armed for an earlier bucket meanwhile
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / kCoarseTick;
      while (!buckets_.empty() && buckets_.begin()->first <= now) {
        auto& entries = buckets_.begin()->second;
        if (due.empty()) {
          due.swap(entries);
        } else {
          due.insert(due.end(), entries.begin(), entries.end());
        }
        buckets_.erase(buckets_.begin());
      }
      if (!buckets_.empty()) ArmL(buckets_.begin()->first);
    }
    for (auto& e : due) {
      if (e.reg->direct) {
        Fire(e.reg, e.id);
      } else {
        const asio::any_io_executor& ex = e.reg->ex;
        asio::post(ex, [reg = e.reg, id = e.id] { Fire(reg, id); });
      }
    }
  }

 public:
  // Runs a due coarse timer (on its clock's executor) and sets its next tick.
  static void Fire(const std::shared_ptr<Registry>& reg, TimerId id) {
    std::shared_ptr<Task> fn;
    bool periodic;
    {
      std::lock_guard lock(reg->mu);
      Registry::Slot* s = reg->FindL(id);
      if (!s) return;
      periodic = s->period > Duration::zero();
      fn = periodic ? s->coarse : reg->ReleaseL(*s).coarse;
    }
    (*fn)();
    if (!periodic) return;
    TimePoint next;
    CoarseWheel* wheel;
    {
      std::lock_guard lock(reg->mu);
      Registry::Slot* s = reg->FindL(id);
      if (!s) return;  // cancelled by its own callback
      // The next tick keeps to the original schedule; ticks already missed are dropped.
      const auto now = std::chrono::steady_clock::now();
      next = s->due + s->period;
      if (next <= now) next += ((now - next) / s->period + 1) * s->period;
      s->due = next;
      wheel = reg->wheel;
    }
    wheel->Add(next, reg, id);
  }

 private:
  std::mutex mu_;
  bool shut_ = false;
  std::map<std::int64_t, std::vector<Entry>> buckets_;  // by tick number
  std::optional<asio::steady_timer> timer_;
  std::uint64_t arm_gen_ = 0;
};

class AsioClock : public Clock {
 public:
  using Place = std::function<asio::io_context&()>;

  // direct: ex is io's own executor (see Registry).
  AsioClock(asio::io_context& io, asio::any_io_executor ex, bool direct, Place place = {})
      : io_(io),
        ex_(ex),
        place_(std::move(place)),
        reg_(std::make_shared<Registry>(io, std::move(ex), direct && IsOneThread(io))) {}

  asio::io_context& Context() const { return io_; }

  ~AsioClock() override {
    std::vector<std::shared_ptr<Task>> callbacks;
    std::lock_guard lock(reg_->mu);
    reg_->closed = true;
    for (auto& s : reg_->slots) {
      if (s.timer) s.timer->cancel();
      s.timer.reset();
      if (s.coarse) callbacks.push_back(std::move(s.coarse));
    }
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  TimerId Post(Task fn) override {
    TimerId id = reg_->Add(nullptr);
    asio::post(ex_, [reg = reg_, id, fn = std::move(fn)] {
      if (reg->Take(id)) fn();
    });
    return id;
  }

  TimerId RunAfter(Duration d, Task fn) override {
    if (d <= Duration::zero()) return Post(std::move(fn));
    auto timer = std::make_shared<asio::steady_timer>(ex_, d);
    // Timers are not thread-safe: every operation on one happens under the registry lock.
    std::lock_guard lock(reg_->mu);
    TimerId id = reg_->AddL(timer);
    timer->async_wait([reg = reg_, id, timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec || !reg->Take(id)) return;
      fn();
    });
    return id;
  }

  TimerId RunEvery(Duration period, Task fn) override {
    period = std::max(period, Duration(1));
    auto timer = std::make_shared<asio::steady_timer>(ex_);
    TimerId id = reg_->Add(timer);
    auto due = std::chrono::steady_clock::now() + period;
    Arm(reg_, id, timer, due, period, std::make_shared<Task>(std::move(fn)));
    return id;
  }

  TimerId RunAfterCoarse(Duration d, Task fn) override {
    if (d <= Duration::zero()) return Post(std::move(fn));
    return AddCoarse(std::chrono::steady_clock::now() + d, Duration::zero(), std::move(fn));
  }

  TimerId RunEveryCoarse(Duration period, Task fn) override {
    period = std::max(period, Duration(1));
    return AddCoarse(std::chrono::steady_clock::now() + period, period, std::move(fn));
  }

  void Cancel(TimerId id) override {
    Registry::Released released;
    std::lock_guard lock(reg_->mu);
    Registry::Slot* s = reg_->FindL(id);
    if (!s) return;
    released = reg_->ReleaseL(*s);
    if (released.timer) released.timer->cancel();
  }

  std::shared_ptr<Clock> MakeStrand() override {
    asio::io_context& io = place_ ? place_() : io_;
    // One thread runs everything there one at a time and in order: a strand only costs.
    if (IsOneThread(io)) return std::make_shared<AsioClock>(io, io.get_executor(), true);
    return std::make_shared<AsioClock>(io, asio::make_strand(io), false);
  }

 private:
  static void Arm(std::shared_ptr<Registry> reg, TimerId id,
                  std::shared_ptr<asio::steady_timer> timer, TimePoint due, Duration period,
                  std::shared_ptr<Task> fn) {
    std::lock_guard lock(reg->mu);
    if (!reg->FindL(id)) return;
    timer->expires_at(due);
    timer->async_wait([reg, id, timer, due, period, fn](boost::system::error_code ec) {
      if (ec || !reg->Has(id)) return;
      (*fn)();
      // The next tick keeps to the original schedule; ticks already missed are dropped.
      auto now = std::chrono::steady_clock::now();
      auto next = due + period;
      if (next <= now) next += ((now - next) / period + 1) * period;
      Arm(reg, id, timer, next, period, fn);
    });
  }

  TimerId AddCoarse(TimePoint due, Duration period, Task fn) {
    auto callback = std::make_shared<Task>(std::move(fn));
    TimerId id;
    CoarseWheel* wheel;
    {
      std::lock_guard lock(reg_->mu);
      if (!reg_->wheel) reg_->wheel = &asio::use_service<CoarseWheel>(io_);
      wheel = reg_->wheel;
      id = reg_->AddL(nullptr);
      Registry::Slot& s = reg_->slots[static_cast<std::uint32_t>(id)];
      s.coarse = std::move(callback);
      s.due = due;
      s.period = period;
    }
    wheel->Add(due, reg_, id);
    return id;
  }

  asio::io_context& io_;
  asio::any_io_executor ex_;
  const Place place_;  // empty: strands stay on io_
  std::shared_ptr<Registry> reg_;
};

}  // namespace

std::shared_ptr<Clock> NewAsioClock(boost::asio::io_context& io) {
  return std::make_shared<AsioClock>(io, io.get_executor(), true);
}

std::shared_ptr<Clock> NewPlacingAsioClock(boost::asio::io_context& home,
                                           std::function<boost::asio::io_context&()> place) {
  return std::make_shared<AsioClock>(home, home.get_executor(), true, std::move(place));
}

boost::asio::io_context* AsioContextOf(const Clock& c) {
  const auto* a = dynamic_cast<const AsioClock*>(&c);
  return a ? &a->Context() : nullptr;
}

void MarkOneThread(boost::asio::io_context& io) { asio::use_service<OneThreadMark>(io); }

bool IsOneThread(boost::asio::io_context& io) { return asio::has_service<OneThreadMark>(io); }

}  // namespace quadrel::clock
