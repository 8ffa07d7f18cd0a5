#pragma once
// Encoding and decoding of the wire commands (records.h).
//
// A line on the wire is {"cmd":<code>,"Data":{...}} followed by a line feed. Members whose
// value is zero, empty or false are left out unless a record says otherwise. Text that is
// not valid UTF-8 (and an escaped surrogate without its partner) decodes with U+FFFD in
// place of each bad byte or unit, as peers in other languages read it: the line is taken,
// every text in a decoded record is valid UTF-8 and encoding never fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/wire/records.h"

namespace quadrel::game {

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
// record of its code (not an object, wrong member types, integers out of range). A missing
// or null "Data" is an empty record. Members the record does not know are ignored; absent
// or null members stay zero.
std::expected<DecodedLine, Error> DecodeLine(std::string_view line,
                                             const DecodeLimits& limits = {});

// Appends s as a JSON string literal. Bytes that are not valid UTF-8 become U+FFFD, so the
// output is always valid JSON even for text that bypassed the decoder.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace quadrel::game
