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

#include "pkg/base/owned_mutex.h"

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

// t + d, or the end of time where that would overflow (a timer there never runs).
TimePoint SaturatingAdd(TimePoint t, Duration d) {
  return d > TimePoint::max() - t ? TimePoint::max() : t + d;
}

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

  base::OwnedMutex mu;
  bool closed = false;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;

  TimerId AddL() {
    QUADREL_ASSERT_HELD(mu);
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
    QUADREL_ASSERT_HELD(mu);
    TimerId id = AddL();
    Slot& s = slots[static_cast<std::uint32_t>(id)];
    s.coarse = coarse;
    s.fn = std::move(fn);
    s.due = due;
    s.period = period;
    return id;
  }
  Slot* FindL(TimerId id) {
    QUADREL_ASSERT_HELD(mu);
    const auto index = static_cast<std::uint32_t>(id);
    if (closed || index >= slots.size()) return nullptr;
    Slot& s = slots[index];
    return s.live && s.gen == static_cast<std::uint32_t>(id >> 32) ? &s : nullptr;
  }
  // Frees the slot. Its callback is handed back, to be destroyed once the lock is released
  // (its captures may call back into the clock).
  Task ReleaseL(Slot& s) {
    QUADREL_ASSERT_HELD(mu);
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
    QUADREL_ASSERT_HELD(mu_);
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

  base::OwnedMutex mu_;
  bool shut_ = false;
  std::map<std::int64_t, std::vector<Entry>> buckets_;  // by tick number
  std::optional<asio::steady_timer> timer_;
  std::uint64_t arm_gen_ = 0;
};

// Every exact timer of one io_context in one heap of small nodes, served by two Asio
// timers. Thousands of Asio timers each cost a heap node that Asio's sift writes back
// into, a handler allocation per arm, and timerfd updates; here arming, firing and
// cancelling touch contiguous memory and allocate nothing once the tables have grown.
//
// The heap is 4-ary over 16-byte nodes (due time, tie order, index of the timer's
// reference), so that a node's children share a cache line or two and a pop walks half
// the levels of a binary heap. Cancelled timers stay in it and are skipped when popped
// (their id is dead by then); it is compacted when it has grown to twice its live size.
//
// Two Asio timers, so that a sweep need not reprogram the timerfd: while one wakes for
// the earliest node, the other waits for the second earliest. When the first fires, Asio
// itself reprograms the timerfd for the second, and the first, re-armed for a later node,
// is not Asio's earliest and costs no further update.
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
    std::uint32_t ref;
    if (free_refs_.empty()) {
      ref = static_cast<std::uint32_t>(refs_.size());
      refs_.push_back({std::move(reg), id});
    } else {
      ref = free_refs_.back();
      free_refs_.pop_back();
      refs_[ref] = {std::move(reg), id};
    }
    heap_.push_back({due.time_since_epoch().count(), seq_++, ref});
    SiftUp(heap_.size() - 1);
    if (heap_.size() > compact_at_) CompactL();
    // A sweep arms once when it is done.
    if (sweeps_ == 0) ArmL(TimePoint::min());
  }

 private:
  struct Node {
    std::int64_t due;   // TimePoint's count
    std::uint32_t seq;  // ties run in the order they were set (compared modulo 2^32)
    std::uint32_t ref;  // index into refs_
  };
  struct Ref {
    std::shared_ptr<Registry> reg;
    TimerId id = kNoTimer;
  };
  static bool Before(const Node& a, const Node& b) {
    return a.due != b.due ? a.due < b.due : static_cast<std::int32_t>(a.seq - b.seq) < 0;
  }
  static TimePoint At(const Node& n) { return TimePoint(Duration(n.due)); }

  static constexpr std::size_t kArity = 4;

  void SiftUp(std::size_t i) {
    const Node n = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / kArity;
      if (!Before(n, heap_[parent])) break;
      heap_[i] = heap_[parent];
      i = parent;
    }
    heap_[i] = n;
  }
  void SiftDown(std::size_t i) {
    const std::size_t size = heap_.size();
    const Node n = heap_[i];
    for (;;) {
      const std::size_t first = kArity * i + 1;
      if (first >= size) break;
      const std::size_t last = std::min(first + kArity, size);
      std::size_t best = first;
      for (std::size_t c = first + 1; c < last; ++c) {
        if (Before(heap_[c], heap_[best])) best = c;
      }
      if (!Before(heap_[best], n)) break;
      heap_[i] = heap_[best];
      i = best;
    }
    heap_[i] = n;
  }
  Node PopTop() {
    const Node top = heap_[0];
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) SiftDown(0);
    return top;
  }
  Ref TakeRef(std::uint32_t ref) {
    free_refs_.push_back(ref);
    return std::move(refs_[ref]);
  }

  struct Waker {
    std::optional<asio::steady_timer> timer;
    std::optional<TimePoint> armed;  // when it will wake; empty: idle
    std::uint64_t gen = 0;
  };

  void shutdown() override {
    std::vector<Ref> dropped;
    std::optional<asio::steady_timer> timers[2];
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      heap_.clear();
      free_refs_.clear();
      dropped.swap(refs_);
      for (int k = 0; k < 2; ++k) timers[k].swap(wakers_[k].timer);
    }
  }

  void ArmAtL(int k, TimePoint t) {
    QUADREL_ASSERT_HELD(mu_);
    Waker& w = wakers_[k];
    if (!w.timer) return;
    w.armed = t;
    w.timer->expires_at(t);
    w.timer->async_wait([this, k, gen = ++w.gen](boost::system::error_code) { Sweep(k, gen); });
  }

  // Keeps a waker at or before the earliest node, and the idle one, if any, at the second
  // earliest. A waker due by now (it is about to fire; re-arming it would not
  // spare its wake-up) covers nothing later.
  void ArmL(TimePoint now) {
    QUADREL_ASSERT_HELD(mu_);
    if (heap_.empty()) return;
    const TimePoint first = At(heap_[0]);
    Waker* w[2] = {&wakers_[0], &wakers_[1]};
    auto covers = [&](const Waker* x) { return x->armed && *x->armed > now && *x->armed <= first; };
    if (!covers(w[0]) && !covers(w[1])) {
      // The idle waker, else one about to fire (it is Asio's earliest anyway), else the one
      // that wakes later.
      int k;
      if (!w[0]->armed || !w[1]->armed) {
        k = !w[0]->armed ? 0 : 1;
      } else if (*w[0]->armed <= now || *w[1]->armed <= now) {
        k = *w[0]->armed <= now ? 0 : 1;
      } else {
        k = *w[0]->armed > *w[1]->armed ? 0 : 1;
      }
      ArmAtL(k, first);
      return;
    }
    const int idle = !w[0]->armed ? 0 : !w[1]->armed ? 1 : -1;
    if (idle < 0 || heap_.size() < 2) return;
    std::size_t second = 1;
    for (std::size_t c = 2; c <= kArity && c < heap_.size(); ++c) {
      if (Before(heap_[c], heap_[second])) second = c;
    }
    const TimePoint at = At(heap_[second]);
    if (at > *w[1 - idle]->armed) ArmAtL(idle, at);
  }

  void Sweep(int k, std::uint64_t gen) {
    std::vector<Ref> due;
    {
      std::lock_guard lock(mu_);
      // Stale: re-armed meanwhile (its wait was cancelled), or shut down.
      if (shut_ || gen != wakers_[k].gen) return;
      wakers_[k].armed.reset();
      due.swap(spare_);
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      while (!heap_.empty() && heap_[0].due <= now) {
        Ref r = TakeRef(PopTop().ref);
        if (r.reg->direct) {
          due.push_back(std::move(r));
        } else {
          // Posted under the lock, so that the sweeps of two threads cannot hand a strand
          // its timers out of order.
          const asio::any_io_executor& ex = r.reg->ex;
          asio::post(ex, [reg = std::move(r.reg), id = r.id] { RunTimer(reg, id); });
        }
      }
      ++sweeps_;
    }
    // Only one thread runs a context whose timers are called directly: no other sweep.
    for (auto& r : due) RunTimer(r.reg, r.id);
    // Released outside the lock: the last reference to a registry may go with it.
    due.clear();
    std::lock_guard lock(mu_);
    if (spare_.capacity() < due.capacity()) spare_.swap(due);
    --sweeps_;
    if (!shut_) ArmL(std::chrono::steady_clock::now());
  }

  // Drops the nodes of cancelled timers. Takes registry locks under mu_, never the other
  // way round.
  void CompactL() {
    QUADREL_ASSERT_HELD(mu_);
    std::erase_if(heap_, [this](const Node& n) {
      Ref& r = refs_[n.ref];
      bool live;
      {
        std::lock_guard lock(r.reg->mu);
        live = r.reg->FindL(r.id) != nullptr;
      }
      if (!live) TakeRef(n.ref);
      return !live;
    });
    for (std::size_t i = heap_.size() / kArity + 1; i-- > 0;) {
      if (i < heap_.size()) SiftDown(i);
    }
    compact_at_ = std::max<std::size_t>(kMinCompact, 2 * heap_.size());
  }

  static constexpr std::size_t kMinCompact = 1024;

  base::OwnedMutex mu_;
  bool shut_ = false;
  // Sweeps between their pop and their re-arm; meanwhile only they arm.
  int sweeps_ = 0;
  std::vector<Node> heap_;
  std::vector<Ref> refs_;  // by node; a free one holds no registry
  std::vector<std::uint32_t> free_refs_;
  std::vector<Ref> spare_;  // a sweep's list of due timers, kept for its capacity
  std::uint32_t seq_ = 0;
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
    next = SaturatingAdd(s->due, s->period);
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
    return AddExact(SaturatingAdd(std::chrono::steady_clock::now(), d), Duration::zero(),
                    std::move(fn));
  }

  TimerId RunEvery(Duration period, Task fn) override {
    period = std::max(period, Duration(1));
    return AddExact(SaturatingAdd(std::chrono::steady_clock::now(), period), period, std::move(fn));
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
