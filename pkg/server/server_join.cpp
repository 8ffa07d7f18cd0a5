// From an accepted connection to a player in a game: the join handler with its timer,
// game lists, FindGame and the automatic start.

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pkg/net/conn.h"
#include "pkg/server/server.h"

namespace quadrel::game {

namespace {

// Unrecoverable: one bare line and status 1.
[[noreturn]] void Fatal(const Error& e) {
  std::string line = e.What() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

std::int32_t ClampLimit(std::int32_t v) { return std::clamp(v, 0, kMaxGameLimit); }

// A game without a limit of its own has the server's ceiling.
bool HasRoomL(const Game& g, std::int32_t ceiling) {
  QUADREL_ASSERT_HELD(g);
  const std::int32_t limit = g.MaxPlayers == 0 ? ceiling : g.MaxPlayers;
  return limit <= 0 || g.Players.size() < static_cast<std::size_t>(limit);
}

GameCommandMessage Notice(std::string_view text) {
  return GameCommandMessage{.Message = std::string(text)};
}

}  // namespace

void Server::handleNewPlayer(const std::shared_ptr<Player>& player) {
  auto joined = std::make_shared<std::atomic<bool>>(false);
  {
    // Held across RunAfter, so the timer cannot forget its id before it is recorded.
    std::lock_guard lock(conns_mu_);
    auto id = std::make_shared<clock::TimerId>(clock::kNoTimer);
    // Weak: a connection that has ended (the player left) is not kept for the timer; one
    // that is still open is kept alive by its own reading.
    std::weak_ptr<game::Conn> conn = player->Conn;
    *id = clock_->RunAfter(settings_.join_timeout, [weak = weak_from_this(), id, conn, joined] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->conns_mu_);
        s->join_timers_.erase(*id);
      }
      if (joined->load()) return;
      if (auto c = conn.lock()) c->Close();
    });
    join_timers_.insert(*id);
  }
  player->Conn->Receive([self = shared_from_this(), player, joined](auto command) {
    self->HandleJoinCommand(player, joined, std::move(command));
  });
}

void Server::HandleJoinCommand(const std::shared_ptr<Player>& player,
                               const std::shared_ptr<std::atomic<bool>>& joined,
                               std::optional<GameCommandAny> command) {
  if (!command) return;
  if (std::holds_alternative<GameCommandListGames>(*command)) {
    GameCommandListGames answer{.Games = ListGames()};
    player->Write(EncodeListGamesFitting(answer, kMaxLineBytes));
  } else if (const auto* join = std::get_if<GameCommandJoinGame>(&*command)) {
    JoinPlayer(player, joined, *join);
    return;
  }
  player->Conn->Receive([self = shared_from_this(), player, joined](auto next) {
    self->HandleJoinCommand(player, joined, std::move(next));
  });
}

void Server::JoinPlayer(const std::shared_ptr<Player>& player,
                        const std::shared_ptr<std::atomic<bool>>& joined,
                        const GameCommandJoinGame& c) {
  player->Name = Nickname(c.Name);
  auto game = c.Watch ? WatchGame(player, c.GameID) : FindGame(player, c.GameID, c.Listing);
  // Not placed: nobody reads this connection any more; the join timer closes it.
  if (!game) return;
  // The player's reports and the game's broadcasts then stay on one io thread.
  player->Conn->MoveBeside(game->Strand());
  {
    std::lock_guard lock(*game);
    if (c.Watch) {
      game->Logf(kLogStandard, "Spectator {} watches {}", player->Name, game->Name);
    } else if (!c.Listing.Name.empty()) {
      game->Logf(kLogStandard, "Player {} created new game {}", player->Name, game->Name);
    } else {
      game->Logf(kLogStandard, "Player {} joined {}", player->Name, game->Name);
    }
  }
  handleGameCommands(player, game);
  joined->store(true);
}

std::shared_ptr<Game> Server::FindGame(const std::shared_ptr<Player>& player, std::int32_t game_id,
                                       const ListedGame& listing) {
  std::shared_ptr<Game> game;
  // Taken while the game is found and kept until the player is in, so the game cannot end
  // or fill up in between; the server's lock is released before the game's work starts.
  std::unique_lock<Game> game_lock;
  if (!listing.Name.empty() || game_id < 0) {
    const bool custom = !listing.Name.empty();
    auto made = MakeGame();
    if (!made) {
      Fatal(custom ? Wrap("failed to create custom game: {}", made.error())
                   : Wrap("failed to create local game: {}", made.error()));
    }
    {
      // Not in the table yet: nobody else can see it.
      std::lock_guard setup(*made->game);
      if (custom) {
        made->game->Name = GameName(listing.Name);
        made->game->MaxPlayers = ClampLimit(listing.MaxPlayers);
        made->game->SpeedLimit = ClampLimit(listing.SpeedLimit);
      } else {
        made->game->Local = true;
      }
    }
    std::unique_lock lock(mu_);
    game_lock = std::unique_lock<Game>(*made->game);
    EnterGameL(*made);
    game = made->game;
  } else {
    const std::int32_t ceiling = settings_.max_players_per_game;
    std::shared_lock lock(mu_);
    if (game_id > 0) {
      auto it = Games.find(game_id);
      if (it != Games.end()) {
        std::unique_lock<Game> l(*it->second);
        if (!it->second->Terminated && HasRoomL(*it->second, ceiling)) {
          game = it->second;
          game_lock = std::move(l);
        }
      }
    } else {
      // Any open game, but never someone's practice game.
      if (settings_.fill_first) {
        // The fullest with room, read game by game; taken if it still has room once locked.
        std::shared_ptr<Game> best;
        std::size_t most = 0;
        for (const auto& [id, g] : Games) {
          std::lock_guard<Game> l(*g);
          if (g->Terminated || g->Local || !HasRoomL(*g, ceiling)) continue;
          if (!best || g->Players.size() > most) {
            best = g;
            most = g->Players.size();
          }
        }
        if (best) {
          std::unique_lock<Game> l(*best);
          if (!best->Terminated && HasRoomL(*best, ceiling)) {
            game = best;
            game_lock = std::move(l);
          }
        }
      }
      for (const auto& [id, g] : Games) {
        if (game) break;
        std::unique_lock<Game> l(*g);
        if (!g->Terminated && !g->Local && HasRoomL(*g, ceiling)) {
          game = g;
          game_lock = std::move(l);
          break;
        }
      }
    }
  }
  if (!game) {
    player->Write(Notice(game_id > 0 ? kPlayerLimitMessage : kJoinFailedMessage));
    return nullptr;
  }

  game->AddPlayerL(player);
  if (game_id == -1) {
    // A practice game starts without waiting; Start takes the lock when it runs.
    game->RunAfter(clock::Duration::zero(), [weak = std::weak_ptr<Game>(game)] {
      if (auto g = weak.lock()) g->Start(0);
    });
  } else if (game->Players.size() > 1) {
    initiateAutoStartL(game);
  } else if (!game->Started) {
    player->Write(Notice(kWaitingMessage));
  }
  return game;
}

std::shared_ptr<Game> Server::WatchGame(const std::shared_ptr<Player>& spectator,
                                        std::int32_t game_id) {
  std::shared_ptr<Game> game;
  std::unique_lock<Game> game_lock;
  {
    std::shared_lock lock(mu_);
    if (game_id > 0) {
      if (auto it = Games.find(game_id); it != Games.end()) game = it->second;
    } else if (game_id == 0) {
      // The busiest game, practice games aside (the lowest identifier among equals), read
      // game by game.
      std::size_t most = 0;
      for (const auto& [id, g] : Games) {
        std::lock_guard<Game> l(*g);
        if (g->Terminated || g->Local) continue;
        if (!game || g->Players.size() > most) {
          most = g->Players.size();
          game = g;
        }
      }
    }
    if (game) {
      game_lock = std::unique_lock<Game>(*game);
      if (game->Terminated) {
        game_lock.unlock();
        game.reset();
      }
    }
  }
  if (!game) {
    spectator->Write(Notice(kWatchFailedMessage));
    return nullptr;
  }
  const auto per_game = static_cast<std::size_t>(std::max(0, settings_.max_spectators_per_game));
  // The server's place is taken before the game's, so that joins to other games cannot
  // overshoot the total; the game gives it back when the spectator leaves.
  bool room = game->Spectators.size() < per_game;
  if (room && spectators_->fetch_add(1, std::memory_order_relaxed) >= settings_.max_spectators) {
    spectators_->fetch_sub(1, std::memory_order_relaxed);
    room = false;
  }
  if (!room) {
    spectator->Write(Notice(kWatchFullMessage));
    return nullptr;
  }
  game->AddSpectatorL(spectator);
  return game;
}

void Server::initiateAutoStartL(const std::shared_ptr<Game>& game) {
  QUADREL_ASSERT_HELD(*game);
  if (game->Starting || game->Started) return;
  game->Starting = true;
  game->WriteMessage(kStartingMessage);
  // The wait must not hold the game's lock; the start takes it when the delay is over.
  game->StartAfterL(settings_.auto_start_delay);
}

}  // namespace quadrel::game
