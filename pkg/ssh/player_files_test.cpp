/*
 * Checks PlayerFiles and SavedName against real files in a temporary directory. The cap tests take
 * files for made-up keys, set their ages by hand, take one more new key and list which files are
 * left. An age is the file's modification time, so UsedAgo has to run after the Take that marks a
 * file and before the Take that trims.
 */
#include "pkg/ssh/player_files.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/net/net_testing.h"

namespace quadrel::game::ssh {
namespace {

using ::testing::UnorderedElementsAre;

// 32 bytes, the length of a SHA-256 hash; repeating one byte makes the file easy to tell by its
// name.
std::string Key(char c) { return std::string(32, c); }

// When a file was last used, set directly: minutes ago.
void UsedAgo(const std::string& path, int minutes) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes));
}

// Four characters tell the files apart: the file of Key('\x01') shows as "0101", notes.txt as
// "note". The directory is listed in no fixed order, so callers compare without one.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string().substr(0, 4));
  }
  return out;
}

TEST(PlayerFilesTest, ANewFilePastTheCapRemovesTheLeastRecentlyUsed) {
  testing::TempDir dir;
  std::vector<std::string> log;
  PlayerFiles files(dir.Path(""), 3, [&log](std::string line) { log.push_back(line); });
  std::vector<std::string> paths;
  for (char c : {'\x01', '\x02', '\x03'}) {
    auto claim = files.Take(Key(c));
    ASSERT_TRUE(claim.has_value()) << claim.error().What();
    EXPECT_TRUE(claim->created);
    files.Release(claim->path);
    paths.push_back(claim->path);
  }
  EXPECT_EQ(std::ifstream(paths[0]).get(), '{') << "an empty map the client can read";
  UsedAgo(paths[0], 30);
  UsedAgo(paths[1], 50);
  UsedAgo(paths[2], 40);
  // A login marks its file as used: the oldest becomes the newest.
  auto again = files.Take(Key('\x02'));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  files.Release(again->path);
  // Something else in the directory is neither counted nor removed.
  std::ofstream(dir.Path("notes.txt")) << "x";
  // 0202 was just marked, 0101 is 30 minutes old and 0303 is 40: the fourth file passes the cap of
  // 3, and 0303 goes.
  auto fourth = files.Take(Key('\x04'));
  ASSERT_TRUE(fourth.has_value());
  files.Release(fourth->path);
  EXPECT_THAT(Names(dir.Path("")), UnorderedElementsAre("0101", "0202", "0404", "note"))
      << "the file used longest ago (0303) goes";
  EXPECT_EQ(files.Count(), 3);
  EXPECT_THAT(log, ::testing::ElementsAre(
                       "SSH: removed 1 least recently used player file (keeping at most 3)"));
}

TEST(PlayerFilesTest, AFileInPlayIsNeverRemoved) {
  testing::TempDir dir;
  PlayerFiles files(dir.Path(""), 1);
  auto playing = files.Take(Key('\x0a'));
  ASSERT_TRUE(playing.has_value());
  // At an hour old this file would be the first to go if no session held it.
  UsedAgo(playing->path, 60);
  auto second = files.Take(Key('\x0b'));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(files.Count(), 2) << "over the cap while both are in play";
  files.Release(second->path);
  files.Release(playing->path);
  // Both free now: the next new file takes the cap back down.
  UsedAgo(second->path, 10);
  // Three files against a cap of 1: both released ones go, the one just taken is held and stays.
  auto third = files.Take(Key('\x0c'));
  ASSERT_TRUE(third.has_value());
  EXPECT_THAT(Names(dir.Path("")), UnorderedElementsAre("0c0c"));
  // Two sessions of one key hold its file until both release it.
  auto a = files.Take(Key('\x0d'));
  auto b = files.Take(Key('\x0d'));
  ASSERT_TRUE(a && b);
  files.Release(third->path);
  files.Release(a->path);
  // 0d0d becomes the oldest file, but b still holds it after a's release, so the next Take removes
  // 0c0c instead.
  UsedAgo(b->path, 90);
  auto e = files.Take(Key('\x0e'));
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(Names(dir.Path("")), UnorderedElementsAre("0d0d", "0e0e"));
}

TEST(PlayerFilesTest, TheSavedNameIsReadFromTheTop) {
  testing::TempDir dir;
  struct Case {
    std::string text, name;
  };
  for (const auto& c :
       {Case{"name: zed\nghost: true\n", "zed"}, Case{"{}\n", ""}, Case{"ghost: true\n", ""},
        Case{"name: \"two words\"\n", "two words"}, Case{"keys:\n  name: nested\n", ""},
        Case{"name: [1, 2]\n", ""}, Case{"- a list\n", ""}, Case{"name: {unclosed\n", ""}}) {
    std::ofstream(dir.Path("c.yaml"), std::ios::trunc) << c.text;
    EXPECT_EQ(SavedName(dir.Path("c.yaml")), c.name) << c.text;
  }
  EXPECT_EQ(SavedName(dir.Path("missing.yaml")), "");
  // A file no client wrote is not parsed at all.
  std::ofstream(dir.Path("big.yaml")) << "name: big\n" << std::string(300 * 1024, '#');
  // The first line holds a good name, so the empty answer is due to the file's size.
  EXPECT_EQ(SavedName(dir.Path("big.yaml")), "");
}

}  // namespace
}  // namespace quadrel::game::ssh
