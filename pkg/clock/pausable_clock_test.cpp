#include "pkg/clock/pausable_clock.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/clock/asio_clock.h"
#include "pkg/clock/manual_clock.h"

namespace quadrel::clock {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

class PausableClockTest : public ::testing::Test {
 protected:
  // Elapsed time of the pausable clock since the fixture started, in ms.
  long Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start).count();
  }
  void Note(const std::string& what) { log.push_back(what + "@" + std::to_string(Ms())); }

  std::shared_ptr<ManualClock> inner = std::make_shared<ManualClock>();
  std::shared_ptr<PausableClock> clock = PausableClock::Make(inner);
  TimePoint start = clock->Now();
  Log log;
};

TEST_F(PausableClockTest, TimeStandsStillWhilePaused) {
  inner->Advance(300ms);
  EXPECT_EQ(Ms(), 300);
  clock->Pause();
  EXPECT_TRUE(clock->Paused());
  inner->Advance(10s);
  EXPECT_EQ(Ms(), 300);
  clock->Pause();  // a second pause changes nothing
  clock->Resume();
  EXPECT_FALSE(clock->Paused());
  inner->Advance(200ms);
  EXPECT_EQ(Ms(), 500);
  clock->Resume();  // nor does a second resume
  clock->Pause();
  inner->Advance(1s);
  clock->Resume();
  inner->Advance(1ms);
  EXPECT_EQ(Ms(), 501);
  EXPECT_EQ(clock->WallNow(), inner->WallNow()) << "wall time never stops";
}

// A callback due at 500 ms, paused at 300 for 10 s, runs 200 ms after the resume and not
// a moment before; one scheduled during the pause counts from the resume.
TEST_F(PausableClockTest, TimersKeepWhatWasLeftOfTheirWait) {
  clock->RunAfter(500ms, [&] { Note("a"); });
  inner->Advance(300ms);
  clock->Pause();
  clock->RunAfter(100ms, [&] { Note("during"); });
  inner->Advance(10s);
  EXPECT_TRUE(log.empty());
  clock->Resume();
  inner->Advance(99ms);
  EXPECT_TRUE(log.empty());
  inner->Advance(1ms);
  EXPECT_EQ(log, (Log{"during@400"}));
  inner->Advance(99ms);
  EXPECT_EQ(log, (Log{"during@400"}));
  inner->Advance(1ms);
  EXPECT_EQ(log, (Log{"during@400", "a@500"}));
  EXPECT_EQ(inner->Pending(), 0u);
}

// Ticks keep their grid in the clock's own time: none run during a pause, none are bunched
// after it.
TEST_F(PausableClockTest, TicksKeepTheirScheduleAcrossAPause) {
  clock->RunEvery(100ms, [&] { Note("t"); });
  inner->Advance(250ms);
  clock->Pause();
  inner->Advance(5s);
  clock->Resume();
  inner->Advance(150ms);
  EXPECT_EQ(log, (Log{"t@100", "t@200", "t@300", "t@400"}));
}

// Strands made from the clock stop with it; posted callbacks are not timed and run anyway;
// a cancelled timer stays cancelled across the pause.
TEST_F(PausableClockTest, StrandsPauseTooAndPostsStillRun) {
  auto strand = clock->MakeStrand();
  strand->RunAfter(50ms, [&] { Note("strand"); });
  TimerId cancelled = strand->RunAfter(60ms, [&] { Note("cancelled"); });
  clock->Pause();
  strand->Post([&] { Note("posted"); });
  inner->RunDue();
  EXPECT_EQ(log, (Log{"posted@0"}));
  strand->Cancel(cancelled);
  inner->Advance(1s);
  clock->Resume();
  EXPECT_EQ(strand->Now(), clock->Now());
  inner->Advance(1s);
  EXPECT_EQ(log, (Log{"posted@0", "strand@50"}));
}

TEST_F(PausableClockTest, NothingRunsOnceTheClockIsGone) {
  int runs = 0;
  clock->RunAfter(10ms, [&] { ++runs; });
  clock->RunEvery(10ms, [&] { ++runs; });
  clock.reset();
  inner->Advance(1s);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(inner->Pending(), 0u);
}

// On real time and threads (for the sanitizers): pauses and resumes from another thread
// while ticks run on two io threads, on the clock and on a strand. After Pause returns a tick
// of each timer may still start (one the inner clock had already handed over), no more; after
// every Resume the ticks run again.
TEST(PausableClockThreadsTest, PausesFromAnotherThreadWhileTicking) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto clock = PausableClock::Make(NewAsioClock(io));
  auto strand = clock->MakeStrand();
  std::atomic<int> ticks{0};
  std::atomic<bool> paused{false};
  std::atomic<int> started_while_paused{0};
  auto tick = [&] {
    if (paused.load()) started_while_paused.fetch_add(1);
    ticks.fetch_add(1);
  };
  clock->RunEvery(1ms, tick);
  strand->RunEvery(1ms, tick);
  for (int round = 0; round < 50; ++round) {
    const int before = ticks.load();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ticks.load() < before + 4 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GE(ticks.load(), before + 4) << "ticks run after resume " << round;
    clock->Pause();
    paused.store(true);
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    paused.store(false);
    EXPECT_LE(started_while_paused.exchange(0), 2) << round;
    clock->Resume();
  }
  clock.reset();
  strand.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quadrel::clock
