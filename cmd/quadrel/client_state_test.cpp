/*
 * Exercises ClientState: a join queue that holds ten requests, a shutdown request, a stopped flag
 * and a custom matrix that is handed out once. Each test builds its own state, so none depends on
 * another. Calls that may block run on a std::async thread while the test thread makes room,
 * closes the queue or requests shutdown, then waits up to 30 s for the future.
 */
#include "cmd/quadrel/client_state.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/futex_wait_testing.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;

TEST(ClientStateTest, JoinQueueHoldsTenAndAnEleventhWriteWaitsForRoom) {
  ClientState s;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.RequestJoin({.game_id = i}));
  // The terminal thread's form never waits: it is refused instead.
  EXPECT_FALSE(s.TryRequestJoin({.game_id = 99}));

  // The id is stored before RequestJoin is called, so a nonzero value proves that the thread runs,
  // not that it waits; the futex check below settles that.
  std::atomic<pid_t> writer{0};
  auto eleventh = std::async(std::launch::async, [&] {
    writer = base::testing::ThisThreadId();
    return s.RequestJoin({.game_id = 10});
  });
  while (writer.load() == 0) std::this_thread::yield();
  // It waits while full: on the state's condition, not done.
  EXPECT_TRUE(base::testing::BlocksOnFutexIn(writer.load(), &s, sizeof s, [&] {
    return eleventh.wait_for(0s) == std::future_status::ready;
  })) << "the eleventh write did not wait for room";
  EXPECT_EQ(s.QueuedJoins(), 10u);

  auto first = s.NextJoin();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->game_id, 0);
  // Taking game 0 out frees one slot, which must be enough for the eleventh write to finish.
  ASSERT_EQ(eleventh.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eleventh.get());
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(s.NextJoin()->game_id, i);  // first in, first out
}

TEST(ClientStateTest, ClosingJoinsWakesTheReaderAndAWaitingWriter) {
  ClientState s;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.RequestJoin({}));
  // The close may come before or after this write starts to wait; with ten joins queued, both
  // orders must give false.
  auto writer = std::async(std::launch::async, [&] { return s.RequestJoin({}); });
  s.CloseJoins();
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.NextJoin());  // what was queued is still served
  EXPECT_FALSE(s.NextJoin());
  EXPECT_FALSE(s.TryRequestJoin({}));
}

TEST(ClientStateTest, ShutdownRequestNeverWaitsAndWakesTheWaiter) {
  ClientState s;
  auto waiter = std::async(std::launch::async, [&] { s.WaitForShutdown(); });
  s.RequestShutdown();
  s.RequestShutdown();  // a second request (signal after Quit) does not wait either
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(s.ShutdownRequested());
}

TEST(ClientStateTest, StoppedFlagIsWonOnce) {
  ClientState s;
  EXPECT_TRUE(s.MarkStopped());
  EXPECT_FALSE(s.MarkStopped());
  EXPECT_TRUE(s.Stopped());
}

TEST(ClientStateTest, CustomMatrixAppliesOnce) {
  ClientState s;
  s.SetCustomMatrix("0,0,1,0");
  EXPECT_EQ(s.TakeCustomMatrix(), "0,0,1,0");
  EXPECT_EQ(s.TakeCustomMatrix(), "");
}

}  // namespace
}  // namespace quadrel::client
