#pragma once
// Time as every timed rule sees it: a monotonic and a wall clock plus a scheduler.
// Production code gets an Asio-backed Clock (asio_clock.h); tests get a ManualClock
// (manual_clock.h) whose Advance runs due callbacks in virtual time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quadrel::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;  // monotonic
using WallTime = std::chrono::system_clock::time_point;

// Identifies a scheduled callback; 0 is never a valid id, so it can mean "none".
using TimerId = std::uint64_t;
inline constexpr TimerId kNoTimer = 0;

using Task = std::function<void()>;

// Destroying a clock or strand cancels everything still scheduled on it: whoever schedules
// work keeps the clock alive until that work has run (a task may hold it itself).
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Runs fn soon, after callbacks posted earlier.
  virtual TimerId Post(Task fn) = 0;
  // Runs fn once, d after now (d <= 0 behaves as Post).
  virtual TimerId RunAfter(Duration d, Task fn) = 0;
  // Runs fn at now + k*period for k = 1, 2, ...; ticks that fall behind are dropped,
  // never bunched, so the schedule does not drift.
  virtual TimerId RunEvery(Duration period, Task fn) = 0;
  // As RunAfter and RunEvery (never early, same schedule, same Cancel), but a tick may run
  // up to a fraction of a second late: for deadlines and keep-alives, of which there are
  // thousands, so that the production clock serves all of an io_context's with one timer
  // and one wake-up per tick. Virtual time runs them exactly.
  virtual TimerId RunAfterCoarse(Duration d, Task fn) { return RunAfter(d, std::move(fn)); }
  virtual TimerId RunEveryCoarse(Duration period, Task fn) {
    return RunEvery(period, std::move(fn));
  }
  // After Cancel returns, a callback that has not started will not start, when Cancel is
  // called on the clock's own strand (or on a ManualClock from any thread); from another
  // thread a callback already handed to a worker may still run. A callback may cancel
  // itself. Cancelling an unknown or finished id does nothing.
  virtual void Cancel(TimerId id) = 0;

  // A clock on the same time source whose callbacks run one at a time, in the order they
  // became due (an Asio strand in production). Callbacks of different strands may run
  // concurrently.
  virtual std::shared_ptr<Clock> MakeStrand() = 0;
};

}  // namespace quadrel::clock
