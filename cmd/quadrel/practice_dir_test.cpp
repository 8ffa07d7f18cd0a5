/*
 * Runs PracticeWatch against real directories and Unix sockets while a manual clock drives its
 * checks, so no test waits for real seconds. The fixture binds a socket, starts the watch and
 * collects the messages and the socket paths it is asked to listen on. Each test then damages the
 * directory or leaves it alone, advances the clock, and looks at the messages, the directory
 * recorded in the state and what Stop answers.
 */
#include "cmd/quadrel/practice_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/client_state.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/net_testing.h"

namespace quadrel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A watch on a real directory with a real listening socket; the checks run in virtual time.
class PracticeWatchFixture : public ::testing::Test {
 protected:
  // The order matters: the socket must be bound before Start, which records its identity and sets
  // no timer when the socket is missing. The state must name the directory too, since the tests
  // read it back from there.
  PracticeWatchFixture() {
    state_.SetMessageSink([this](std::string line) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(line));
    });
    auto dir = MakePracticeDirectory(root_.Path(""));
    EXPECT_TRUE(dir) << dir.error().What();
    dir_ = *dir;
    EXPECT_TRUE(Bind(PracticeSocketPath(dir_)));
    state_.ExchangePracticeDirectory(dir_);
    watch_ = PracticeWatch::Start(state_, clock_, root_.Path(""), dir_,
                                  [this](const std::string& socket) -> std::expected<void, Error> {
                                    // Noted before any failure is returned, so the list holds
                                    // attempts, not successes.
                                    relistened_.push_back(socket);
                                    if (!relisten_error_.empty())
                                      return std::unexpected(Error{relisten_error_});
                                    if (!Bind(socket)) return std::unexpected(Error{"bind failed"});
                                    return {};
                                  });
  }
  ~PracticeWatchFixture() override {
    // The callback given to the watch uses this fixture, so the checks end before its members go.
    watch_->Stop();
    for (int fd : fds_) ::close(fd);
  }

  bool Bind(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; addr starts zeroed, so even a path cut
    // short stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // Kept open so that the socket goes on listening; the fixture's destructor closes it.
    fds_.push_back(fd);
    return ::listen(fd, 4) == 0;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> DirsInRoot() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.Path(""))) out.push_back(e.path().string());
    return out;
  }

  game::testing::TempDir root_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  ClientState state_;
  std::string dir_;
  std::shared_ptr<PracticeWatch> watch_;
  std::vector<std::string> relistened_;
  std::string relisten_error_;
  std::vector<int> fds_;
  // Guards messages_, which the sink fills and Messages copies out.
  std::mutex mu_;
  std::vector<std::string> messages_;
};

TEST_F(PracticeWatchFixture, AnIntactDirectoryIsLeftAloneAndStaysRemovable) {
  // Thirty periods of one second, so a check that wrongly found a difference would have had many
  // chances to report it.
  clock_->Advance(30s);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(relistened_.empty());
  EXPECT_EQ(state_.PracticeDirectory(), dir_);
  EXPECT_TRUE(watch_->Stop());
}

// Whatever happened to the directory, the player is told once, the server listens again in a
// fresh private directory (the one recorded for the removal at the end), and a directory
// that took the old one's place is left alone.
TEST_F(PracticeWatchFixture, ALostDirectoryIsReportedAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> fault;
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir) { fs::remove_all(dir); }},
      {"replaced by another directory",
       [](const std::string& dir) {
         // The new directory has the same name but holds a file of its own, which shows below
         // whether the watch removed something that was not its own.
         fs::remove_all(dir);
         fs::create_directory(dir);
         std::ofstream(dir + "/theirs") << "x";
       }},
      {"socket removed", [](const std::string& dir) { fs::remove(PracticeSocketPath(dir)); }},
      {"socket replaced by a file",
       [](const std::string& dir) {
         fs::remove(PracticeSocketPath(dir));
         std::ofstream(PracticeSocketPath(dir)) << "x";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read from the state rather than dir_, because each case damages the directory that the case
    // before it left in use.
    const std::string old = state_.PracticeDirectory();
    const std::size_t before = Messages().size();
    relistened_.clear();
    c.fault(old);
    // Checks fall on whole seconds. A case advances 999 ms, 1 ms and 10 s, 11 s in all, so the
    // next case starts on a whole second again and its 999 ms still end just short of a check.
    clock_->Advance(999ms);
    EXPECT_EQ(Messages().size(), before) << "checked before its period";
    clock_->Advance(1ms);
    const std::string now = state_.PracticeDirectory();
    ASSERT_NE(now, old);
    EXPECT_EQ(fs::path(now).parent_path(), fs::path(root_.Path("")).parent_path());
    EXPECT_EQ(fs::status(now).permissions(), fs::perms::owner_all);
    EXPECT_THAT(relistened_, ::testing::ElementsAre(PracticeSocketPath(now)));
    ASSERT_EQ(Messages().size(), before + 1);
    EXPECT_THAT(Messages().back(), HasSubstr("socket directory " + old +
                                             " was removed or replaced; "
                                             "this game goes on, and the server listens again in " +
                                             now));
    clock_->Advance(10s);
    EXPECT_EQ(Messages().size(), before + 1) << "told once";
    // Ours went with its socket; another's stays whole.
    const bool theirs = fs::exists(old + "/theirs");
    // Only the case that wrote "theirs" may leave the old path in place; in the socket cases the
    // watch has to remove the directory itself.
    EXPECT_EQ(fs::exists(old), theirs);
    if (theirs) fs::remove_all(old);
  }
  // One entry after four replacements: no old directory was left behind, and the one in use is the
  // one recorded.
  EXPECT_THAT(DirsInRoot(), ::testing::ElementsAre(state_.PracticeDirectory()));
  EXPECT_TRUE(watch_->Stop());
}

TEST_F(PracticeWatchFixture, WithoutANewDirectoryTheGameGoesOnAndNothingIsLeftToRemove) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* why;
  };
  // The order counts. The directory made by the fixture's constructor is still in the root and
  // goes with it in the first case; run second, that case would leave it for the other's
  // empty-root check to find.
  const Case cases[] = {
      {"the temporary root is gone", [this] { fs::remove_all(root_.Path("")); }, "mkdtemp"},
      {"the server cannot listen",
       [this] {
         relisten_error_ = "failed to listen";
         // dir_ is read when the fault runs, so this removes the directory made for the current
         // case.
         fs::remove_all(dir_);
       },
       "failed to listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch per case on the fixture's directory, made anew.
    watch_->Stop();
    // The first case removes the root itself, so it has to be made again before the next directory
    // can go in it.
    fs::create_directories(root_.Path(""));
    relisten_error_.clear();
    {
      std::lock_guard lock(mu_);
      messages_.clear();
    }
    auto dir = MakePracticeDirectory(root_.Path(""));
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ASSERT_TRUE(Bind(PracticeSocketPath(dir_)));
    state_.ExchangePracticeDirectory(dir_);
    watch_ = PracticeWatch::Start(state_, clock_, root_.Path(""), dir_,
                                  [this](const std::string&) -> std::expected<void, Error> {
                                    if (!relisten_error_.empty())
                                      return std::unexpected(Error{relisten_error_});
                                    // Neither case gets here: without a root no directory is made
                                    // and the callback is not called, and the other case sets an
                                    // error first.
                                    return {};
                                  });
    c.fault();
    clock_->Advance(5s);
    // Five seconds pass but there is one message, because the first failed replacement clears the
    // directory and cancels the timer.
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_THAT(Messages()[0], HasSubstr("this game goes on; no new one could be made: "));
    EXPECT_THAT(Messages()[0], HasSubstr(c.why));
    EXPECT_EQ(state_.PracticeDirectory(), "");
    EXPECT_FALSE(watch_->Stop());
    // In the first case the root is gone, and listing a missing directory would throw. In the
    // second, an empty root shows that the directory made for the failed listen was removed again.
    if (fs::exists(root_.Path(""))) {
      EXPECT_TRUE(DirsInRoot().empty());
    }
  }
}

// The end may come between two checks: a directory that has taken ours' place is not ours
// to remove.
TEST_F(PracticeWatchFixture, StopTellsWhetherTheDirectoryIsStillOurs) {
  fs::remove_all(dir_);
  // The new directory has no socket in it, so the comparison fails even if the file system gives
  // it the old inode number.
  fs::create_directory(dir_);
  EXPECT_FALSE(watch_->Stop());
  clock_->Advance(5s);
  EXPECT_TRUE(Messages().empty()) << "no check after the end";
}

}  // namespace
}  // namespace quadrel::client
