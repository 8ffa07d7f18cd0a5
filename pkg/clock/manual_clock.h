#pragma once
// Virtual time for tests: nothing runs until Advance, which moves time forward and runs
// every callback that falls due, in time order (ties in the order they were scheduled),
// on the calling thread. Thread-safe: other threads may schedule and cancel meanwhile.

#include <map>
#include <mutex>
#include <utility>

#include "pkg/clock/clock.h"

namespace quadrel::clock {

// One thread calls Advance at a time; callbacks run outside the clock's lock, so they may
// schedule and cancel freely.
class ManualClock : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  // Starts at an arbitrary fixed monotonic instant and the given wall time.
  explicit ManualClock(WallTime wall_start = WallTime{} + std::chrono::hours(24 * 365 * 56));

  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerId Post(Task fn) override;
  TimerId RunAfter(Duration d, Task fn) override;
  TimerId RunEvery(Duration period, Task fn) override;
  void Cancel(TimerId id) override;
  // Virtual time runs one callback at a time anyway: a strand shares this clock's queue.
  std::shared_ptr<Clock> MakeStrand() override;

  // Moves time forward by d, running everything due up to and including now + d.
  // More than kMaxRunsAtOneInstant callbacks at one instant (a callback that keeps
  // scheduling itself at now) is a loop that makes no progress: Advance says so on
  // standard error and aborts, rather than leaving the test to spin until its time limit.
  void Advance(Duration d);
  static constexpr std::size_t kMaxRunsAtOneInstant = 100'000;
  // Runs what is due now (posted callbacks included) without moving time.
  void RunDue() { Advance(Duration::zero()); }
  // Number of callbacks still scheduled.
  std::size_t Pending() const;

 private:
  struct Entry {
    Task fn;
    Duration period{};  // zero for one-shot
    TimerId id{};
  };
  using Key = std::pair<TimePoint, std::uint64_t>;  // due time, scheduling sequence

  TimerId Schedule(TimePoint due, Duration period, Task fn);

  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_start_;
  TimePoint mono_start_;
  std::uint64_t seq_ = 0;
  TimerId next_id_ = 1;
  std::map<Key, Entry> queue_;
  std::map<TimerId, Key> where_;  // scheduled ids to their queue key
};

}  // namespace quadrel::clock
