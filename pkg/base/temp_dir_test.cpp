/*
 * Checks the choice of root with $TMPDIR values on both sides of the length limit, the limit
 * itself against a real bind, and the name, mode and error text of created directories. The tests
 * work on real directories and remove them at the end. $TMPDIR belongs to the whole process, so
 * the fixture saves it before a test changes it and restores it afterwards.
 */
#include "pkg/base/temp_dir.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel {
namespace {

// Sets $TMPDIR for one test and puts the old value back.
class TmpdirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  static void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv("TMPDIR", v->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set before the test; TearDown then unsets it instead of leaving an
  // empty value.
  std::optional<std::string> old_;
};

TEST_F(TmpdirFixture, SocketsGoBelowTmpdirOnlyWhileTheirPathsFit) {
  auto made = MakeTempDir("/tmp", "quadrel-base-");
  ASSERT_TRUE(made.has_value()) << made.error().What();
  const std::filesystem::path shallow = *made;
  // A directory whose path leaves exactly `room` bytes, and one a byte deeper.
  const std::size_t room = 20;
  std::filesystem::path fits = shallow;
  // The last 1 is the separator that /= adds: with a limit of 107 and a 24-byte shallow path, 62
  // letters give 24 + 1 + 62 = 87, and 87 + 20 is exactly 107.
  fits /= std::string(MaxSocketPath() - room - shallow.native().size() - 1, 'f');
  std::filesystem::path deeper = fits;
  // += adds no separator, so this is a sibling of fits with a name one byte longer, not a
  // directory inside it.
  deeper += "g";
  // Both must exist: temp_directory_path fails for a missing directory, and the /tmp that follows
  // would hide the length check.
  std::filesystem::create_directories(fits);
  std::filesystem::create_directories(deeper);
  struct Case {
    const char* what;
    std::optional<std::string> tmpdir;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"a short TMPDIR", shallow.string(), shallow},
      {"TMPDIR with exactly the room left", fits.string(), fits},
      {"TMPDIR a byte too long", deeper.string(), "/tmp"},
      {"TMPDIR naming no directory", (shallow / "missing").string(), "/tmp"},
      {"no TMPDIR", std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(c.tmpdir);
    EXPECT_EQ(SocketTempRoot(room), c.want);
  }
  std::filesystem::remove_all(shallow);
}

// What the root is for: a socket bound at the longest path MaxSocketPath allows works, one a
// byte longer is refused by the system.
TEST(TempDirTest, MaxSocketPathIsTheLongestPathASocketBindsTo) {
  auto made = MakeTempDir(SocketTempRoot(), "quadrel-base-");
  ASSERT_TRUE(made.has_value()) << made.error().What();
  const std::string dir = made->string() + "/";
  const auto bind_at = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as sun_path leaves no place for the terminating zero, so it counts as refused
    // without a call to bind.
    const bool fits = path.size() < sizeof sa.sun_path;
    if (fits) std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const bool ok = fits && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  // The lengths below are unsigned differences, which would wrap to a huge value if the directory
  // were already too long.
  ASSERT_LT(dir.size(), MaxSocketPath());
  EXPECT_TRUE(bind_at(dir + std::string(MaxSocketPath() - dir.size(), 's')));
  EXPECT_FALSE(bind_at(dir + std::string(MaxSocketPath() - dir.size() + 1, 't')));
  std::filesystem::remove_all(*made);
}

TEST(TempDirTest, MakeTempDirMakesAPrivateDirectoryOrSaysWhyNot) {
  auto a = MakeTempDir(SocketTempRoot(), "quadrel-base-");
  auto b = MakeTempDir(SocketTempRoot(), "quadrel-base-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_THAT(a->filename().string(), ::testing::StartsWith("quadrel-base-"));
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // mkdtemp creates only the last component, so a missing parent makes it fail.
  auto missing = MakeTempDir(*a / "no" / "such", "x-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "mkdtemp " + (*a / "no" / "such" / "x-XXXXXX").string() +
                                        ": No such file or directory");
  std::filesystem::remove_all(*a);
  std::filesystem::remove_all(*b);
}

}  // namespace
}  // namespace quadrel
