#pragma once
// A bot player: a real client on a connection. It joins through JoinGame, plays its own
// playfield with the engine through ProcessAction (turns, shifts, a hard drop: one piece
// per step at its pace), lets the connection answer pings, and records what a player
// would notice: the interval between the server's playfield broadcasts, the garbage it
// sends and receives, and a connection that closes without the bot leaving.
//
// Threads: everything runs on the injected clock (a strand of it), so tests drive a bot in
// virtual time with a ManualClock. Every member function is thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/bot/board.h"
#include "pkg/clock/clock.h"
#include "pkg/mino/rng.h"
#include "pkg/wire/command.h"

namespace quadrel::mino {
class Matrix;
}

namespace quadrel::game {
class Conn;
class Game;
}  // namespace quadrel::game

namespace quadrel::bot {

struct BotSettings {
  std::string name = "bot";
  // As JoinGame takes them: 0 any open game, > 0 that game; a listing with a name creates.
  std::int32_t game_id = 0;
  std::optional<game::ListedGame> listing;
  // How many pieces the bot puts down per minute while a match runs.
  int pieces_per_minute = 60;
  Weights weights;
  // Plans with the next piece in view too (dearer: the load tool leaves it off).
  bool look_ahead = false;
  // How often, in percent of pieces, the bot puts a piece somewhere worse than its best on
  // purpose; which pieces and where follow from seed alone.
  int blunder_percent = 0;
  std::uint64_t seed = 1;
};

// What the bot noticed, as it happens. Runs on the bot's or the connection's strand; must
// not block.
class BotListener {
 public:
  virtual ~BotListener() = default;
  virtual void OnJoined() {}
  // A playfield broadcast arrived; interval is the time since the previous one (none for
  // the first).
  virtual void OnBroadcast(std::optional<clock::Duration> interval) {}
  virtual void OnGarbageSent(std::int32_t lines, clock::TimePoint at) {}
  virtual void OnGarbageReceived(std::int32_t lines, clock::TimePoint at) {}
  // A match began (after the first, which the join itself waits for) or ended with the
  // winner's name (or the tie text) as the server sends it.
  virtual void OnMatchStarted(clock::TimePoint at) {}
  virtual void OnMatchOver(const std::string& winner, clock::TimePoint at) {}
  // The connection closed; expected when the bot had been told to leave.
  virtual void OnClosed(bool expected) {}
};

struct BotCounters {
  bool joined = false;
  bool closed = false;
  bool closed_unexpectedly = false;
  std::int64_t pieces = 0;      // pieces put down
  std::int64_t broadcasts = 0;  // playfield broadcasts received
  std::int64_t garbage_sent = 0;
  std::int64_t garbage_received = 0;
};

class Bot : public std::enable_shared_from_this<Bot> {
  struct PassKey {};

 public:
  // Joins through conn and plays from the first match on. The bot keeps conn.
  static std::shared_ptr<Bot> Start(std::shared_ptr<game::Conn> conn,
                                    std::shared_ptr<clock::Clock> clock, BotSettings settings,
                                    std::shared_ptr<BotListener> listener = nullptr);
  Bot(PassKey, std::shared_ptr<game::Conn> conn, std::shared_ptr<clock::Clock> clock,
      BotSettings settings, std::shared_ptr<BotListener> listener);
  ~Bot();

  // Leaves as a client does: a Disconnect, then the connection closes once it is written.
  void Leave();
  // Stops playing and closes at once (no Disconnect); the close counts as expected.
  void Stop();
  // One step of play now: the best placement for the current piece, if a match runs: the
  // turns and shifts at once, the hard drop half a piece interval later. False when there
  // was nothing to play.
  bool Step();
  // Where the bot would put the current piece of the playfield now (as Step plans), drawing
  // on the blunder generator. The caller holds the matrix's lock.
  std::optional<Placement> PlanL(mino::Matrix& m);

  BotCounters Counters() const;
  std::shared_ptr<game::Game> Game() const;
  const std::shared_ptr<game::Conn>& Conn() const { return conn_; }

 private:
  void begin();
  void joined(std::shared_ptr<game::Game> game);
  void tick();
  void drop();
  void closed();
  void received(const game::GameCommandAny& c);
  void sent(const game::GameCommandAny& c);

  const std::shared_ptr<game::Conn> conn_;
  const std::shared_ptr<clock::Clock> strand_;
  const BotSettings settings_;
  const std::shared_ptr<BotListener> listener_;

  mutable std::mutex mu_;
  std::shared_ptr<game::Game> game_;
  BotCounters counters_;
  std::optional<clock::TimePoint> last_broadcast_;
  mino::Pcg32 blunders_;
  bool leaving_ = false;
  clock::TimerId timer_ = clock::kNoTimer;
  clock::TimerId drop_timer_ = clock::kNoTimer;
};

// The pause between two pieces at a pace (at least 1 piece per minute).
clock::Duration PieceInterval(int pieces_per_minute);

}  // namespace quadrel::bot
