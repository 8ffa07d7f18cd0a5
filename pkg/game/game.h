#pragma once
// A Game is one match and the room around it: its players and their playfields, the seed
// that deals their pieces, and the timers that run the match. The same record serves the
// server (the authority: it numbers players, starts and ends matches, relays results) and
// the client (a mirror of the server's game that simulates the local player's playfield).
//
// Locking: every public field and every Player of the game is guarded by the game's lock;
// on a server a player's playfields, too, change only under it (the distribution relies on
// that to skip its comparison when nobody else held the lock).
// Operations ending in L expect it held, and so does WriteMessage (an established name);
// the same name without L takes it. Lock order:
// server, game, playfield, piece or bag. Nothing here waits while holding the lock: writes
// to connections append to their buffers, log lines and redraw requests go to sinks that
// never block, and playfield events are posted to the game's strand.
//
// Timers: all of a game's periodic work runs on one strand of the clock, so its handlers run
// one at a time and in order; each handler takes the game's lock for its step. Every timer
// ends when the game is terminated.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/error.h"
#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/event/draw.h"
#include "pkg/event/event.h"
#include "pkg/game/player.h"
#include "pkg/log/log.h"
#include "pkg/mino/mino.h"
#include "pkg/wire/command.h"

namespace quadrel::game {

class Conn;
class MatchObserver;
struct DistributionCopies;

using namespace std::chrono_literals;

// Client: the connection's Write. Must not block (it is called with the game's lock held).
using OutFn = std::function<void(const GameCommandAny&)>;

inline constexpr clock::Duration kFallTime = 850ms;
inline constexpr clock::Duration kDistributeInterval = 850ms;  // server: playfields out
inline constexpr clock::Duration kSendMatrixInterval = 850ms;  // client: own playfield up
inline constexpr clock::Duration kGarbageInterval = 500ms;
inline constexpr clock::Duration kDropInterval = 15s;
inline constexpr clock::Duration kPracticeRestartDelay = 3s;
inline constexpr clock::Duration kRestartInterval = 7s;
inline constexpr clock::Duration kIdleGrace = 5s;
inline constexpr clock::Duration kIdleLimit = 60s;
inline constexpr clock::Duration kIdleCloseDelay = 1s;
// Longest line a peer accepts, line feed excluded.
inline constexpr std::size_t kMaxLineBytes = 65535;

inline constexpr std::string_view kIdleMessage = "Idling is not allowed";
inline constexpr std::string_view kTie = "Tie!";
// Told to the spectators of a game that has ended for good, before their links close.
inline constexpr std::string_view kGameEndedMessage = "The game has ended";

// The game's lock. It counts its holds, so that a step that let go of it in between can
// tell whether anyone else held it meanwhile.
class CountingMutex {
 public:
  void lock() {
    mu_.lock();
    ++holds_;
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    ++holds_;
    return true;
  }
  void unlock() { mu_.unlock(); }
  // Held: the holds so far, this one included.
  std::uint64_t HoldsL() const {
    QUADREL_ASSERT_HELD(mu_);
    return holds_;
  }
  void AssertHeld(std::source_location where = std::source_location::current()) const {
    mu_.AssertHeld(where);
  }

 private:
  base::OwnedMutex mu_;
  std::uint64_t holds_ = 0;
};

class Game : public std::enable_shared_from_this<Game> {
  struct PassKey {};

 public:
  // Guarded by the game's lock.
  std::int32_t ID = 0;             // server's table identifier; 0 on a client
  std::string Name = "quadrel";    // shown in the game list
  bool Starting = false;           // an automatic start is scheduled
  bool Started = false;            // the current match has started
  clock::TimePoint TimeStarted{};  // monotonic; zero when not started
  bool Eternal = false;            // never stopped, even when empty
  bool Terminated = false;         // stopped for good
  bool Local = false;              // server: a practice game for one player
  // -1 in a server-side game; on a client the local player's identifier (0 until known).
  std::int32_t LocalPlayer = 0;
  // By identifier; table order is identifier order.
  std::map<std::int32_t, std::shared_ptr<Player>> Players;
  std::int32_t MaxPlayers = 0;  // 0: no limit
  std::int64_t Seed = 0;        // of the current match; 0 until the first start
  clock::Duration FallTime = kFallTime;
  std::int32_t SpeedLimit = 0;  // pieces per minute, 0: no limit

  // Server: the connections that watch. A spectator has no playfield, takes no seat,
  // receives no garbage and counts for nothing a match decides; every broadcast reaches it
  // (rosters, playfields, notices, chat). Identifiers come from the players' counter.
  std::map<std::int32_t, std::shared_ptr<Player>> Spectators;
  // Server: whether a spectator's chat lines are relayed.
  bool SpectatorChat = true;
  // Server: the server's count of spectators in all its games (null: none kept). The server
  // counts a spectator in before AddSpectatorL; the game counts it out when it leaves.
  std::shared_ptr<std::atomic<std::int32_t>> SpectatorTotal;
  // Client: the local connection watches; LocalPlayer names no player of the game.
  bool Watching = false;

  // Read by Log without the lock.
  std::atomic<int> LogLevel{kLogStandard};
  // Players.size(), kept by AddPlayerL and RemovePlayerL; read without the lock (server
  // totals must not wait for a busy game).
  std::atomic<std::int32_t> PlayerCount{0};
  // Fixed at creation.
  const int Rank;
  const std::vector<mino::Mino> Minos;

  Game(PassKey, int rank, std::vector<mino::Mino> minos, OutFn out, LogSink logger,
       event::DrawSink draw, std::shared_ptr<clock::Clock> clock);
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;
  ~Game();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // BasicLockable, for std::lock_guard / std::scoped_lock.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Aborts unless the calling thread holds the lock (lock-check builds; see owned_mutex.h).
  void AssertHeld(std::source_location where = std::source_location::current()) const {
    mu_.AssertHeld(where);
  }

  // Server: told of every match's start, distributions, garbage and end (match_observer.h).
  // Set before the first start; may be null.
  std::shared_ptr<MatchObserver> Observer;

  // Test seam: runs on the strand each time the distribution is about to encode the
  // playfields it sends. Set before the first start.
  std::function<void()> OnEncodePlayfields;

  // The game's strand: its handlers run there one at a time.
  const std::shared_ptr<clock::Clock>& Strand() const { return strand_; }

  // The game as a game list shows it.
  ListedGame ListingL() const;

  // Membership.
  void AddPlayer(std::shared_ptr<Player> player);
  void AddPlayerL(std::shared_ptr<Player> player);
  void RemovePlayer(std::int32_t id);
  void RemovePlayerL(std::int32_t id);
  // Server: the connection watches from now on: it gets the answer to its join (with "w"),
  // the roster and, while a match runs, its start. The caller has checked the bounds.
  void AddSpectatorL(std::shared_ptr<Player> spectator);
  // Server: the spectator no longer watches (its connection is left as it is).
  void RemoveSpectatorL(std::int32_t id);

  // Server: rows routed to receiver. They go out at the next tick of the garbage grid, every
  // kGarbageInterval from the first start; the tick is scheduled only while rows wait.
  void AddGarbageL(Player& receiver, std::int64_t lines);

  // The command to every player and spectator whose connection is open, encoded once.
  void WriteAll(const GameCommandAny& c);
  void WriteAllL(const GameCommandAny& c);
  void WriteAllEncodedL(const EncodedCommand& c);
  // A server notice to everybody, also logged at level 0. Expects the lock held.
  void WriteMessage(std::string_view text);

  // Starts a match and gives the seed in use (0: pick one from the clock). Does nothing
  // while a match runs or has ended without a reset.
  std::int64_t Start(std::int64_t seed);
  std::int64_t StartL(std::int64_t seed);
  // Server: starts a match with a new seed after d (the lock is taken only then), unless
  // the game has emptied meanwhile.
  void StartAfterL(clock::Duration d);
  void Reset();
  void ResetL();
  // Terminates the game and removes every player; nothing for an eternal game. A server's
  // game that loses its last player is stopped, or, when eternal, made as it was when new
  // (no match, no pending start or restart), so that the next player to join is greeted
  // as in a fresh game.
  void StopL();
  void setGameOverL(bool over);
  bool GameOverL() const {
    QUADREL_ASSERT_HELD(mu_);
    return gameOver_;
  }
  clock::WallTime SentPingL() const {
    QUADREL_ASSERT_HELD(mu_);
    return sentPing_;
  }

  // Applies one player action (a GameAction text) for the local player.
  void ProcessAction(std::string_view action);
  void ProcessActionL(std::string_view action);

  // The game's event queue: handled on the strand in the order posted. Never blocks, so
  // playfields may post while their caller holds the game's lock.
  void PostEvent(event::AnyEvent e);

  // Runs fn on the strand after d (without the game's lock), unless the game is
  // terminated first. For delayed work that must end with the game.
  clock::TimerId RunAfter(clock::Duration d, clock::Task fn);
  // Ends every timer of the game. Called at termination; a client calls it when it
  // drops a game.
  void StopTimers();

  // Client: applies one command from the server (the command reader's step).
  void HandleCommand(const GameCommandAny& c);
  void HandleCommandL(const GameCommandAny& c);
  void processUpdateGame(const GameCommandUpdateGame& c);
  void processUpdateGameL(const GameCommandUpdateGame& c);

  // Log lines go to the logger when it exists and LogLevel >= level.
  bool LogEnabled(int level) const { return logger_ && LogLevel.load() >= level; }
  template <typename... Args>
  void Log(int level, const Args&... args) {
    if (LogEnabled(level)) logger_(JoinValues(args...));
  }
  template <typename... Args>
  void Logf(int level, fmt::format_string<Args...> format, Args&&... args) {
    if (LogEnabled(level)) logger_(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend std::expected<std::shared_ptr<Game>, Error> NewGame(int, OutFn, LogSink, event::DrawSink,
                                                             std::shared_ptr<clock::Clock>);

  void Draw(event::DrawObject d) const {
    if (draw_) draw_(d);
  }
  std::shared_ptr<Player> LocalPlayerL() const;
  void MakePlayfieldsL(Player& p);
  void EndMatchL(std::int32_t in_play, std::int32_t last_in_play);
  // Whether anybody (player or spectator) has an open connection.
  bool AnyoneOpenL() const;
  // The game has ended for good: spectators are told and their connections closed.
  void DismissSpectatorsL();
  // The eternal game's last player has left: back to how it was when new.
  void ResetEmptyL();

  // Timers. Each returns kNoTimer once the game's timers are stopped.
  clock::TimerId Every(clock::Duration period, std::function<void(Game&)> step);
  clock::TimerId After(clock::Duration d, std::function<void(Game&)> step);
  void Cancel(clock::TimerId id);
  void RestartGravity();

  // Handlers on the strand.
  void handle(const event::AnyEvent& e);
  void handleLowerPiece();
  void handleSendMatrix();
  void handleDistributeMatrixes();
  void handleDistributeGarbage();
  void ArmGarbageL();
  void handleDropTerminatedPlayers();

  CountingMutex mu_;
  const bool server_;
  const OutFn out_;
  const LogSink logger_;
  const event::DrawSink draw_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<clock::Clock> strand_;

  // Guarded by mu_.
  bool gameOver_ = false;
  bool sentGameOverMatrix_ = false;
  std::int32_t nextPlayer_ = 1;
  bool tasks_started_ = false;  // the per-match timers run from the first start on
  clock::WallTime sentPing_{};
  clock::TimerId restart_timer_ = clock::kNoTimer;
  clock::TimerId distribute_timer_ = clock::kNoTimer;
  // The automatic start, and the count of resets of an empty game: a start scheduled
  // before the last of them does nothing when it fires.
  clock::TimerId start_timer_ = clock::kNoTimer;
  std::uint64_t emptied_ = 0;
  // The garbage grid's origin (the first start) and its next tick, when one is scheduled.
  clock::TimePoint garbage_grid_{};
  clock::TimerId garbage_timer_ = clock::kNoTimer;
  // The distribution's own copies of the playfields it sends; touched only by
  // handleDistributeMatrixes, on the strand.
  std::shared_ptr<DistributionCopies> distribution_;

  // Guarded by timers_mu_, a leaf lock: taken from playfield callbacks too.
  std::mutex timers_mu_;
  bool timers_stopped_ = false;
  std::set<clock::TimerId> timers_;
  clock::TimerId gravity_timer_ = clock::kNoTimer;
  clock::Duration gravity_period_ = kFallTime;
  bool gravity_running_ = false;
};

// A game of shapes of rank cells. Without out the game is server-side (LocalPlayer -1,
// commands to the server go nowhere). logger and draw may be empty. clock drives every
// timer; the game makes its own strand of it.
std::expected<std::shared_ptr<Game>, Error> NewGame(int rank, OutFn out, LogSink logger,
                                                    event::DrawSink draw,
                                                    std::shared_ptr<clock::Clock> clock);

// The text without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

// Names shown to players, cleaned wherever they are received.
// Game name: outer white space trimmed, only letters, digits and _-!@#$%^&*+=,./? plus
// space ()[]{};:<>'" kept, at most 24 characters, "quadrel" when nothing is left.
std::string GameName(std::string_view text);
// Nickname: only letters, digits and _-!@#$%^&*+=,./? kept, at most 10 characters,
// "Anonymous" when nothing is left.
std::string Nickname(std::string_view text);

// Uptime as the stats line shows it: whole minutes, "0s", "1m0s", "2h5m0s".
std::string FormatUptime(std::chrono::seconds d);

// Client: joins a game through conn. Writes the join request, then reads conn's incoming
// commands until the first match starts (notices go to log meanwhile; once the answer has
// made the game, every command but a repeated answer is applied to it, as the command
// reader would). Gives the game, or
// no game and no error when the connection closes first. After the start, a command
// reader applies every further command to the game until the connection ends. An answer
// without a positive player identifier gives the error "failed to start game: player
// unknown". The caller keeps conn alive; the join and the reader hold it weakly.
// game_id: -1 practice, 0 any open game, > 0 that game; a listing with a name creates one.
using JoinResult = std::expected<std::shared_ptr<Game>, Error>;
// Lets a program watch the traffic of a joined game (bots, load tools). Either may be empty.
struct JoinHooks {
  // Every command read from the server, during the join and after, before it is applied;
  // on the connection's strand.
  std::function<void(const GameCommandAny&)> received;
  // Every command the game writes to the server, with the game's lock held: must not block.
  std::function<void(const GameCommandAny&)> sent;
  // Once, when the server's stream ends after a successful join (the server went away or the
  // connection was closed); on the connection's strand.
  std::function<void()> ended;
  // Once, when the server's answer has made the game: before the first match starts, so that
  // a player waiting for it can already chat and send commands; on the connection's strand.
  std::function<void(const std::shared_ptr<Game>&)> made;
};
void JoinGameAsync(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                   const std::optional<ListedGame>& listing, LogSink log, event::DrawSink draw,
                   std::shared_ptr<clock::Clock> clock, std::function<void(JoinResult)> done,
                   JoinHooks hooks = {});
// The same, waiting for the result. Must not run on a thread that the clock or the
// connection needs in order to make progress.
JoinResult JoinGame(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                    const std::optional<ListedGame>& listing, LogSink log, event::DrawSink draw,
                    std::shared_ptr<clock::Clock> clock, JoinHooks hooks = {});

// Client: watches game game_id (0: the server's busiest) through conn: the same handshake,
// with "w" in the request. The game given has Watching set, and no playfield of its own.
// A server that does not offer watching seats the connection instead: the game then plays
// as one JoinGameAsync gives, and log is told so.
void WatchGameAsync(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                    LogSink log, event::DrawSink draw, std::shared_ptr<clock::Clock> clock,
                    std::function<void(JoinResult)> done, JoinHooks hooks = {});
JoinResult WatchGame(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                     LogSink log, event::DrawSink draw, std::shared_ptr<clock::Clock> clock,
                     JoinHooks hooks = {});

// The line a client logs when it asked to watch and the server seated it.
inline constexpr std::string_view kSeatedNotWatching =
    "* This server does not offer watching: you have a seat and play";

}  // namespace quadrel::game
