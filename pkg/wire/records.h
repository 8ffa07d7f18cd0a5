#pragma once
// The wire commands' codes and records, one record per code. Encoding and decoding are in
// codec.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/clock/clock.h"

namespace quadrel::mino {
class Matrix;
}

namespace quadrel::game {

enum class Command : std::int32_t {
  Unknown = 0,
  Disconnect = 1,
  Ping = 2,
  Pong = 3,
  Nickname = 4,
  Message = 5,
  NewGame = 6,
  JoinGame = 7,
  QuitGame = 8,
  UpdateGame = 9,
  StartGame = 10,
  GameOver = 11,
  UpdateMatrix = 12,
  SendGarbage = 13,
  ReceiveGarbage = 14,
  Stats = 15,
  ListGames = 16,
};

// Log text of a code: "Ping", "Garbage-OUT", ...; codes without a name print their digits.
std::string String(Command c);

// Every record starts with SourcePlayer ("sp"), which the receiving connection overwrites
// with its own player, so a value a peer puts there has no effect.

struct GameCommandDisconnect {
  static constexpr Command kCommand = Command::Disconnect;
  std::int32_t SourcePlayer = 0;
  std::int32_t Player = 0;  // "p"
  std::string Message{};    // "m"
  bool operator==(const GameCommandDisconnect&) const = default;
};

struct GameCommandPing {
  static constexpr Command kCommand = Command::Ping;
  std::int32_t SourcePlayer = 0;
  std::string Message{};  // "m"
  bool operator==(const GameCommandPing&) const = default;
};

struct GameCommandPong {
  static constexpr Command kCommand = Command::Pong;
  std::int32_t SourcePlayer = 0;
  std::string Message{};  // "m"
  bool operator==(const GameCommandPong&) const = default;
};

struct GameCommandNickname {
  static constexpr Command kCommand = Command::Nickname;
  std::int32_t SourcePlayer = 0;
  std::int32_t Player = 0;  // "p"
  std::string Nickname{};   // "n"
  bool operator==(const GameCommandNickname&) const = default;
};

struct GameCommandMessage {
  static constexpr Command kCommand = Command::Message;
  std::int32_t SourcePlayer = 0;
  std::int32_t Player = 0;  // "p"; -1 (or 0) marks a server notice
  std::string Message{};    // "m"
  // "n", server to client: the sender's name when it is not in the roster (a spectator).
  std::string Name{};
  bool operator==(const GameCommandMessage&) const = default;
};

// One game of the game list, or the settings of a game to create.
struct ListedGame {
  std::int32_t ID = 0;          // "ID", always written
  std::string Name{};           // "n"
  std::int32_t Players = 0;     // "p"
  std::int32_t MaxPlayers = 0;  // "pl", 0 = no limit
  std::int32_t SpeedLimit = 0;  // "sl", 0 = no limit
  std::int32_t Spectators = 0;  // "w": connections watching it
  bool operator==(const ListedGame&) const = default;
};

struct GameCommandJoinGame {
  static constexpr Command kCommand = Command::JoinGame;
  std::int32_t SourcePlayer = 0;
  std::int32_t Version = 0;   // "v", never filled nor read
  std::string Name{};         // "n"
  std::int32_t GameID = 0;    // "g": 0 any, >0 that game, <0 new practice game
  std::int32_t PlayerID = 0;  // "p", set in the server's answer
  ListedGame Listing{};       // "l", always written
  // "w": in the request, watch the game instead of taking a seat; in the answer, the
  // connection watches. A server that does not know it seats the connection and answers
  // without it.
  bool Watch = false;
  bool operator==(const GameCommandJoinGame&) const = default;
};

struct GameCommandQuitGame {
  static constexpr Command kCommand = Command::QuitGame;
  std::int32_t SourcePlayer = 0;
  std::int32_t Player = 0;  // "p"
  bool operator==(const GameCommandQuitGame&) const = default;
};

struct GameCommandUpdateGame {
  static constexpr Command kCommand = Command::UpdateGame;
  std::int32_t SourcePlayer = 0;
  std::map<std::int32_t, std::string> Players{};  // "p", member names in decimal
  bool operator==(const GameCommandUpdateGame&) const = default;
};

struct GameCommandStartGame {
  static constexpr Command kCommand = Command::StartGame;
  std::int32_t SourcePlayer = 0;
  std::int64_t Seed = 0;  // "s", exact 64-bit integer
  bool Started = false;   // "st": the match is already running, the joiner watches
  bool operator==(const GameCommandStartGame&) const = default;
};

struct GameCommandGameOver {
  static constexpr Command kCommand = Command::GameOver;
  std::int32_t SourcePlayer = 0;
  std::int32_t Player = 0;  // "p"
  std::string Winner{};     // "w"
  bool operator==(const GameCommandGameOver&) const = default;
};

// Playfields by player identifier ("m", member names in decimal). Encoding reads each
// playfield under its own lock, so a record may point at live playfields; a decoded record
// holds fresh ones that nobody else shares. Compared by pointer. A playfield's wire form,
// and every place a new member of it must be added, is in pkg/mino/matrix_json.h.
struct GameCommandUpdateMatrix {
  static constexpr Command kCommand = Command::UpdateMatrix;
  std::int32_t SourcePlayer = 0;
  std::map<std::int32_t, std::shared_ptr<const mino::Matrix>> Matrixes{};
  bool operator==(const GameCommandUpdateMatrix&) const = default;
};

struct GameCommandSendGarbage {
  static constexpr Command kCommand = Command::SendGarbage;
  std::int32_t SourcePlayer = 0;
  std::int32_t Lines = 0;  // "l"
  bool operator==(const GameCommandSendGarbage&) const = default;
};

struct GameCommandReceiveGarbage {
  static constexpr Command kCommand = Command::ReceiveGarbage;
  std::int32_t SourcePlayer = 0;
  std::int32_t Lines = 0;  // "l"
  bool operator==(const GameCommandReceiveGarbage&) const = default;
};

struct GameCommandStats {
  static constexpr Command kCommand = Command::Stats;
  std::int32_t SourcePlayer = 0;
  // "c", always written as RFC 3339 with up to nine fractional digits; unset is written
  // (and read back) as the zero date-time 0001-01-01T00:00:00Z.
  std::optional<clock::WallTime> Created{};
  // Seconds east of UTC that "c" is written in (0: "Z"); the server's local zone. Not read
  // back: a decoded record holds the instant only.
  std::int32_t CreatedOffset = 0;
  std::int32_t Players = 0;  // "p"
  std::int32_t Games = 0;    // "g"
  bool operator==(const GameCommandStats&) const = default;
};

struct GameCommandListGames {
  static constexpr Command kCommand = Command::ListGames;
  std::int32_t SourcePlayer = 0;
  std::vector<ListedGame> Games{};  // "g"
  bool operator==(const GameCommandListGames&) const = default;
};

// Any record; the alternative fixes the code. Consumers switch with std::visit or
// std::get_if.
using GameCommandAny =
    std::variant<GameCommandDisconnect, GameCommandPing, GameCommandPong, GameCommandNickname,
                 GameCommandMessage, GameCommandJoinGame, GameCommandQuitGame,
                 GameCommandUpdateGame, GameCommandStartGame, GameCommandGameOver,
                 GameCommandUpdateMatrix, GameCommandSendGarbage, GameCommandReceiveGarbage,
                 GameCommandStats, GameCommandListGames>;

// The interface every record shares.
Command CommandOf(const GameCommandAny& c);
std::int32_t Source(const GameCommandAny& c);
void SetSource(GameCommandAny& c, std::int32_t player);

}  // namespace quadrel::game
