#pragma once
// A clock whose time can stop, for a game that pauses: while paused its Now() stands still
// and no timed callback scheduled on it, or on a strand made from it, runs; on resume each is
// due as far ahead of Now() as it was when the pause began, so every timed rule (gravity, lock
// delay, combo windows, speed) carries on as if the pause had not happened. Posted callbacks
// are not timed and run while paused too. Wall time (WallNow) is the inner clock's: it never
// stops.
//
// Thread-safe. Callbacks run on the inner clock (a strand's on the inner strand), outside
// this clock's locks. A callback the inner clock had already handed to a worker when Pause
// was called may still run (as with Cancel from another thread); called on the clock's own
// strand, Pause stops every callback that has not started.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/clock/clock.h"

namespace quadrel::clock {

class PausableClock : public Clock, public std::enable_shared_from_this<PausableClock> {
 public:
  static std::shared_ptr<PausableClock> Make(std::shared_ptr<Clock> inner);
  ~PausableClock() override;

  // Both do nothing when the clock is already in that state. They stop and restart this
  // clock and every strand made from it.
  void Pause();
  void Resume();
  bool Paused() const;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerId Post(Task fn) override;
  TimerId RunAfter(Duration d, Task fn) override;
  TimerId RunEvery(Duration period, Task fn) override;
  void Cancel(TimerId id) override;
  std::shared_ptr<Clock> MakeStrand() override;

 private:
  // Shared by a clock and its strands. Lock order: Control::mu, then a clock's mu_.
  struct Control {
    std::shared_ptr<Clock> time;  // the inner clock the time is read from
    mutable std::mutex mu;
    bool paused = false;
    TimePoint paused_at{};  // the inner clock's time when the pause began
    Duration lost{0};       // the inner clock's time spent in earlier pauses
    std::vector<std::weak_ptr<PausableClock>> members;
    TimePoint NowL() const;
  };
  struct Entry {
    std::shared_ptr<Task> fn;
    TimePoint due{};     // in this clock's time
    Duration period{0};  // zero for one-shot
    bool timed = true;   // false: posted, runs while paused
    TimerId inner = kNoTimer;
    std::uint64_t generation = 0;  // tells a stale inner callback from the current one
  };

  PausableClock(std::shared_ptr<Clock> inner, std::shared_ptr<Control> control);
  TimerId Add(Duration d, Duration period, bool timed, Task fn);
  // Hands the entry to the inner clock (both locks held).
  void ScheduleL(TimerId id, Entry& e, TimePoint now);
  void Fire(TimerId id, std::uint64_t generation);
  void StopTimersL();
  void RestartTimersL(TimePoint now);

  const std::shared_ptr<Clock> inner_;
  const std::shared_ptr<Control> control_;
  std::mutex mu_;  // guards the fields below
  TimerId next_id_ = 1;
  std::map<TimerId, Entry> entries_;
};

}  // namespace quadrel::clock
