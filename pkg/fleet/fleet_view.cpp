/*
 * Turns the server's games into the form the directory publishes, merges them with the other
 * instances' records into one list, and picks where a join goes. LocalGames and RunningMatches
 * read live state under the server's read lock and then each game's own lock. FleetListing and
 * RouteJoin take no locks: they work on the snapshots passed in, so a game may have filled or
 * ended by the time their answer is used.
 */
#include "pkg/fleet/fleet_view.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pkg/game/game.h"
#include "pkg/server/server.h"

namespace quadrel::fleet {

namespace {

// A game without its own limit takes the ceiling, and a ceiling of 0 or less means no limit. With
// 3 players, MaxPlayers 0 and ceiling 3 there is no room (3 < 3 fails); with ceiling 64 there is.
bool HasRoom(const game::ListedGame& g, std::int32_t ceiling) {
  const std::int32_t limit = g.MaxPlayers == 0 ? ceiling : g.MaxPlayers;
  return limit <= 0 || g.Players < limit;
}

}  // namespace

std::vector<FleetGame> LocalGames(game::Server& server, bool draining) {
  std::vector<FleetGame> out;
  // Held through the loop so that the map of games stays put; the order is server first, then
  // game.
  server.RLock();
  for (const auto& [id, g] : server.Games) {
    std::lock_guard lock(*g);
    if (g->Terminated) continue;
    out.push_back(FleetGame{.listing = {.ID = g->ID,
                                        .Name = g->Name,
                                        .Players = static_cast<std::int32_t>(g->Players.size()),
                                        .MaxPlayers = g->MaxPlayers,
                                        .SpeedLimit = g->SpeedLimit},
                            .open = !draining,
                            .practice = g->Local});
  }
  server.RUnlock();
  return out;
}

// A finished match may still have Started and Starting both set: the first half of the test fails
// on GameOverL, the second on Started, so it does not hold up a drain. A game without players
// never counts.
int RunningMatches(game::Server& server) {
  int running = 0;
  server.RLock();
  for (const auto& [id, g] : server.Games) {
    std::lock_guard lock(*g);
    if (g->Terminated || g->Players.empty()) continue;
    // Starting stays set through the match until the next reset: only a countdown before a
    // start counts by it.
    if ((g->Started && !g->GameOverL()) || (g->Starting && !g->Started)) ++running;
  }
  server.RUnlock();
  return running;
}

std::vector<game::ListedGame> FleetListing(const std::vector<FleetGame>& local,
                                           const std::vector<InstanceRecord>& others) {
  std::vector<game::ListedGame> list;
  for (const auto& g : local) {
    if (g.open) list.push_back(g.listing);
  }
  for (const auto& r : others) {
    if (r.draining) continue;
    for (const auto& g : r.games) {
      if (g.open) list.push_back(g.listing);
    }
  }
  // The identifier comes last so that games with equal counts and names keep one order from call
  // to call.
  std::sort(list.begin(), list.end(), [](const game::ListedGame& a, const game::ListedGame& b) {
    if (a.Players != b.Players) return a.Players > b.Players;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return list;
}

std::optional<JoinTarget> RouteJoin(std::int32_t id, bool create,
                                    const std::vector<FleetGame>& local,
                                    const std::vector<InstanceRecord>& others,
                                    std::int32_t ceiling) {
  if (create || id < 0) return std::nullopt;
  if (id > 0) {
    // Neither open nor room is looked at for a game held here: the server gives the player its own
    // answer.
    for (const auto& g : local) {
      if (g.listing.ID == id) return std::nullopt;
    }
    for (const auto& r : others) {
      if (r.draining) continue;
      for (const auto& g : r.games) {
        if (g.listing.ID == id && g.open) return JoinTarget{r.address, id};
      }
    }
    return std::nullopt;  // nowhere: the server here says the game cannot be joined
  }
  // Points into local and others, which outlive the search.
  struct Pick {
    const FleetGame* game = nullptr;
    const InstanceRecord* holder = nullptr;  // null: this instance
  };
  std::optional<Pick> best;
  // Compares by players, then this instance, then identifier. A game here with 2 players and
  // identifier 5 beats one elsewhere with 2 players and identifier 4, but loses to one elsewhere
  // with 3.
  auto consider = [&](const FleetGame& g, const InstanceRecord* holder) {
    if (!g.open || g.practice || !HasRoom(g.listing, ceiling)) return;
    if (!best) {
      best = Pick{&g, holder};
      return;
    }
    const auto& b = best->game->listing;
    if (g.listing.Players != b.Players) {
      if (g.listing.Players > b.Players) best = Pick{&g, holder};
      return;
    }
    const bool here = holder == nullptr, best_here = best->holder == nullptr;
    if (here != best_here) {
      if (here) best = Pick{&g, holder};
      return;
    }
    if (g.listing.ID < b.ID) best = Pick{&g, holder};
  };
  for (const auto& g : local) consider(g, nullptr);
  for (const auto& r : others) {
    if (r.draining) continue;
    for (const auto& g : r.games) consider(g, &r);
  }
  // No game with room and a best game held here both end at this instance.
  if (!best || !best->holder) return std::nullopt;
  return JoinTarget{best->holder->address, best->game->listing.ID};
}

}  // namespace quadrel::fleet
