// A new game enters the server's table only under the server's exclusive lock: NewGameL
// checks it.

#include <memory>

#include <gtest/gtest.h>

#include "pkg/base/owned_mutex.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/server/server.h"

#if QUADREL_LOCK_CHECKS

namespace quadrel::game {
namespace {

TEST(ServerLockChecksDeathTest, NewGameLNeedsTheExclusiveLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto clk = std::make_shared<clock::ManualClock>();
  auto s = NewServer({}, kLogStandard, clk);
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  constexpr const char* kNotHeld = "Server::NewGameL\\(.*does not hold the lock";
  EXPECT_DEATH((void)server.NewGameL(), kNotHeld);
  EXPECT_DEATH(
      {
        server.RLock();
        (void)server.NewGameL();
      },
      kNotHeld)
      << "the shared lock is not enough";
  server.Lock();
  auto g = server.NewGameL();
  server.Unlock();
  ASSERT_TRUE(g.has_value());
  server.Stop();
  clk->RunDue();
}

}  // namespace
}  // namespace quadrel::game

#endif  // QUADREL_LOCK_CHECKS
