#include "pkg/clock/asio_clock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

// Coarse timers, on a context one thread runs (the wheel calls them itself) and on one
// that two threads run (the wheel posts them to their strand).
class CoarseTimerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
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

  std::optional<AsioPool> pool_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<Clock> clock_;
};

INSTANTIATE_TEST_SUITE_P(Contexts, CoarseTimerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneThread" : "TwoThreads"; });

// Many strands' timers share the wheel: each runs once, none before its time.
TEST_P(CoarseTimerTest, ManyStrandsTimersEachRunOnceNeverEarly) {
  constexpr int kN = 300;
  std::vector<std::shared_ptr<Clock>> strands;
  std::vector<std::atomic<int>> runs(kN);
  std::atomic<int> early{0};
  std::atomic<int> left{kN};
  std::promise<void> done;
  for (int i = 0; i < kN; ++i) strands.push_back(clock_->MakeStrand());
  for (int i = 0; i < kN; ++i) {
    const Duration wait = std::chrono::milliseconds(1 + (i * 7) % 250);
    const TimePoint due = clock_->Now() + wait;
    strands[i]->RunAfterCoarse(wait, [&, i, due] {
      if (clock_->Now() < due) early++;
      if (runs[i].fetch_add(1) == 0 && left.fetch_sub(1) == 1) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(early.load(), 0);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// Cancelled on the strand, or with the strand destroyed, a coarse timer never runs; a
// periodic one keeps to start + k*period and can cancel itself.
TEST_P(CoarseTimerTest, CancelAndDestructionStopThemAndTicksKeepTheSchedule) {
  auto strand = clock_->MakeStrand();
  auto doomed = clock_->MakeStrand();
  std::atomic<int> wrong{0};
  doomed->RunAfterCoarse(5ms, [&] { wrong++; });
  doomed->RunEveryCoarse(5ms, [&] { wrong++; });
  doomed.reset();
  std::vector<TimePoint> ticks;  // strand only
  std::promise<void> done;
  const TimePoint start = clock_->Now();
  strand->Post([&] {
    strand->Cancel(strand->RunAfterCoarse(5ms, [&] { wrong++; }));
    strand->Cancel(strand->RunEveryCoarse(5ms, [&] { wrong++; }));
    auto id = std::make_shared<TimerId>();
    *id = strand->RunEveryCoarse(30ms, [&, id] {
      ticks.push_back(clock_->Now());
      if (ticks.size() == 3) {
        strand->Cancel(*id);
        // Past the slot where a fourth tick would have come.
        strand->RunAfterCoarse(60ms, [&] { done.set_value(); });
      }
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(ticks.size(), 3u);
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_GE(ticks[k] - start, 30ms * static_cast<int>(k + 1)) << "tick " << k;
  }
}

}  // namespace
}  // namespace quadrel::clock
