#include "pkg/ssh/host_key.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST(HostKeyTest, AFileThatIsNoKeyIsAnErrorAndStaysAsItWas) {
  testing::TempDir dir;
  const std::string path = dir.Path("key");
  std::ofstream(path) << "not a key\n";
  auto got = LoadOrCreateHostKey(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "failed to read SSH host key " + path);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a key");
}

}  // namespace
}  // namespace quadrel::game::ssh
