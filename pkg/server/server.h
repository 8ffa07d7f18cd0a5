#pragma once
// The Server accepts players and places them into games: three eternal games, custom games
// players create, and practice games. It answers game lists before a join, starts a match
// 2 s after a second player arrives, runs one command handler per joined player and sweeps
// out terminated games.
//
// Threads: everything runs as callbacks of the injected clock; no thread per connection. In
// production that is a pool of single-threaded io_contexts: each game's strand is placed on
// one of them, and a player's connection moves onto its game's context at the join.
//
// Locking: a read-write lock guards Games and the listeners. Lock order: the server's lock,
// then a game's. Nothing that holds a game's lock waits for the server's. The exclusive
// lock is held only to enter a game into Games or take one out; a join finds its game under
// the shared lock and does the game's work (the roster to every player, notices, the start)
// under that game's lock alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/error.h"
#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/game/game.h"
#include "pkg/game/match_observer.h"
#include "pkg/game/player.h"
#include "pkg/log/log.h"
#include "pkg/net/listener.h"
#include "pkg/wire/address.h"
#include "pkg/wire/command.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::game {

class Conn;

inline constexpr clock::Duration kJoinTimeout = 10s;
inline constexpr clock::Duration kAutoStartDelay = 2s;
inline constexpr clock::Duration kSweepInterval = 60s;
// A reported speed above the limit counts only this long after the start of a match.
inline constexpr clock::Duration kSpeedGrace = 7s;
// Reported speeds up to the limit plus this are tolerated.
inline constexpr std::int64_t kSpeedTolerance = 5;
// Custom games' player and speed limits are brought into 0..kMaxGameLimit.
inline constexpr std::int32_t kMaxGameLimit = 999;

inline constexpr std::string_view kWaitingMessage = "Waiting for at least two players to join...";
inline constexpr std::string_view kStartingMessage = "Starting game...";
inline constexpr std::string_view kJoinFailedMessage = "Failed to join game";
inline constexpr std::string_view kPlayerLimitMessage =
    "Failed to join game - Player limit reached";
// Told to a sender at the first chat line or rename dropped by its budget (kChatBurst, then
// one per kChatInterval).
inline constexpr std::string_view kChatRateMessage =
    "Too many messages: yours are dropped until you send at most 2 a second";
// The log tells of a connection's dropped chat lines at most this often.
inline constexpr clock::Duration kChatLogInterval = 60s;

// A connection that has not joined a game yet.
struct IncomingPlayer {
  std::string Name;
  std::shared_ptr<game::Conn> Conn;
};

// Where a front end delivers its players. Never blocks.
using IncomingQueue = std::function<void(IncomingPlayer)>;

// A front end that delivers players by means other than the server's own listeners.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual void Host(IncomingQueue new_players) = 0;
  virtual void Shutdown(std::string_view reason) = 0;
};

// The ceiling of players in a game that sets no limit of its own: the playfield broadcast
// grows with the square of its players.
inline constexpr std::int32_t kDefaultMaxPlayersPerGame = 64;
// Spectators: a broadcast costs one more write for each, so they are bounded per game and in
// all.
inline constexpr std::int32_t kDefaultMaxSpectatorsPerGame = 100;
inline constexpr std::int32_t kDefaultMaxSpectators = 10000;
inline constexpr std::string_view kWatchFullMessage =
    "Failed to watch game - Spectator limit reached";
inline constexpr std::string_view kWatchFailedMessage = "Failed to watch game";

struct ServerSettings {
  std::int32_t max_players_per_game = kDefaultMaxPlayersPerGame;
  clock::Duration join_timeout = kJoinTimeout;
  clock::Duration auto_start_delay = kAutoStartDelay;
  clock::Duration sweep_interval = kSweepInterval;
  // What each connection may relay (chat lines and renames): a burst, then one line per
  // interval; the rest are dropped.
  std::int64_t chat_burst = kChatBurst;
  clock::Duration chat_interval = kChatInterval;
  ListenerOptions listener;
  // Where new games' identifiers come from when set (a fleet's shared counter): must not
  // block; an identifier in use already is skipped. Unset: the lowest free one.
  std::function<std::int32_t()> next_game_id;
  // "Any open game" joins the open game with the most players (filling games before it
  // starts empty ones), the lowest identifier among equals; unset: the first in identifier
  // order.
  bool fill_first = false;
  // Spectators per game and in all games; 0 allows none.
  std::int32_t max_spectators_per_game = kDefaultMaxSpectatorsPerGame;
  std::int32_t max_spectators = kDefaultMaxSpectators;
  // Whether spectators' chat lines are relayed to the game.
  bool spectator_chat = true;
  // Told of every match of the server's games (not practice), e.g. the recorder of
  // match_recorder.h; may be null.
  std::shared_ptr<MatchObserver> match_observer;
};

class Server : public std::enable_shared_from_this<Server> {
  struct PassKey {};

 public:
  // Fixed at creation.
  const std::vector<std::shared_ptr<ServerInterface>> I;
  // Guarded by the server's lock.
  std::map<std::int32_t, std::shared_ptr<Game>> Games;

  Server(PassKey, std::vector<std::shared_ptr<ServerInterface>> front_ends, int log_level,
         std::shared_ptr<clock::Clock> clock, ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The read-write lock over Games and the listeners.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  // Where the server's and its games' log lines go; may be set (or cleared) at any time.
  void SetLogger(LogSink logger);
  template <typename... Args>
  void Log(const Args&... args) {
    logs_->Put(JoinValues(args...));
  }
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    logs_->Put(fmt::format(format, std::forward<Args>(args)...));
  }

  // Opens the address (NetworkAndAddress form) and accepts on it until StopListening;
  // ended runs once that listener has stopped. Gives the bound address, or the error
  // "failed to listen on %s: %s".
  std::expected<NetworkAddress, Error> Listen(boost::asio::io_context& io, std::string_view address,
                                              std::function<void()> ended = {});
  // Closes every listener (a Unix socket's file is removed).
  void StopListening();
  // StopListening, ends the sweeper and every game's timers and closes every connection;
  // for owners that drop the server (tests, the client's practice server).
  void Stop();

  // Puts an accepted connection into the player dispatcher.
  void Incoming(IncomingPlayer player);

  // A new, empty game entered in Games under the lowest free identifier. The caller holds
  // the server's lock.
  std::expected<std::shared_ptr<Game>, Error> NewGameL();
  // Places the player (see the join rules in server_join.cpp); null when it was not placed,
  // in which case the player has been told why.
  std::shared_ptr<Game> FindGame(const std::shared_ptr<Player>& player, std::int32_t game_id,
                                 const ListedGame& listing);
  // Makes the connection a spectator of game game_id (0: the game with the most players,
  // practice games aside); null when it was not placed (a game that does not exist or has
  // ended, a bound reached), in which case it has been told why.
  std::shared_ptr<Game> WatchGame(const std::shared_ptr<Player>& spectator, std::int32_t game_id);

  // The open games, most players first, then by name.
  std::vector<ListedGame> ListGames();
  // Created, the number of games and the players in them.
  GameCommandStats StatsTotals();
  // Connections accepted and not yet closed.
  std::int64_t Connections();
  // Spectators in all games.
  std::int32_t Spectators() const { return spectators_->load(std::memory_order_relaxed); }
  clock::WallTime Created() const { return created_; }
  int LogLevel() const { return log_level_; }
  const ServerSettings& Settings() const { return settings_; }

 private:
  friend std::expected<std::shared_ptr<Server>, Error> NewServer(
      std::vector<std::shared_ptr<ServerInterface>>, int, std::shared_ptr<clock::Clock>,
      ServerSettings);

  // Forwards lines to the logger of the moment; shared with the games' loggers.
  struct LogHub {
    std::mutex mu;
    LogSink sink;
    void Put(std::string line);
  };

  void Start();
  void Sweep();
  // A server-side game not yet in Games, and the identifier its log lines carry.
  struct MadeGame {
    std::shared_ptr<Game> game;
    std::shared_ptr<std::atomic<std::int32_t>> log_id;
  };
  // Takes no lock: the costly part of a creation stays out of the exclusive lock.
  std::expected<MadeGame, Error> MakeGame();
  // Enters the game under the lowest free identifier. Expects the server's exclusive lock
  // and the game's lock held.
  void EnterGameL(const MadeGame& made);
  // The game's lock held.
  void initiateAutoStartL(const std::shared_ptr<Game>& game);
  void handleNewPlayer(const std::shared_ptr<Player>& player);
  void HandleJoinCommand(const std::shared_ptr<Player>& player,
                         const std::shared_ptr<std::atomic<bool>>& joined,
                         std::optional<GameCommandAny> command);
  void JoinPlayer(const std::shared_ptr<Player>& player,
                  const std::shared_ptr<std::atomic<bool>>& joined, const GameCommandJoinGame& c);
  void handleGameCommands(const std::shared_ptr<Player>& player, const std::shared_ptr<Game>& game);
  void HandleGameCommand(const std::shared_ptr<Player>& player, Game& game,
                         const GameCommandAny& command);
  // The game's lock held.
  void ApplyCommandL(Player& player, Game& game, const GameCommandAny& command,
                     const GameCommandStats& totals);
  // The command's log line, within the player's budget of logged commands. The game's lock
  // held.
  void LogCommandL(Player& player, Game& game, const GameCommandAny& command);
  // True when the player's relay budget takes one more chat line or rename; at the first
  // one dropped the player is told. The game's lock held.
  bool TakeChatL(Player& player, Game& game);
  // A spectator's command. The game's lock held.
  void ApplySpectatorCommandL(Player& spectator, Game& game, const GameCommandAny& command,
                              const GameCommandStats& totals);

  std::shared_ptr<clock::Clock> clock_;
  const ServerSettings settings_;
  const int log_level_;
  const clock::WallTime created_;
  const std::shared_ptr<LogHub> logs_ = std::make_shared<LogHub>();
  // Spectators in all games; shared with each game, which keeps it.
  const std::shared_ptr<std::atomic<std::int32_t>> spectators_ =
      std::make_shared<std::atomic<std::int32_t>>(0);
  std::mutex conns_mu_;
  // Every accepted connection, for the debug figures and for Stop.
  std::vector<std::weak_ptr<game::Conn>> conns_;
  // Join timers not yet run; each holds its player, so Stop cancels them.
  std::set<clock::TimerId> join_timers_;

  base::OwnedSharedMutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<Listener>> listeners_;
  // Identifiers below the highest in Games that are free again (swept), so the lowest free
  // one is found in O(log n) however many games there are.
  std::set<std::int32_t> free_ids_;
  clock::TimerId sweeper_ = clock::kNoTimer;
  bool stopped_ = false;
};

// A running server with the three eternal games and no listeners. The clock runs every
// callback of the server, its games and (through Listen) its connections.
std::expected<std::shared_ptr<Server>, Error> NewServer(
    std::vector<std::shared_ptr<ServerInterface>> front_ends, int log_level,
    std::shared_ptr<clock::Clock> clock, ServerSettings settings = {});

// The speed rule: a reported speed above limit + kSpeedTolerance crashes the player once
// more than kSpeedGrace has passed since the match started. No rule when limit is 0.
bool BreaksSpeedLimit(std::int32_t limit, std::int64_t speed, clock::Duration since_start);

}  // namespace quadrel::game
