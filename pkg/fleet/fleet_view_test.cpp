/*
 * Checks RouteJoin and FleetListing on hand-made snapshots, without a server or a directory. G and
 * At build the games and instance records, and the tests compare the chosen address and
 * identifier, or the order of the list. A nullopt from RouteJoin means that this instance answers
 * the join, even when the game is full or unknown.
 */
#include "pkg/fleet/fleet_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::fleet {
namespace {

// With max 0 the game has no limit of its own, so the ceiling given to RouteJoin decides whether
// it has room.
FleetGame G(std::int32_t id, std::int32_t players, std::int32_t max = 0, bool open = true,
            bool practice = false) {
  return FleetGame{.listing = {.ID = id,
                               .Name = "g" + std::to_string(id),
                               .Players = players,
                               .MaxPlayers = max},
                   .open = open,
                   .practice = practice};
}

InstanceRecord At(std::string address, std::vector<FleetGame> games, bool draining = false) {
  return InstanceRecord{.instance = "i-" + address,
                        .address = address,
                        .draining = draining,
                        .games = std::move(games)};
}

TEST(RouteJoin, WhereAJoinGoes) {
  // Game 3 is full at 2 of 2; among the local games with room, game 2 has the most players.
  const std::vector<FleetGame> local = {G(1, 0), G(2, 1), G(3, 2, 2)};
  const std::vector<InstanceRecord> others = {
      At("b:1", {G(10, 3), G(11, 5, 5), G(12, 4, 0, true, true)}),
      At("c:1", {G(20, 9)}, /*draining=*/true),
      At("d:1", {G(30, 0, 0, false)}),
  };
  struct Case {
    std::string name;
    std::int32_t id;
    bool create;
    std::int32_t ceiling;
    std::optional<JoinTarget> want;
  };
  // For any game under ceiling 64, game 11 is full (5 of 5), 12 is practice, 20 drains and 30 is
  // closed, so game 10 with 3 players beats local game 2 with 1. Under ceiling 3, game 10 is full
  // as well, and game 2 keeps the player here.
  const Case cases[] = {
      {"a new game is made here", 10, true, 64, std::nullopt},
      {"a practice game is made here", -1, false, 64, std::nullopt},
      {"a game of this instance", 2, false, 64, std::nullopt},
      {"a full game of this instance is still asked here", 3, false, 64, std::nullopt},
      {"a game held elsewhere", 10, false, 64, JoinTarget{"b:1", 10}},
      {"a full game elsewhere still goes there (it refuses)", 11, false, 64, JoinTarget{"b:1", 11}},
      {"a game of a draining instance is not joined", 20, false, 64, std::nullopt},
      {"a closed game is not joined", 30, false, 64, std::nullopt},
      {"a game nobody holds", 99, false, 64, std::nullopt},
      {"any game: the fullest with room, a practice game never", 0, false, 64,
       JoinTarget{"b:1", 10}},
      {"any game: the ceiling counts for games without a limit", 0, false, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteJoin(c.id, c.create, local, others, c.ceiling), c.want) << c.name;
  }
}

TEST(RouteJoin, AnyGameTiesGoToThisInstanceThenTheLowestIdentifier) {
  // Both have 2 players: the local game wins although 4 is the lower identifier.
  EXPECT_EQ(RouteJoin(0, false, {G(5, 2)}, {At("b:1", {G(4, 2)})}, 64), std::nullopt);
  // Games 7 and 6 both beat the local game by players; 6 then replaces 7, though it comes later.
  EXPECT_EQ(RouteJoin(0, false, {G(5, 1)}, {At("b:1", {G(7, 2), G(6, 2)})}, 64),
            (JoinTarget{"b:1", 6}));
  // Nothing with room anywhere: asked here, where the server says so.
  EXPECT_EQ(RouteJoin(0, false, {G(5, 2, 2)}, {At("b:1", {G(7, 2, 2)})}, 64), std::nullopt);
}

TEST(FleetListing, EveryOpenGameMostPlayersFirst) {
  // Game 2 is closed and game 20 is on a draining instance, so both drop out despite their
  // players. Games 1 and 11 tie at 0 players, and the name "g1" sorts before "g11".
  auto list = FleetListing({G(1, 0), G(2, 3, 0, false)},
                           {At("b:1", {G(10, 2), G(11, 0)}), At("c:1", {G(20, 9)}, true)});
  std::vector<std::int32_t> ids;
  for (const auto& g : list) ids.push_back(g.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre(10, 1, 11));
}

}  // namespace
}  // namespace quadrel::fleet
