#include "pkg/clock/asio_clock.h"

#include <algorithm>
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
class ExactTimers;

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
    bool coarse = false;
    // A timer's callback (empty for a post, whose handler holds it, and while it runs),
    // its next due time and its period (zero: once).
    Task fn;
    TimePoint due{};
    Duration period{};
  };

  Registry(asio::io_context& io, asio::any_io_executor ex, bool direct)
      : io(io), ex(std::move(ex)), direct(direct) {}

  asio::io_context& io;
  const asio::any_io_executor ex;
  // ex is the io_context's own executor and one thread runs it: the timer services, which
  // run there too, call the callbacks themselves instead of posting them.
  const bool direct;
  // io's, once a timer of the kind is set; under mu.
  CoarseWheel* wheel = nullptr;
  ExactTimers* exact = nullptr;

  std::mutex mu;
  bool closed = false;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;

  TimerId AddL() {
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
    return (TimerId{s.gen} << 32) | index;
  }
  TimerId Add() {
    std::lock_guard lock(mu);
    return AddL();
  }
  TimerId AddTimerL(bool coarse, Task fn, TimePoint due, Duration period) {
    TimerId id = AddL();
    Slot& s = slots[static_cast<std::uint32_t>(id)];
    s.coarse = coarse;
    s.fn = std::move(fn);
    s.due = due;
    s.period = period;
    return id;
  }
  Slot* FindL(TimerId id) {
    const auto index = static_cast<std::uint32_t>(id);
    if (closed || index >= slots.size()) return nullptr;
    Slot& s = slots[index];
    return s.live && s.gen == static_cast<std::uint32_t>(id >> 32) ? &s : nullptr;
  }
  // Frees the slot. Its callback is handed back, to be destroyed once the lock is released
  // (its captures may call back into the clock).
  Task ReleaseL(Slot& s) {
    s.live = false;
    if (++s.gen == 0) s.gen = 1;
    free.push_back(static_cast<std::uint32_t>(&s - slots.data()));
    return std::move(s.fn);
  }
  bool Take(TimerId id) {
    std::lock_guard lock(mu);
    Slot* s = FindL(id);
    if (!s) return false;
    ReleaseL(*s);
    return true;
  }
};

// Runs a due timer (on its clock's executor) and sets a periodic one's next tick.
void RunTimer(const std::shared_ptr<Registry>& reg, TimerId id);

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
        RunTimer(e.reg, e.id);
      } else {
        const asio::any_io_executor& ex = e.reg->ex;
        asio::post(ex, [reg = e.reg, id = e.id] { RunTimer(reg, id); });
      }
    }
  }

  std::mutex mu_;
  bool shut_ = false;
  std::map<std::int64_t, std::vector<Entry>> buckets_;  // by tick number
  std::optional<asio::steady_timer> timer_;
  std::uint64_t arm_gen_ = 0;
};

// Every exact timer of one io_context in one binary heap of small entries, served by two
// Asio timers. Thousands of Asio timers each cost a heap node that Asio's sift writes back
// into, a handler allocation per arm, and timerfd updates; here arming, firing and
// cancelling touch one contiguous vector and allocate nothing once it has grown.
//
// Cancelled timers stay in the heap and are skipped when popped (their id is dead by
// then); the heap is compacted when it has grown to twice its live size.
//
// Two Asio timers, so that a sweep need not reprogram the timerfd: while one wakes for
// the earliest entry, the other waits for the second earliest. When the first fires,
// Asio itself reprograms the timerfd for the second, and the first, re-armed for a later
// entry, is not Asio's earliest and costs no further update.
class ExactTimers : public asio::execution_context::service {
 public:
  using key_type = ExactTimers;
  static inline asio::execution_context::id id;

  // The timers are made here, so that Asio's timer service exists before this one and is
  // shut down after it.
  explicit ExactTimers(asio::io_context& io) : service(io) {
    for (auto& w : wakers_) w.timer.emplace(io);
  }

  void Add(TimePoint due, std::shared_ptr<Registry> reg, TimerId id) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    heap_.push_back({due, ++seq_, std::move(reg), id});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    if (heap_.size() > compact_at_) CompactL();
    // A sweep arms once when it is done.
    if (sweeps_ == 0) ArmL();
  }

 private:
  struct Entry {
    TimePoint due;
    std::uint64_t seq;  // ties run in the order they were set
    std::shared_ptr<Registry> reg;
    TimerId id;
  };
  // Heap order: the earliest entry on top.
  static bool Later(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  struct Waker {
    std::optional<asio::steady_timer> timer;
    std::optional<TimePoint> armed;  // when it will wake; empty: idle
    std::uint64_t gen = 0;
  };

  void shutdown() override {
    std::vector<Entry> dropped;
    std::optional<asio::steady_timer> timers[2];
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      dropped.swap(heap_);
      for (int k = 0; k < 2; ++k) timers[k].swap(wakers_[k].timer);
    }
  }

  void ArmAtL(int k, TimePoint t) {
    Waker& w = wakers_[k];
    if (!w.timer) return;
    w.armed = t;
    w.timer->expires_at(t);
    w.timer->async_wait([this, k, gen = ++w.gen](boost::system::error_code) { Sweep(k, gen); });
  }

  // Keeps a waker at or before the earliest entry, and the idle one, if any, at the
  // second earliest.
  void ArmL() {
    if (heap_.empty()) return;
    const TimePoint first = heap_[0].due;
    Waker& a = wakers_[0];
    Waker& b = wakers_[1];
    std::optional<TimePoint> soonest = a.armed;
    if (b.armed && (!soonest || *b.armed < *soonest)) soonest = b.armed;
    if (!soonest || *soonest > first) {
      // Re-arm the idle waker, else the one that wakes later.
      const int k = !a.armed ? 0 : !b.armed ? 1 : (*a.armed > *b.armed ? 0 : 1);
      ArmAtL(k, first);
      return;
    }
    const int idle = !a.armed ? 0 : !b.armed ? 1 : -1;
    if (idle < 0 || heap_.size() < 2) return;
    TimePoint second = heap_[1].due;
    if (heap_.size() > 2 && heap_[2].due < second) second = heap_[2].due;
    if (second > *soonest) ArmAtL(idle, second);
  }

  void Sweep(int k, std::uint64_t gen) {
    std::vector<Entry> due;
    {
      std::lock_guard lock(mu_);
      // Stale: re-armed meanwhile (its wait was cancelled), or shut down.
      if (shut_ || gen != wakers_[k].gen) return;
      wakers_[k].armed.reset();
      due.swap(spare_);
      const TimePoint now = std::chrono::steady_clock::now();
      while (!heap_.empty() && heap_[0].due <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        due.push_back(std::move(heap_.back()));
        heap_.pop_back();
      }
      ++sweeps_;
    }
    for (auto& e : due) {
      if (e.reg->direct) {
        RunTimer(e.reg, e.id);
      } else {
        const asio::any_io_executor& ex = e.reg->ex;
        asio::post(ex, [reg = e.reg, id = e.id] { RunTimer(reg, id); });
      }
    }
    // Released outside the lock: the last reference to a registry may go with it.
    due.clear();
    std::lock_guard lock(mu_);
    if (spare_.capacity() < due.capacity()) spare_.swap(due);
    --sweeps_;
    if (!shut_) ArmL();
  }

  // Drops the entries of cancelled timers. Takes registry locks under mu_, never the other
  // way round.
  void CompactL() {
    std::erase_if(heap_, [](const Entry& e) {
      std::lock_guard lock(e.reg->mu);
      return e.reg->FindL(e.id) == nullptr;
    });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    compact_at_ = std::max<std::size_t>(kMinCompact, 2 * heap_.size());
  }

  static constexpr std::size_t kMinCompact = 1024;

  std::mutex mu_;
  bool shut_ = false;
  // Sweeps between their pop and their re-arm; meanwhile only they arm.
  int sweeps_ = 0;
  std::vector<Entry> heap_;
  std::vector<Entry> spare_;  // a sweep's list of due entries, kept for its capacity
  std::uint64_t seq_ = 0;
  std::size_t compact_at_ = kMinCompact;
  Waker wakers_[2];
};

void RunTimer(const std::shared_ptr<Registry>& reg, TimerId id) {
  // Declared before the locks: a callback is destroyed only once they are released.
  Task fn;
  bool periodic;
  {
    std::lock_guard lock(reg->mu);
    Registry::Slot* s = reg->FindL(id);
    if (!s) return;
    periodic = s->period > Duration::zero();
    // Taken out while it runs: the table may grow under it.
    fn = periodic ? std::move(s->fn) : reg->ReleaseL(*s);
  }
  fn();
  if (!periodic) return;
  TimePoint next;
  bool coarse;
  CoarseWheel* wheel;
  ExactTimers* exact;
  {
    std::lock_guard lock(reg->mu);
    Registry::Slot* s = reg->FindL(id);
    if (!s) return;  // cancelled by its own callback, or the clock is gone
    s->fn = std::move(fn);
    // The next tick keeps to the original schedule; ticks already missed are dropped.
    const auto now = std::chrono::steady_clock::now();
    next = s->due + s->period;
    if (next <= now) next += ((now - next) / s->period + 1) * s->period;
    s->due = next;
    coarse = s->coarse;
    wheel = reg->wheel;
    exact = reg->exact;
  }
  if (coarse) {
    wheel->Add(next, reg, id);
  } else {
    exact->Add(next, reg, id);
  }
}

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
    std::vector<Task> callbacks;
    std::lock_guard lock(reg_->mu);
    reg_->closed = true;
    for (auto& s : reg_->slots) {
      if (s.fn) callbacks.push_back(std::move(s.fn));
    }
    // Entries of the timer services may keep the registry a while; its table is not needed.
    reg_->slots = {};
    reg_->free = {};
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  TimerId Post(Task fn) override {
    TimerId id = reg_->Add();
    asio::post(ex_, [reg = reg_, id, fn = std::move(fn)] {
      if (reg->Take(id)) fn();
    });
    return id;
  }

  TimerId RunAfter(Duration d, Task fn) override {
    if (d <= Duration::zero()) return Post(std::move(fn));
    return AddExact(std::chrono::steady_clock::now() + d, Duration::zero(), std::move(fn));
  }

  TimerId RunEvery(Duration period, Task fn) override {
    period = std::max(period, Duration(1));
    return AddExact(std::chrono::steady_clock::now() + period, period, std::move(fn));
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
    Task released;  // destroyed after the lock is released
    std::lock_guard lock(reg_->mu);
    Registry::Slot* s = reg_->FindL(id);
    if (!s) return;
    released = reg_->ReleaseL(*s);
  }

  std::shared_ptr<Clock> MakeStrand() override {
    asio::io_context& io = place_ ? place_() : io_;
    // One thread runs everything there one at a time and in order: a strand only costs.
    if (IsOneThread(io)) return std::make_shared<AsioClock>(io, io.get_executor(), true);
    return std::make_shared<AsioClock>(io, asio::make_strand(io), false);
  }

 private:
  TimerId AddExact(TimePoint due, Duration period, Task fn) {
    TimerId id;
    ExactTimers* exact;
    {
      std::lock_guard lock(reg_->mu);
      if (!reg_->exact) reg_->exact = &asio::use_service<ExactTimers>(io_);
      exact = reg_->exact;
      id = reg_->AddTimerL(false, std::move(fn), due, period);
    }
    exact->Add(due, reg_, id);
    return id;
  }

  TimerId AddCoarse(TimePoint due, Duration period, Task fn) {
    TimerId id;
    CoarseWheel* wheel;
    {
      std::lock_guard lock(reg_->mu);
      if (!reg_->wheel) reg_->wheel = &asio::use_service<CoarseWheel>(io_);
      wheel = reg_->wheel;
      id = reg_->AddTimerL(true, std::move(fn), due, period);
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
