/*
 * Changes real limits and signal handling of the test process, then checks the effect through the
 * system itself.
 */
#include "cmd/quadrel-server/process.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quadrel::server {
namespace {

TEST(RaiseOpenFileLimitTest, SoftLimitReachesTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit is set to 64 below, which must lie under the hard one for there to be something
  // to raise.
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto got = RaiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Restored before the checks, because a failing ASSERT leaves the test at once.
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(got->soft, static_cast<std::uint64_t>(saved.rlim_max));
  EXPECT_EQ(got->hard, static_cast<std::uint64_t>(saved.rlim_max));
}

TEST(IgnoreSigpipeTest, WriteToAGonePeerFailsInsteadOfKilling) {
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  errno = 0;
  // With the default handling of SIGPIPE this write would end the whole test program.
  EXPECT_EQ(write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
}

}  // namespace
}  // namespace quadrel::server
