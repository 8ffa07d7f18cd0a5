#include "pkg/clock/asio_clock.h"

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/clock/asio_pool.h"

namespace quadrel::clock {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class AsioClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    clock.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<Clock> clock = NewAsioClock(io);
  std::vector<std::thread> threads;
};

TEST_F(AsioClockTest, RunAfterFiresNoEarlierThanAsked) {
  std::promise<TimePoint> fired;
  TimePoint start = clock->Now();
  clock->RunAfter(20ms, [&] { fired.set_value(clock->Now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 20ms);
}

TEST_F(AsioClockTest, CancelledCallbacksNeverRun) {
  std::atomic<int> runs{0};
  auto strand = clock->MakeStrand();
  std::promise<void> done;
  // Cancel from the strand itself, where it is exact.
  strand->Post([&] {
    TimerId a = strand->RunAfter(10ms, [&] { runs++; });
    TimerId b = strand->Post([&] { runs++; });
    TimerId c = strand->RunEvery(5ms, [&] { runs++; });
    strand->Cancel(a);
    strand->Cancel(b);
    strand->Cancel(c);
    strand->RunAfter(50ms, [&] { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(AsioClockTest, StrandRunsOneCallbackAtATimeInOrder) {
  auto strand = clock->MakeStrand();
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<int> order;  // touched only inside the strand
  std::promise<void> done;
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) {
    strand->Post([&, i] {
      if (inside.fetch_add(1) != 0) overlap = true;
      order.push_back(i);
      inside.fetch_sub(1);
      if (i == kN - 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(overlap.load());
  ASSERT_EQ(order.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(AsioClockTest, RunEveryDropsMissedTicksInsteadOfBunching) {
  auto strand = clock->MakeStrand();
  std::vector<TimePoint> ticks;  // strand only
  std::promise<void> done;
  TimePoint start = clock->Now();
  TimerId id = kNoTimer;
  strand->Post([&] {
    id = strand->RunEvery(10ms, [&] {
      ticks.push_back(clock->Now());
      if (ticks.size() == 1) std::this_thread::sleep_for(45ms);  // stall past four ticks
      if (ticks.size() == 4) {
        strand->Cancel(id);
        done.set_value();
      }
    });
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(ticks.size(), 4u);
  // Never early against the schedule start + k*period.
  EXPECT_GE(ticks[0] - start, 10ms);
  // After the stall the next tick waits for the next slot on the schedule rather than
  // firing the missed ones back to back.
  // (A busy machine only makes ticks later, so each is checked against its own slot: a
  // late tick may sit close to the next one without any bunching.)
  EXPECT_GE(ticks[1] - start, 60ms);
  EXPECT_GE(ticks[2] - start, 70ms);
  EXPECT_GE(ticks[3] - start, 80ms);
}

// A context run by one thread (a pool's) uses its own executor instead of a strand: posts
// from several threads still run one at a time, each thread's in the order it posted.
TEST(AsioPoolTest, StrandOnOneThreadContextKeepsOrderAcrossPostingThreads) {
  AsioPool pool(1);
  pool.Start();
  auto strand = pool.clock()->MakeStrand();
  constexpr int kPerThread = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<int> seen[2];  // strand only
  std::atomic<int> left{2 * kPerThread};
  std::promise<void> done;
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        strand->Post([&, t, i] {
          if (inside.fetch_add(1) != 0) overlap = true;
          seen[t].push_back(i);
          inside.fetch_sub(1);
          if (left.fetch_sub(1) == 1) done.set_value();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  pool.Stop();
  EXPECT_FALSE(overlap.load());
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(s[i], i);
  }
}

enum class TimerKind { kCoarse, kExact };

// Timers of either kind, on a context one thread runs (the timer services call them
// themselves) and on one that two threads run (they post them to their strand). Coarse
// timers share a wheel of 100 ms ticks, exact ones a heap: the rules below hold for both,
// only a coarse timer may run up to a tick late.
class TimerTest : public ::testing::TestWithParam<std::tuple<bool, TimerKind>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam())) {
      pool_.emplace(1);
      pool_->Start();
      clock_ = pool_->clock();
    } else {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
      clock_ = NewAsioClock(io_);
    }
  }
  void TearDown() override {
    clock_.reset();
    if (pool_) pool_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  bool Coarse() const { return std::get<1>(GetParam()) == TimerKind::kCoarse; }
  TimerId After(Clock& c, Duration d, Task fn) {
    return Coarse() ? c.RunAfterCoarse(d, std::move(fn)) : c.RunAfter(d, std::move(fn));
  }
  TimerId Every(Clock& c, Duration period, Task fn) {
    return Coarse() ? c.RunEveryCoarse(period, std::move(fn)) : c.RunEvery(period, std::move(fn));
  }
  // How late a timer of the kind may run on an idle machine.
  Duration Slack() const { return Coarse() ? Duration(100ms) : Duration::zero(); }

  std::optional<AsioPool> pool_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Clock> clock_;
};

std::string TimerCaseName(const ::testing::TestParamInfo<std::tuple<bool, TimerKind>>& info) {
  return std::string(std::get<1>(info.param) == TimerKind::kCoarse ? "Coarse" : "Exact") +
         (std::get<0>(info.param) ? "OneThread" : "TwoThreads");
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndContexts, TimerTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(TimerKind::kCoarse, TimerKind::kExact)),
    TimerCaseName);

// Many strands, each with timers set out of order: every one runs once, never early and one
// at a time; exact ones in the order they fall due on their strand. (Coarse ones due in
// different ticks may be handed to their strand by two sweeps at once, on two threads: no
// order among them is promised.)
TEST_P(TimerTest, ManyStrandsTimersRunOnceNeverEarlyOneAtATime) {
  constexpr int kStrands = 200;
  constexpr int kPerStrand = 3;
  struct PerStrand {
    std::shared_ptr<Clock> clock;
    std::atomic<int> inside{0};
    std::vector<int> order;  // strand only
    // Bounds of each timer's due time: now + wait just before and just after setting it.
    TimePoint lo[kPerStrand];
    TimePoint hi[kPerStrand];
  };
  std::vector<PerStrand> strands(kStrands);
  std::atomic<int> early{0};
  std::atomic<int> overlap{0};
  std::atomic<int> left{kStrands * kPerStrand};
  std::promise<void> done;
  for (auto& p : strands) p.clock = clock_->MakeStrand();
  for (int i = 0; i < kStrands; ++i) {
    for (int j = 0; j < kPerStrand; ++j) {
      // Later-set timers fall due first: j = 2 after 1 ms and more, j = 0 last.
      const Duration wait = std::chrono::milliseconds(1 + (i * 7) % 40 + 15 * (kPerStrand - 1 - j));
      PerStrand& p = strands[i];
      const TimePoint lo = clock_->Now() + wait;
      p.lo[j] = lo;
      After(*p.clock, wait, [&, lo, j] {
        if (clock_->Now() < lo) early++;
        if (p.inside.fetch_add(1) != 0) overlap++;
        p.order.push_back(j);
        p.inside.fetch_sub(1);
        if (left.fetch_sub(1) == 1) done.set_value();
      });
      p.hi[j] = clock_->Now() + wait;
    }
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  // None ran before one that surely fell due earlier. (Set at full speed the
  // bounds are microseconds apart and the order is 2, 1, 0; a stalled setter may shift it.)
  for (auto& p : strands) {
    ASSERT_EQ(p.order.size(), static_cast<std::size_t>(kPerStrand));
    if (Coarse()) continue;
    for (int k = 0; k < kPerStrand; ++k) {
      for (int l = k + 1; l < kPerStrand; ++l) {
        const int a = p.order[k];
        const int b = p.order[l];
        EXPECT_LE(p.lo[a], p.hi[b]) << "timer " << a << " ran before " << b;
      }
    }
  }
}

// Cancelled on the strand, or with the strand destroyed (which lets go of the callbacks),
// a timer never runs; a periodic one keeps to start + k*period, drops the ticks a stall
// missed, and can cancel itself.
TEST_P(TimerTest, CancelAndDestructionStopThemAndTicksKeepTheSchedule) {
  auto strand = clock_->MakeStrand();
  auto doomed = clock_->MakeStrand();
  std::atomic<int> wrong{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  After(*doomed, 5ms, [&] { wrong++; });
  Every(*doomed, 5ms, [&] { wrong++; });
  After(*doomed, 1h, [held = std::move(held)] {});
  doomed.reset();
  EXPECT_TRUE(watch.expired());
  std::vector<TimePoint> ticks;  // strand only
  std::promise<void> done;
  const TimePoint start = clock_->Now();
  strand->Post([&] {
    strand->Cancel(After(*strand, 5ms, [&] { wrong++; }));
    strand->Cancel(Every(*strand, 5ms, [&] { wrong++; }));
    auto id = std::make_shared<TimerId>();
    *id = Every(*strand, 20ms, [&, id] {
      ticks.push_back(clock_->Now());
      // A stalled callback (the stall is the point, not a wait for anything).
      if (ticks.size() == 1) std::this_thread::sleep_for(50ms);  // past the 2nd and 3rd slots
      if (ticks.size() == 3) {
        strand->Cancel(*id);
        // Past the latest time a fourth tick would have come.
        strand->RunAfter(40ms + Slack(), [&] { done.set_value(); });
      }
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_GE(ticks[0] - start, 20ms);
  // The stall ends after 70 ms: the next slot is 80 ms, then 100 ms.
  EXPECT_GE(ticks[1] - start, 80ms);
  EXPECT_GE(ticks[2] - start, 100ms);
}

// The exact timers' heap with thousands of cancelled entries in it.
class ExactTimerTest : public TimerTest {};

INSTANTIATE_TEST_SUITE_P(Contexts, ExactTimerTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(TimerKind::kExact)),
                         TimerCaseName);

// Threads set and cancel timers on strands of one context at once, with thousands of
// cancelled entries waiting in the heap: every timer not cancelled runs exactly once, and
// a cancelled one runs only if it was due before Cancel returned (already handed over).
TEST_P(ExactTimerTest, SetAndCancelFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  constexpr Duration kNear = 6ms;  // every near timer falls due within this
  struct Timer {
    bool cancel = false;
    TimePoint due;
    TimePoint cancelled;  // when Cancel returned
    std::atomic<int> runs{0};
  };
  std::vector<Timer> timers(kThreads * kPerThread);
  std::vector<std::shared_ptr<Clock>> strands;
  for (int t = 0; t < kThreads; ++t) strands.push_back(clock_->MakeStrand());
  std::atomic<int> left{kThreads};
  std::promise<void> done;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& strand = strands[t];
      for (int i = 0; i < kPerThread; ++i) {
        Timer& tm = timers[t * kPerThread + i];
        // One in three runs; the others are cancelled, half of them far off so that
        // they pile up in the heap.
        tm.cancel = i % 3 != 0;
        const Duration wait = i % 3 == 1 ? Duration(10s) + std::chrono::microseconds(i)
                                         : Duration(std::chrono::microseconds(100 * (i % 50)));
        tm.due = clock_->Now() + wait;
        TimerId id = strand->RunAfter(wait, [&tm] { tm.runs++; });
        if (tm.cancel) {
          strand->Cancel(id);
          tm.cancelled = clock_->Now();
        }
      }
      // Due after every near timer of this strand, so it runs after them.
      strand->RunAfter(kNear, [&] {
        if (left.fetch_sub(1) == 1) done.set_value();
      });
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  int ran = 0;
  for (const auto& tm : timers) {
    if (!tm.cancel) {
      EXPECT_EQ(tm.runs.load(), 1);
      ran++;
    } else {
      EXPECT_LE(tm.runs.load(), tm.cancelled >= tm.due ? 1 : 0);
    }
  }
  EXPECT_EQ(ran, kThreads * kPerThread / 3);
}

}  // namespace
}  // namespace quadrel::clock
