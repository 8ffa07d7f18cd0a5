#include "pkg/clock/manual_clock.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quadrel::clock {
namespace {

using namespace std::chrono_literals;

class ManualClockTest : public ::testing::Test {
 protected:
  // Elapsed virtual time since the fixture started, in ms.
  long Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
  }
  void Note(const std::string& what) { log.push_back(what + "@" + std::to_string(Ms())); }

  ManualClock clock;
  // Must stay declared after clock, since members are initialised in that order.
  TimePoint start = clock.Now();
  std::vector<std::string> log;
};

TEST_F(ManualClockTest, NothingRunsUntilTimeReachesItsInstant) {
  clock.RunAfter(500ms, [&] { Note("a"); });
  clock.Advance(499ms);
  EXPECT_TRUE(log.empty());
  clock.Advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@500"}));
  EXPECT_EQ(Ms(), 500);
}

TEST_F(ManualClockTest, RunsInTimeOrderAndTiesInSchedulingOrder) {
  clock.RunAfter(30ms, [&] { Note("late"); });
  clock.RunAfter(10ms, [&] { Note("first"); });
  clock.RunAfter(10ms, [&] { Note("second"); });
  clock.Post([&] { Note("posted"); });
  clock.RunAfter(20ms, [&] { Note("middle"); });
  clock.Advance(1s);
  EXPECT_EQ(
      log, (std::vector<std::string>{"posted@0", "first@10", "second@10", "middle@20", "late@30"}));
  EXPECT_EQ(Ms(), 1000);
}

// Callbacks due at one instant run in the order they were set, whatever kind set them; a
// tick counts as set when it was re-armed (as it ran), not when its timer was made.
TEST_F(ManualClockTest, TiesRunInTheOrderTheyWereSet) {
  // Each sets callbacks on c, noting their names, so that all fall due at 20 ms.
  struct Case {
    const char* name;
    std::function<void(ManualClock&, std::function<Task(std::string)>)> set;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"exact and coarse one-shots",
       [](ManualClock& c, auto note) {
         c.RunAfter(20ms, note("a"));
         c.RunAfterCoarse(20ms, note("b"));
         c.RunAfter(20ms, note("c"));
       },
       {"a", "b", "c"}},
      {"set at different times for the same instant",
       [](ManualClock& c, auto note) {
         c.RunAfter(20ms, note("a"));
         c.RunAfter(5ms, [&c, note] { c.RunAfter(15ms, note("b")); });
         c.RunAfter(20ms, note("c"));
       },
       {"a", "c", "b"}},
      {"a tick re-armed after a one-shot was set",
       [](ManualClock& c, auto note) {
         auto tick = std::make_shared<TimerId>();
         *tick = c.RunEvery(10ms, [&c, tick, t = note("tick")] {
           if (c.Now().time_since_epoch() % 20ms == 0ms) {
             t();
             c.Cancel(*tick);
           }
         });
         c.RunAfter(5ms, [&c, note] { c.RunAfter(15ms, note("once")); });  // set at 5 ms
       },
       // The tick's 20 ms run was set when it ran at 10 ms: after the one-shot.
       {"once", "tick"}},
      {"a one-shot set by a tick at the instant of its next run",
       [](ManualClock& c, auto note) {
         auto tick = std::make_shared<TimerId>();
         *tick = c.RunEvery(10ms, [&c, tick, note, n = std::make_shared<int>(0)] {
           if (++*n == 1) {
             c.RunAfter(10ms, note("once"));  // after the tick's re-arm for 20 ms
           } else {
             note("tick")();
             c.Cancel(*tick);
           }
         });
       },
       {"tick", "once"}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    // The fixed start is a whole number of 20 ms steps from the epoch of its time points.
    ASSERT_EQ(clock.Now().time_since_epoch() % 20ms, 0ms);
    std::vector<std::string> ran;
    c.set(clock, [&](std::string name) -> Task { return [&ran, name] { ran.push_back(name); }; });
    clock.Advance(20ms);
    EXPECT_EQ(ran, c.want) << c.name;
  }
}

TEST_F(ManualClockTest, CallbacksScheduledWhileAdvancingRunInTheSameAdvanceWhenDue) {
  // outer runs at 10, so posted is due at 10, inner at 15 and beyond at 110, past the target of
  // 50; that one stays pending.
  clock.RunAfter(10ms, [&] {
    Note("outer");
    clock.RunAfter(5ms, [&] { Note("inner"); });
    clock.Post([&] { Note("posted"); });
    clock.RunAfter(100ms, [&] { Note("beyond"); });
  });
  clock.Advance(50ms);
  EXPECT_EQ(log, (std::vector<std::string>{"outer@10", "posted@10", "inner@15"}));
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST_F(ManualClockTest, CancelStopsOneShotsAndTicks) {
  TimerId once = clock.RunAfter(10ms, [&] { Note("once"); });
  TimerId tick = clock.RunEvery(10ms, [&] { Note("tick"); });
  // Covers the ticks at 10 and 20; the one at 30 is queued when Cancel removes it.
  clock.Advance(25ms);
  clock.Cancel(once);  // already ran: no effect
  clock.Cancel(tick);
  clock.Cancel(12345);  // unknown: no effect
  clock.Advance(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"once@10", "tick@10", "tick@20"}));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(ManualClockTest, CancelBeforeDuePreventsTheCallback) {
  TimerId id = clock.RunAfter(10ms, [&] { Note("never"); });
  clock.Advance(9ms);
  clock.Cancel(id);
  clock.Advance(1s);
  EXPECT_TRUE(log.empty());
}

TEST_F(ManualClockTest, RunEveryKeepsItsScheduleAndMayCancelItself) {
  // Captured by reference, because the id is known only after the callback is made. At 300 the
  // tick for 400 is already queued, and that is the entry Cancel takes out.
  TimerId id = kNoTimer;
  int n = 0;
  id = clock.RunEvery(100ms, [&] {
    Note("t");
    if (++n == 3) clock.Cancel(id);
  });
  // One long advance still visits every tick at its own instant: no drift, no bunching.
  clock.Advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"t@100", "t@200", "t@300"}));
}

TEST_F(ManualClockTest, OneTickCanCancelAnotherDueAtTheSameInstant) {
  // a is scheduled first and so runs first; b is still in the queue then, because Advance takes
  // out one entry at a time.
  TimerId b = kNoTimer;
  clock.RunAfter(10ms, [&] {
    Note("a");
    clock.Cancel(b);
  });
  b = clock.RunAfter(10ms, [&] { Note("b"); });
  clock.Advance(10ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@10"}));
}

TEST_F(ManualClockTest, WallClockMovesWithVirtualTime) {
  WallTime before = clock.WallNow();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.WallNow() - before, 1500ms);
}

TEST_F(ManualClockTest, StrandSharesTheQueue) {
  // The fixture's clock has no shared owner, so this is the non-owning pointer.
  auto strand = clock.MakeStrand();
  strand->RunAfter(5ms, [&] { Note("strand"); });
  clock.RunAfter(5ms, [&] { Note("clock"); });
  clock.Advance(5ms);
  EXPECT_EQ(log, (std::vector<std::string>{"strand@5", "clock@5"}));
}

// A callback that keeps scheduling itself at the same instant would hold Advance forever:
// the clock gives up with a message instead, however the callback reschedules itself.
TEST(ManualClockDeathTest, CallbackReschedulingItselfWithoutTimeMovingAborts) {
  struct Case {
    const char* name;
    std::function<void(ManualClock&, Task)> again;
  };
  const Case cases[] = {
      {"Post", [](ManualClock& c, Task t) { c.Post(std::move(t)); }},
      {"RunAfter 0", [](ManualClock& c, Task t) { c.RunAfter(Duration::zero(), std::move(t)); }},
      {"RunAfter < 0", [](ManualClock& c, Task t) { c.RunAfter(-1ms, std::move(t)); }},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          ManualClock clock;
          std::function<void()> loop = [&] { c.again(clock, loop); };
          clock.RunAfter(10ms, loop);
          clock.Advance(1s);
        },
        "callbacks ran at one virtual instant")
        << c.name;
  }
}

// Only runs without time moving count: many callbacks at instants of their own are fine,
// and so is a long run at one instant that ends.
TEST_F(ManualClockTest, ManyCallbacksAreNoLoopWhileTimeMovesOrTheyEnd) {
  std::size_t ticks = 0;
  clock.RunEvery(Duration(1), [&] { ++ticks; });
  clock.Advance(Duration(ManualClock::kMaxRunsAtOneInstant + 10));
  EXPECT_EQ(ticks, ManualClock::kMaxRunsAtOneInstant + 10);

  ManualClock burst;
  std::size_t posted = 0;
  for (std::size_t i = 0; i < ManualClock::kMaxRunsAtOneInstant; ++i) {
    burst.Post([&] { ++posted; });
  }
  burst.RunDue();
  EXPECT_EQ(posted, ManualClock::kMaxRunsAtOneInstant);
}

}  // namespace
}  // namespace quadrel::clock
