#pragma once
// A member of a game: its name, connection, playfields and the server's counters for it.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"
#include "pkg/game/rate_limit.h"
#include "pkg/wire/command.h"

namespace quadrel::mino {
class Matrix;
}

namespace quadrel::game {

class Conn;

// Adds without overflowing: peer-provided counts must not wrap a counter.
inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Server: what one connection may relay to the others (chat lines and renames): a burst,
// then a steady rate. The rest are dropped.
inline constexpr std::int64_t kChatBurst = 10;
inline constexpr clock::Duration kChatInterval = std::chrono::milliseconds(500);
// Server: how many of a connection's commands are logged (a burst, then a steady rate); the
// others are counted and the count logged with the next one.
inline constexpr std::int64_t kCommandLogBurst = 20;
inline constexpr clock::Duration kCommandLogInterval = std::chrono::seconds(1);

// Every field is guarded by the lock of the game the player belongs to.
struct Player {
  std::string Name;  // cleaned with Nickname
  // Server: the player's connection. Client: a placeholder that only carries the
  // identifier. Never null once made by NewPlayer.
  std::shared_ptr<game::Conn> Conn;
  std::int64_t Score = 0;
  // Made by AddPlayerL; null until then.
  std::shared_ptr<mino::Matrix> Preview;
  std::shared_ptr<mino::Matrix> Matrix;
  // Server: last time the player was seen moving a piece; creation time at first.
  clock::TimePoint Moved{};
  // Server: idle time counted so far.
  clock::Duration Idle{};
  // Server: rows routed to this player and not yet sent to it. Added through
  // Game::AddGarbageL, which schedules their sending.
  std::int64_t pendingGarbage = 0;
  // Server: rows this player sent / was sent in the current match.
  std::int64_t totalGarbageSent = 0;
  std::int64_t totalGarbageReceived = 0;
  // Server: the relay budget; whether the sender has been told that its lines are dropped
  // (once per run of dropped lines); when the log last said so, and the lines dropped since.
  RateLimit chat{kChatBurst, kChatInterval};
  bool chatTold = false;
  std::optional<clock::TimePoint> chatLogged;
  std::int64_t chatDropped = 0;
  // Server: the budget of logged commands, and those left out since the last one logged.
  RateLimit commandLog{kCommandLogBurst, kCommandLogInterval};
  std::int64_t commandsNotLogged = 0;

  // The connection's Player identifier; 0 until a game assigns one.
  std::int32_t ID() const;
  void SetID(std::int32_t id);
  // Write to the player's connection (nothing when it is closed) and close it.
  void Write(const EncodedCommand& c);
  void Write(const GameCommandAny& c);
  void Close();
  bool Terminated() const;
};

// A player named Nickname(name) on connection (a placeholder when null), Moved = now.
std::shared_ptr<Player> NewPlayer(std::string_view name, std::shared_ptr<game::Conn> conn,
                                  clock::TimePoint now);

}  // namespace quadrel::game
