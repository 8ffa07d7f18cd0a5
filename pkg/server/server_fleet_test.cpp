// The server's hooks for a fleet: game identifiers from outside, and "any open game" that
// fills the fullest game first.

#include "pkg/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/server/server_testing.h"

namespace quadrel::game {
namespace {

using testing::Scenario;
using namespace std::chrono_literals;

std::vector<std::int32_t> Ids(Server& s) {
  std::vector<std::int32_t> ids;
  s.RLock();
  for (const auto& [id, g] : s.Games) ids.push_back(id);
  s.RUnlock();
  return ids;
}

TEST(ServerFleetTest, GameIdentifiersComeFromTheHookAndInUseOnesAreSkipped) {
  auto given = std::make_shared<std::vector<std::int32_t>>(
      std::vector<std::int32_t>{100, 101, 0, 102, 101, -4, 200, 300});
  ServerSettings settings;
  settings.next_game_id = [given, at = std::make_shared<std::size_t>(0)] {
    return (*given)[(*at)++];
  };
  Scenario s(kLogStandard, settings);
  EXPECT_THAT(Ids(s.server()), ::testing::ElementsAre(100, 101, 102));
  auto& alice = s.Join("alice", 0, ListedGame{.Name = "mine"});
  EXPECT_EQ(s.GameOf(alice)->ID, 200);  // 101 in use and -4 skipped
  // Swept identifiers are not given out again by the server: the hook decides.
  s.Send(alice, GameCommandDisconnect{});
  s.Advance(kSweepInterval);
  EXPECT_THAT(Ids(s.server()), ::testing::ElementsAre(100, 101, 102));
  auto& bob = s.Join("bob", 0, ListedGame{.Name = "again"});
  EXPECT_EQ(s.GameOf(bob)->ID, 300);
}

TEST(ServerFleetTest, AnyOpenGameFillsTheFullestFirstWhenAsked) {
  struct Case {
    bool fill_first;
    std::int32_t want;
  };
  for (const auto& c : {Case{false, 1}, Case{true, 2}}) {
    ServerSettings settings;
    settings.fill_first = c.fill_first;
    Scenario s(kLogStandard, settings);
    s.Join("alice", 2);
    auto& bob = s.Join("bob", 0);
    EXPECT_EQ(s.GameOf(bob)->ID, c.want) << c.fill_first;
  }
}

TEST(ServerFleetTest, FillFirstSkipsFullAndPracticeGames) {
  ServerSettings settings;
  settings.fill_first = true;
  Scenario s(kLogStandard, settings);
  auto& solo = s.Join("solo", -1);  // a practice game, one player
  const auto practice = s.GameOf(solo)->ID;
  auto& a = s.Join("a", 0, ListedGame{.Name = "pair", .MaxPlayers = 2});
  const auto pair = s.GameOf(a)->ID;
  s.Join("b", pair);  // full now
  s.Join("c", 3);
  auto& d = s.Join("d", 0);
  EXPECT_NE(s.GameOf(d)->ID, practice);
  EXPECT_NE(s.GameOf(d)->ID, pair);
  EXPECT_EQ(s.GameOf(d)->ID, 3);
}

}  // namespace
}  // namespace quadrel::game
