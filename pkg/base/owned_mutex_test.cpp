#include "pkg/base/owned_mutex.h"

#include <condition_variable>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

// The owner is what the checks are about; with lock checks off the wrappers are plain
// standard mutexes (owned_mutex.h asserts their size) and there is nothing to test here.
#if QUADREL_LOCK_CHECKS

namespace quadrel::base {
namespace {

constexpr const char* kNotHeld = "does not hold the lock";

class OwnedMutexDeathTest : public ::testing::Test {
 protected:
  // Some cases start threads; the child must not inherit them half-way.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each way of taking the lock makes the caller its owner.
TEST(OwnedMutexTest, EveryWayOfLockingRecordsTheCaller) {
  OwnedMutex a;
  OwnedMutex b;
  OwnedSharedMutex s;
  {
    std::lock_guard lock(a);
    a.AssertHeld();
  }
  {
    std::unique_lock lock(a);
    a.AssertHeld();
    lock.unlock();
    lock.lock();
    a.AssertHeld();
  }
  {
    std::scoped_lock lock(a, b, s);
    a.AssertHeld();
    b.AssertHeld();
    s.AssertHeld();
  }
  {
    std::unique_lock lock(a, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    a.AssertHeld();
  }
  {
    std::unique_lock lock(s);
    s.AssertHeld();
  }
}

TEST_F(OwnedMutexDeathTest, NotHeldAborts) {
  EXPECT_DEATH(
      {
        OwnedMutex mu;
        mu.AssertHeld();
      },
      kNotHeld);
  EXPECT_DEATH(
      {
        OwnedMutex mu;
        { std::lock_guard lock(mu); }
        mu.AssertHeld();
      },
      kNotHeld)
      << "an unlock gives up the ownership";
  EXPECT_DEATH(
      {
        OwnedSharedMutex mu;
        std::shared_lock lock(mu);
        mu.AssertHeld();
      },
      kNotHeld)
      << "a shared hold is not the exclusive lock";
}

// Locked is not enough: the caller must be the thread that holds it.
TEST_F(OwnedMutexDeathTest, HeldByAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        OwnedMutex mu;
        std::latch held(1);
        std::latch never(1);
        std::thread other([&] {
          std::lock_guard lock(mu);
          held.count_down();
          never.wait();  // keeps the lock until the process ends
        });
        other.detach();
        held.wait();
        mu.AssertHeld();
      },
      kNotHeld);
}

// The failure names the operation that expected the lock.
TEST_F(OwnedMutexDeathTest, TheMessageNamesTheCaller) {
  struct Record {
    OwnedMutex mu;
    void TouchL() { QUADREL_ASSERT_HELD(mu); }
  };
  EXPECT_DEATH(
      {
        Record r;
        r.TouchL();
      },
      "TouchL.*does not hold the lock");
}

// A try_lock that fails must not take over the record of the thread that holds the lock.
TEST(OwnedMutexTest, AFailedTryLockLeavesTheOwner) {
  OwnedMutex mu;
  OwnedSharedMutex s;
  std::lock_guard lock(mu);
  std::lock_guard slock(s);
  std::thread other([&] {
    EXPECT_FALSE(mu.try_lock());
    EXPECT_FALSE(s.try_lock());
    EXPECT_FALSE(s.try_lock_shared());
  });
  other.join();
  mu.AssertHeld();
  s.AssertHeld();
}

// A condition variable lets go of the lock while it waits and takes it back through the
// wrapper: another thread owns it meanwhile, the waiter again afterwards.
TEST(OwnedMutexTest, AConditionVariableKeepsTheOwnerRightAcrossItsWait) {
  OwnedMutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::unique_lock lock(mu);
  // Gets the lock only once the wait has let go of it.
  std::thread other([&] {
    std::lock_guard other_lock(mu);
    mu.AssertHeld();
    ready = true;
    cv.notify_one();
  });
  cv.wait(lock, [&] { return ready; });
  mu.AssertHeld();
  lock.unlock();
  other.join();
}

}  // namespace
}  // namespace quadrel::base

#endif  // QUADREL_LOCK_CHECKS
