/*
 * Runs a connection's read deadline, write deadline and keep-alive with timers that compare
 * recorded times when they fire, so a line read or a write usually just stores a time stamp.
 * StartL has to come first, since it sets the clock that later calls read. Each timer task carries
 * the generation it was armed in; StopL and MoveL raise gen_, which turns tasks already under way
 * into no-ops. An expired tick calls Close after its lock scope has ended.
 */
#include "pkg/net/conn_deadlines.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quadrel::game {

// Before StartL the clock is null, but then every id is kNoTimer, so the check also keeps the null
// clock from being used.
void ConnDeadlines::Dropped::Cancel() const {
  for (clock::TimerId t : timers) {
    if (t != clock::kNoTimer) clock->Cancel(t);
  }
}

ConnDeadlines::ConnDeadlines(base::OwnedMutex& mu, const ConnSettings& settings)
    : mu_(mu),
      read_timeout_(settings.read_timeout),
      write_timeout_(settings.write_timeout),
      keep_alive_(settings.keep_alive) {}

template <typename Fn>
clock::Task ConnDeadlines::TickL(Fn fn) {
  QUADREL_ASSERT_HELD(mu_);
  // conn_ and gen_ are copied now, under the lock: the task runs later without it, and gen must
  // name the strand it was armed on.
  return [this, conn = conn_, gen = gen_, fn] {
    // The connection owns this object: alive while the connection is.
    if (auto c = conn.lock()) (this->*fn)(gen, *c);
  };
}

void ConnDeadlines::StartL(std::weak_ptr<Conn> conn, std::shared_ptr<clock::Clock> strand) {
  QUADREL_ASSERT_HELD(mu_);
  conn_ = std::move(conn);
  clock_ = std::move(strand);
  read_renewed_ = clock_->Now();
  keep_alive_start_ = read_renewed_;
  ArmReadL(read_timeout_);
  ArmKeepAliveL(keep_alive_);
}

void ConnDeadlines::LineReadL() {
  QUADREL_ASSERT_HELD(mu_);
  read_renewed_ = clock_->Now();
}

void ConnDeadlines::ReadResumedL() {
  QUADREL_ASSERT_HELD(mu_);
  read_paused_ = false;
  read_renewed_ = clock_->Now();  // time spent waiting for the consumer does not count
}

void ConnDeadlines::WriteStartedL() {
  QUADREL_ASSERT_HELD(mu_);
  write_started_ = clock_->Now();
  // A timer left over from an earlier write is kept. With a 30 s timeout, one armed at 0 fires at
  // 30 s; if this write began at 20 s, WriteTick finds it due at 50 s and arms again for 20 s.
  if (write_timer_ == clock::kNoTimer) ArmWriteL(write_timeout_);
}

ConnDeadlines::Dropped ConnDeadlines::TakeTimersL() {
  QUADREL_ASSERT_HELD(mu_);
  Dropped d;
  d.clock = clock_;
  d.timers = {std::exchange(read_timer_, clock::kNoTimer),
              std::exchange(write_timer_, clock::kNoTimer),
              std::exchange(keep_alive_timer_, clock::kNoTimer)};
  return d;
}

ConnDeadlines::Dropped ConnDeadlines::StopL() {
  QUADREL_ASSERT_HELD(mu_);
  stopped_ = true;
  ++gen_;
  return TakeTimersL();
}

ConnDeadlines::Dropped ConnDeadlines::MoveL(std::shared_ptr<clock::Clock> strand, bool rearm) {
  QUADREL_ASSERT_HELD(mu_);
  // Comes before clock_ changes, because Dropped must pair the old ids with the clock that issued
  // them.
  Dropped old = TakeTimersL();
  clock_ = std::move(strand);
  ++gen_;
  if (!rearm || stopped_) return old;
  const clock::TimePoint now = clock_->Now();
  clock::Duration wait = read_timeout_;
  // With a 30 s timeout, a line read at 0 and a move at 3 s leave 27 s. An overdue deadline gives
  // zero, not a negative wait.
  if (!read_paused_) wait = std::max(read_renewed_ + read_timeout_ - now, clock::Duration::zero());
  ArmReadL(wait);
  // At least one clock tick, so that a zero keep_alive_ does not divide by zero below.
  const clock::Duration period = std::max(keep_alive_, clock::Duration(1));
  // The first multiple of the period strictly after now. With 7 s and a move at 3 s, 3 / 7 is 0,
  // so the next ping is at 7 s, 4 s away; a move at exactly 7 s gives 14 s.
  const clock::TimePoint next =
      keep_alive_start_ + ((now - keep_alive_start_) / period + 1) * period;
  ArmKeepAliveL(next - now);
  // No write deadline runs now: a move waits for the write in flight. The next write arms it.
  return old;
}

// ---- Read deadline --------------------------------------------------------------------

void ConnDeadlines::ArmReadL(clock::Duration wait) {
  QUADREL_ASSERT_HELD(mu_);
  read_timer_ = clock_->RunAfterCoarse(wait, TickL(&ConnDeadlines::ReadTick));
}

void ConnDeadlines::ReadTick(std::uint64_t gen, Conn& conn) {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || conn.Terminated()) return;
    clock::Duration wait = read_timeout_;
    // While paused the tick never expires; it just arms itself for another full timeout. After a
    // resume, the next tick measures from the time ReadResumedL stored.
    if (!read_paused_) {
      const clock::TimePoint due = read_renewed_ + read_timeout_;
      const clock::TimePoint now = clock_->Now();
      if (now >= due) {
        expired = true;
      } else {
        wait = due - now;
      }
    }
    if (!expired) ArmReadL(wait);
  }
  if (expired) conn.Close();
}

// ---- Write deadline -------------------------------------------------------------------

void ConnDeadlines::ArmWriteL(clock::Duration wait) {
  QUADREL_ASSERT_HELD(mu_);
  write_timer_ = clock_->RunAfterCoarse(wait, TickL(&ConnDeadlines::WriteTick));
}

void ConnDeadlines::WriteTick(std::uint64_t gen, Conn& conn) {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;  // a timer of the strand before a move
    // Cleared only past the generation check, so a stale tick cannot wipe the new strand's id.
    // With no write in flight it stays clear, and the next WriteStartedL arms a timer.
    write_timer_ = clock::kNoTimer;
    if (conn.Terminated() || !write_started_) return;
    const clock::TimePoint due = *write_started_ + write_timeout_;
    const clock::TimePoint now = clock_->Now();
    if (now >= due) {
      expired = true;
    } else {
      ArmWriteL(due - now);
    }
  }
  if (expired) conn.Close();
}

// ---- Keep-alive -----------------------------------------------------------------------

void ConnDeadlines::ArmKeepAliveL(clock::Duration first) {
  QUADREL_ASSERT_HELD(mu_);
  if (first == keep_alive_) {
    keep_alive_timer_ = clock_->RunEveryCoarse(keep_alive_, TickL(&ConnDeadlines::KeepAliveTick));
    return;
  }
  // Off the period (after a move): one tick on the old schedule, then every period.
  keep_alive_timer_ = clock_->RunAfterCoarse(first, [this, conn = conn_, gen = gen_] {
    auto c = conn.lock();
    if (!c) return;
    {
      std::lock_guard lock(mu_);
      if (gen != gen_ || c->Terminated()) return;
      // The periodic timer is armed before the ping is written, and the lock is released in
      // between because KeepAliveTick takes it again.
      ArmKeepAliveL(keep_alive_);
    }
    KeepAliveTick(gen, *c);
  });
}

void ConnDeadlines::KeepAliveTick(std::uint64_t gen, Conn& conn) {
  clock::WallTime now;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || conn.Terminated()) return;
    now = clock_->WallNow();
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  conn.Write(GameCommandPing{.Message = fmt::format("a{}", ns)});
}

}  // namespace quadrel::game
