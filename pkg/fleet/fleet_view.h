#pragma once
// The fleet as a joining player sees it: this instance's games read from its server, the
// other instances' games from the directory, the game list answered from both, and where a
// join goes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/fleet/directory_record.h"
#include "pkg/wire/command.h"

namespace quadrel::game {
class Server;
}

namespace quadrel::fleet {

// The server's games that have not ended, as the directory publishes them; `open` false for
// every game while the instance drains.
std::vector<FleetGame> LocalGames(game::Server& server, bool draining);

// Matches that run now (or are about to start): a drain waits for these to end.
int RunningMatches(game::Server& server);

// The game list: this instance's games and the open games of instances that do not drain,
// most players first, then by name, then by identifier.
std::vector<game::ListedGame> FleetListing(const std::vector<FleetGame>& local,
                                           const std::vector<InstanceRecord>& others);

// Where a join goes: nullopt is this instance (its server places the player, or tells it
// why not); otherwise the internal address of the instance that holds the game.
struct JoinTarget {
  std::string address;
  std::int32_t game = 0;
  bool operator==(const JoinTarget&) const = default;
};

// For a JoinGame with game `id` and a listing named `create` (empty: none): a new game and
// a practice game are made here; a game held elsewhere goes there; "any open game" (0)
// picks across the fleet the open game with room and the most players (this instance's
// on a tie, then the lowest identifier), filling games before it starts an empty one.
// `ceiling` is the player limit of a game without a limit of its own.
std::optional<JoinTarget> RouteJoin(std::int32_t id, bool create,
                                    const std::vector<FleetGame>& local,
                                    const std::vector<InstanceRecord>& others,
                                    std::int32_t ceiling);

}  // namespace quadrel::fleet
