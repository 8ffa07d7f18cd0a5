#include "pkg/clock/asio_clock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quadrel::clock
