/*
 * Holds scheduled callbacks in a map ordered by due time and then scheduling sequence, with a
 * second map from id to queue key so that Cancel can find its entry. Posts, one-shots and ticks
 * all enter through Schedule; Advance takes them from the front, setting the time to each one's
 * instant before running it. Both maps change together under one mutex, which is released while a
 * callback runs.
 */
#include "pkg/clock/manual_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quadrel::clock {

ManualClock::ManualClock(WallTime wall_start)
    : now_(TimePoint{} + std::chrono::hours(1)), wall_start_(wall_start), mono_start_(now_) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - mono_start_);
}

TimerId ManualClock::Schedule(TimePoint due, Duration period, Task fn) {
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  // The clamp to now_ keeps a Post, which passes TimePoint::min(), from sorting ahead of callbacks
  // already due now: among those it takes its turn by seq_.
  Key key{std::max(due, now_), seq_++};
  queue_.emplace(key, Entry{std::move(fn), period, id});
  where_.emplace(id, key);
  return id;
}

TimerId ManualClock::Post(Task fn) {
  return Schedule(TimePoint::min(), Duration::zero(), std::move(fn));
}

TimerId ManualClock::RunAfter(Duration d, Task fn) {
  return Schedule(Now() + std::max(d, Duration::zero()), Duration::zero(), std::move(fn));
}

TimerId ManualClock::RunEvery(Duration period, Task fn) {
  // A non-positive period would make Advance loop forever.
  period = std::max(period, Duration(1));
  return Schedule(Now() + period, period, std::move(fn));
}

void ManualClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = where_.find(id);
  if (it == where_.end()) return;
  queue_.erase(it->second);
  where_.erase(it);
}

std::shared_ptr<Clock> ManualClock::MakeStrand() {
  if (auto self = weak_from_this().lock()) return self;
  // Not owned by a shared_ptr: hand out a non-owning one; the caller keeps the clock alive.
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, this);
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::max(d, Duration::zero());
  }
  std::size_t runs_here = 0;  // callbacks run at now_ so far
  for (;;) {
    Task fn;
    {
      std::lock_guard lock(mu_);
      auto it = queue_.begin();
      if (it == queue_.end() || it->first.first > target) {
        now_ = target;
        return;
      }
      if (it->first.first > now_) {
        now_ = it->first.first;
        runs_here = 0;
      }
      // The limit itself is allowed: the 100,000th callback at an instant still runs, and only
      // finding one more due there aborts.
      if (++runs_here > kMaxRunsAtOneInstant) {
        std::fprintf(stderr,
                     "ManualClock: %zu callbacks ran at one virtual instant and more keep "
                     "falling due there: a callback reschedules itself without time moving\n",
                     kMaxRunsAtOneInstant);
        std::fflush(stderr);
        std::abort();
      }
      Entry entry = std::move(it->second);
      queue_.erase(it);
      if (entry.period > Duration::zero()) {
        // Re-arm before running, so that the callback can cancel its own next tick.
        fn = entry.fn;
        // Counts from this tick's own instant: with a 10 ms period, the run at 20 ms sets the next
        // for 30. The new seq_ puts it behind callbacks already set for that instant; the id
        // stays, so Cancel still finds it.
        Key next{now_ + entry.period, seq_++};
        where_[entry.id] = next;
        queue_.emplace(next, std::move(entry));
      } else {
        where_.erase(entry.id);
        fn = std::move(entry.fn);
      }
    }
    fn();
  }
}

std::size_t ManualClock::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace quadrel::clock
