/*
 * Fills a temporary directory with session directories of a live server, a dead one and an earlier
 * owner of a reused pid, beside names that do not fit the pattern, then checks which ones a sweep
 * leaves. The live server is the test process itself.
 */
#include "pkg/ssh/session_dirs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::game::ssh {
namespace {

using ::testing::UnorderedElementsAre;

// A pid that was a process and is no more.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Once reaped, the child has no /proc entry; as a zombie it would still show a start time.
  return pid;
}

TEST(SessionDirsTest, OnlyDirectoriesOfServersThatAreGoneAreSwept) {
  testing::TempDir dir;
  const std::string temp = dir.Path("");
  auto make = [&](const std::string& name) {
    std::filesystem::create_directories(dir.Path(name));
    std::ofstream(dir.Path(name + "/config.yaml")) << "{}\n";
  };
  // One of this process, made as sessions make theirs.
  std::string mine = SessionDirTemplate(temp);
  // mkdtemp fills in the X's in place, so mine then holds the real path.
  ASSERT_NE(::mkdtemp(mine.data()), nullptr);
  const pid_t dead = DeadPid();
  const long long boot = ProcessStartTime(::getpid());
  make(fmt::format("quadrel-ssh-{}-{}-abcdef", dead, boot));  // its server crashed
  // The pid is alive but the start time is off by one, so it counts as another process.
  make(fmt::format("quadrel-ssh-{}-{}-ghijkl", ::getpid(),
                   boot + 1));  // an earlier owner of this pid
  make("quadrel-ssh-AbC123");   // another program's name
  make("quadrel-test-123456");
  // Its last part has eight characters instead of six, so the name is not parsed and the directory
  // stays.
  make(fmt::format("quadrel-ssh-{}-{}-toolong1", dead, boot));
  EXPECT_EQ(SweepSessionDirs(temp), 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, UnorderedElementsAre(std::filesystem::path(mine).filename().string(),
                                         "quadrel-ssh-AbC123", "quadrel-test-123456",
                                         fmt::format("quadrel-ssh-{}-{}-toolong1", dead, boot)));
  EXPECT_EQ(SweepSessionDirs(temp), 0);
  EXPECT_EQ(ProcessStartTime(dead), -1);
  EXPECT_GT(ProcessStartTime(::getpid()), 0);
}

}  // namespace
}  // namespace quadrel::game::ssh
