/*
 * Tells time as the inner clock's less what was spent paused, and keeps its own entries, each
 * armed as a one-shot on the inner clock. Add records an entry, ScheduleL arms it, and the inner
 * callback returns through Fire, which arms the next tick and runs the task. Pause and Resume
 * reach the clock and its strands through the shared Control, disarming and re-arming timed
 * entries whose due times stay put.
 */
#include "pkg/clock/pausable_clock.h"

#include <algorithm>
#include <utility>

namespace quadrel::clock {

TimePoint PausableClock::Control::NowL() const { return (paused ? paused_at : time->Now()) - lost; }

std::shared_ptr<PausableClock> PausableClock::Make(std::shared_ptr<Clock> inner) {
  auto control = std::make_shared<Control>();
  control->time = inner;
  std::shared_ptr<PausableClock> clock(new PausableClock(std::move(inner), control));
  // Weak, because each member owns control_: strong pointers back would form a cycle that keeps
  // them all alive.
  control->members.push_back(clock);
  return clock;
}

PausableClock::PausableClock(std::shared_ptr<Clock> inner, std::shared_ptr<Control> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

PausableClock::~PausableClock() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : entries_)
    if (e.inner != kNoTimer) inner_->Cancel(e.inner);
}

void PausableClock::Pause() {
  std::lock_guard lock(control_->mu);
  if (control_->paused) return;
  control_->paused = true;
  control_->paused_at = control_->time->Now();
  for (const auto& weak : control_->members) {
    if (auto member = weak.lock()) {
      std::lock_guard member_lock(member->mu_);
      member->StopTimersL();
    }
  }
}

void PausableClock::Resume() {
  std::lock_guard lock(control_->mu);
  if (!control_->paused) return;
  control_->lost += control_->time->Now() - control_->paused_at;
  control_->paused = false;
  // Read only after lost and paused are updated: with paused still true, NowL would take the new
  // lost from paused_at and set now back by the length of the pause.
  const TimePoint now = control_->NowL();
  std::erase_if(control_->members, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : control_->members) {
    if (auto member = weak.lock()) {
      std::lock_guard member_lock(member->mu_);
      member->RestartTimersL(now);
    }
  }
}

bool PausableClock::Paused() const {
  std::lock_guard lock(control_->mu);
  return control_->paused;
}

TimePoint PausableClock::Now() const {
  std::lock_guard lock(control_->mu);
  return control_->NowL();
}

WallTime PausableClock::WallNow() const { return inner_->WallNow(); }

TimerId PausableClock::Post(Task fn) {
  return Add(Duration::zero(), Duration::zero(), false, std::move(fn));
}

TimerId PausableClock::RunAfter(Duration d, Task fn) {
  return Add(std::max(d, Duration::zero()), Duration::zero(), true, std::move(fn));
}

TimerId PausableClock::RunEvery(Duration period, Task fn) {
  return Add(period, period, true, std::move(fn));
}

void PausableClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.inner != kNoTimer) inner_->Cancel(it->second.inner);
  entries_.erase(it);
}

std::shared_ptr<Clock> PausableClock::MakeStrand() {
  std::shared_ptr<PausableClock> strand(new PausableClock(inner_->MakeStrand(), control_));
  std::lock_guard lock(control_->mu);
  control_->members.push_back(strand);
  return strand;
}

TimerId PausableClock::Add(Duration d, Duration period, bool timed, Task fn) {
  std::lock_guard lock(control_->mu);
  const TimePoint now = control_->NowL();
  std::lock_guard member_lock(mu_);
  const TimerId id = next_id_++;
  Entry& e = entries_[id];
  e.fn = std::make_shared<Task>(std::move(fn));
  e.due = now + d;
  e.period = period;
  e.timed = timed;
  // A timed entry added during a pause waits unarmed, with its due time already fixed, until
  // Resume arms it.
  if (!timed || !control_->paused) ScheduleL(id, e, now);
  return id;
}

void PausableClock::ScheduleL(TimerId id, Entry& e, TimePoint now) {
  // Each arming gets a new number, so a callback left from an earlier arming fails the check in
  // Fire.
  const std::uint64_t generation = ++e.generation;
  std::weak_ptr<PausableClock> weak = weak_from_this();
  e.inner = inner_->RunAfter(e.due - now, [weak, id, generation] {
    if (auto self = weak.lock()) self->Fire(id, generation);
  });
}

void PausableClock::Fire(TimerId id, std::uint64_t generation) {
  std::shared_ptr<Task> fn;
  {
    std::lock_guard lock(control_->mu);
    std::lock_guard member_lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.generation != generation) return;
    Entry& e = it->second;
    // Stopped by a pause after the inner clock had handed it over: Resume schedules it again.
    if (e.timed && control_->paused) return;
    // Sharing the task keeps it alive while it runs unlocked, even if it cancels its own entry.
    fn = e.fn;
    if (e.period > Duration::zero()) {
      const TimePoint now = control_->NowL();
      // Ticks that fell behind are dropped, never bunched.
      do {
        // With a 100 ms period, due at 200 and now at 450, due moves to 500: the ticks at 300 and
        // 400 are skipped and the grid holds.
        e.due += e.period;
      } while (e.due <= now);
      ScheduleL(id, e, now);
    } else {
      entries_.erase(it);
    }
  }
  (*fn)();
}

void PausableClock::StopTimersL() {
  for (auto& [id, e] : entries_) {
    if (!e.timed || e.inner == kNoTimer) continue;
    // An entry due at 500 ms and stopped at 300 is armed again with 200 ms to go. Cancel may come
    // too late for a callback already handed to a worker, so the generation rises too and Fire
    // drops it.
    inner_->Cancel(std::exchange(e.inner, kNoTimer));
    ++e.generation;
  }
}

void PausableClock::RestartTimersL(TimePoint now) {
  // Posted entries are skipped because the pause left them armed.
  for (auto& [id, e] : entries_)
    if (e.timed) ScheduleL(id, e, now);
}

}  // namespace quadrel::clock
