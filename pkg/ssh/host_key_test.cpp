#include "pkg/ssh/host_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::game::ssh {
namespace {

int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

TEST(HostKeyTest, MadeOnceWithPrivateModesThenReadBack) {
  testing::TempDir dir;
  const std::string path = dir.Path("state/quadrel/ssh_host_ed25519_key");
  auto made = LoadOrCreateHostKey(path);
  ASSERT_TRUE(made.has_value()) << made.error().What();
  EXPECT_TRUE(made->created);
  EXPECT_THAT(made->fingerprint, ::testing::MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir.Path("state/quadrel")), 0700);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "-----BEGIN OPENSSH PRIVATE KEY-----");

  auto again = LoadOrCreateHostKey(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  // Only the key file is left: no temporary file beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir.Path("state/quadrel"))) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A key that someone else could have written, or planted, would let them impersonate the
// server: refused, with the reason; so is every key that cannot be read, with its own.
TEST(HostKeyTest, AKeyOthersCouldWriteOrReadIsRefusedAndEveryFailureSaysWhy) {
  testing::TempDir dir;
  const std::string good = dir.Path("good/key");
  ASSERT_TRUE(LoadOrCreateHostKey(good).has_value());
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string what;
    std::function<std::string()> make;  // gives the key's path
    std::string reason;                 // "{}" is the path's directory
  };
  auto copy = [&](const std::string& name, int dir_mode, int file_mode) {
    std::filesystem::create_directories(dir.Path(name));
    std::string path = dir.Path(name + "/key");
    std::filesystem::copy_file(good, path);
    ::chmod(path.c_str(), static_cast<mode_t>(file_mode));
    ::chmod(dir.Path(name).c_str(), static_cast<mode_t>(dir_mode));
    return path;
  };
  const std::vector<Case> cases = {
      {"a key others can read", [&] { return copy("readable", 0700, 0644); },
       "other users can read it (mode 0644; chmod 600 makes it private)"},
      {"a key its group can write", [&] { return copy("writable", 0700, 0620); },
       "other users can write it (mode 0620)"},
      {"a key in a directory all can write", [&] { return copy("open", 0777, 0600); },
       "other users can write directory {} (mode 0777)"},
      {"a key in a sticky directory all can write", [&] { return copy("sticky", 01777, 0600); },
       "other users can write directory {} (mode 1777)"},
      {"a key of another user",
       [&] {
         if (!root) return std::string("/etc/passwd");  // root's, and this test's is not
         std::string path = copy("planted", 0700, 0600);
         [[maybe_unused]] int rc = ::chown(path.c_str(), 4242, 4242);
         return path;
       },
       root ? "it belongs to another user (uid 4242, this server runs as 0)"
            : fmt::format("it belongs to another user (uid 0, this server runs as {})",
                          ::geteuid())},
      {"a file that is no key",
       [&] {
         std::string path = dir.Path("good/not-a-key");
         std::ofstream(path) << "not a key\n";
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "it is not an SSH private key, or it is protected by a passphrase"},
      {"an empty file",
       [&] {
         std::string path = dir.Path("good/empty");
         std::ofstream{path};
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "the file is empty"},
      {"a directory", [&] { return dir.Path("good"); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    auto got = LoadOrCreateHostKey(path);
    ASSERT_FALSE(got.has_value());
    std::string reason = c.reason;
    if (auto at = reason.find("{}"); at != std::string::npos) {
      reason.replace(at, 2, std::filesystem::path(path).parent_path().string());
    }
    EXPECT_EQ(got.error().What(), "failed to read SSH host key " + path + ": " + reason);
  }
  if (root) {
    // A directory of another user on the way to the key.
    std::string path = copy("theirs", 0700, 0600);
    [[maybe_unused]] int rc = ::chown(dir.Path("theirs").c_str(), 4242, 4242);
    auto got = LoadOrCreateHostKey(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), "failed to read SSH host key " + path + ": directory " +
                                      dir.Path("theirs") + " belongs to another user (uid 4242)");
    // A key is not made there either.
    auto made = LoadOrCreateHostKey(dir.Path("theirs/new_key"));
    ASSERT_FALSE(made.has_value());
    EXPECT_THAT(made.error().What(), ::testing::HasSubstr("belongs to another user (uid 4242)"));
  }
  // Unreadable: the system's reason.
  auto missing_dir = LoadOrCreateHostKey("/proc/self/nonexistent/key");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_THAT(missing_dir.error().What(), ::testing::HasSubstr("/proc/self/nonexistent"));
  // Nothing refused was changed.
  EXPECT_EQ(Mode(dir.Path("readable/key")), 0644);
}

TEST(HostKeyTest, UnsafeDirectoriesAreNamed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("a/b/c"));
  ::chmod(dir.Path("a").c_str(), 0700);
  EXPECT_EQ(UnsafeDirectory(dir.Path("a/b/c")), "");
  // Above the directory itself, only a sticky directory may be open to all.
  ::chmod(dir.Path("a/b").c_str(), 01777);
  EXPECT_EQ(UnsafeDirectory(dir.Path("a/b/c")), "");
  ::chmod(dir.Path("a/b").c_str(), 0757);
  EXPECT_EQ(UnsafeDirectory(dir.Path("a/b/c")),
            "other users can write directory " + dir.Path("a/b") + " (mode 0757)");
}

}  // namespace
}  // namespace quadrel::game::ssh
