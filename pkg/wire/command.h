#pragma once
// The wire commands: codes, records and the envelope that carries one record per line.
//
// A line on the wire is {"cmd":<code>,"Data":{...}} followed by a line feed. Members whose
// value is zero, empty or false are left out unless a record says otherwise. Text that is
// not valid UTF-8 (and an escaped surrogate without its partner) decodes with U+FFFD in
// place of each bad byte or unit, as peers in other languages read it: the line is taken,
// every text in a decoded record is valid UTF-8 and encoding never fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/base/error.h"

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
  bool operator==(const GameCommandMessage&) const = default;
};

// One game of the game list, or the settings of a game to create.
struct ListedGame {
  std::int32_t ID = 0;          // "ID", always written
  std::string Name{};           // "n"
  std::int32_t Players = 0;     // "p"
  std::int32_t MaxPlayers = 0;  // "pl", 0 = no limit
  std::int32_t SpeedLimit = 0;  // "sl", 0 = no limit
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
// holds fresh ones that nobody else shares. Compared by pointer.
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

// One command encoded for the wire: the envelope line with its line feed. The bytes are
// immutable and shared, so a command written to many connections is encoded once.
struct EncodedCommand {
  Command code = Command::Unknown;
  std::shared_ptr<const std::string> line;
};

// The record's own JSON object (the envelope's "Data"), e.g. for log lines.
std::string EncodeData(const GameCommandAny& c);
// The envelope {"cmd":..,"Data":..} with its line feed.
EncodedCommand EncodeCommand(const GameCommandAny& c);

// An UpdateMatrix whose line would pass max_line bytes (line feed excluded) is split into
// several, each under the limit; every playfield is encoded once. A single playfield that
// alone passes the limit still gets a line of its own.
std::vector<EncodedCommand> EncodeUpdateMatrixLines(const GameCommandUpdateMatrix& c,
                                                    std::size_t max_line);
// A ListGames holding the leading games of the list, as many as fit in max_line bytes.
EncodedCommand EncodeListGamesFitting(const GameCommandListGames& c, std::size_t max_line);

// A decoded line: a known record, or the code of a valid envelope that has no record here
// (0, 6, or outside 1..16), which the reader logs and skips.
struct UnknownCommand {
  std::int64_t code = 0;
};
using DecodedLine = std::variant<GameCommandAny, UnknownCommand>;

// How much of a peer's line is decoded: a line of 64 KB can name thousands of table
// entries, each far larger in memory than on the wire. Entries past a cap are skipped.
struct DecodeLimits {
  std::size_t max_playfields = 1024;  // UpdateMatrix "m"
  std::size_t max_players = 1024;     // UpdateGame "p"
  std::size_t max_games = 8192;       // ListGames "g": more than fit in one line
  // Bit (1 << code) set: the command's Data is not decoded, the record stays empty (for
  // commands whose contents the receiver ignores).
  std::uint32_t skip_data = 0;
  // Every line through the general JSON parser, none through the quick scan of plain lines
  // (tests compare the two).
  bool general_parser_only = false;
};
// What the server takes from a client: its report is one playfield, its own; the Data of
// game lists, rosters, starts and garbage notices it ignores.
inline constexpr DecodeLimits kServerDecodeLimits{
    .max_playfields = 1,
    .max_players = 0,
    .max_games = 0,
    .skip_data = (1u << static_cast<int>(Command::ListGames)) |
                 (1u << static_cast<int>(Command::UpdateGame)) |
                 (1u << static_cast<int>(Command::StartGame)) |
                 (1u << static_cast<int>(Command::ReceiveGarbage)),
};

// Decodes one line (without its line feed). Fails on invalid JSON, an envelope
// that is not an object, a "cmd" that is not an integer, or a "Data" that does not fit the
// record of its code (missing, wrong member types, integers out of range). Members the
// record does not know are ignored; absent or null members stay zero.
std::expected<DecodedLine, Error> DecodeLine(std::string_view line,
                                             const DecodeLimits& limits = {});

// RFC 3339 text of a wall-clock instant, trailing fractional zeros dropped, in the zone
// offset_seconds east of UTC ("Z" for 0, else "+hh:mm" or "-hh:mm"); nullopt is the zero
// date-time "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const std::optional<clock::WallTime>& t, std::int32_t offset_seconds = 0);
// The local time zone's offset from UTC at t, in seconds east.
std::int32_t LocalUtcOffset(clock::WallTime t);
// Reads RFC 3339 with any zone offset. The zero date-time gives nullopt; an instant that
// a WallTime cannot hold (before 1678 or after 2262) is an error.
std::expected<std::optional<clock::WallTime>, Error> ParseRFC3339(std::string_view s);

// Appends s as a JSON string literal. Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON even for text that bypassed the decoder.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace quadrel::game
