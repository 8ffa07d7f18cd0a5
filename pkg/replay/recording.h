#pragma once
// A recorded match, and the text of its lines (docs/recording.md describes the format).
//
// A recording is JSON lines, each ending in a line feed:
//   {"quadrel-recording":1,"seed":S,"game":ID,"name":"..","started":"RFC
//   3339","players":[{"id":1,"name":".."},..]}
//   {"t":MS,"u":<an UpdateMatrix line of the protocol, as the server sent it to the players>}
//   {"t":MS,"g":{"from":ID,"to":ID,"lines":N}}
//   {"t":MS,"end":{"winner":"..","players":[{"id":1,"name":"..","sent":N,"received":N},..]}}
// The header comes first, the end last; times are milliseconds since the match's start and
// never go back. The playfield updates carry the exact bytes the players received, so the
// writer never encodes a playfield again and a replay shows what the opponents saw.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mino/matrix.h"

namespace quadrel::replay {

// The version this program writes and the newest it reads.
inline constexpr std::int64_t kVersion = 1;
// The first member of the header: names the format and its version.
inline constexpr std::string_view kMagicMember = "quadrel-recording";

struct PlayerName {
  std::int32_t id = 0;
  std::string name;
  bool operator==(const PlayerName&) const = default;
};

struct Header {
  std::int64_t version = kVersion;
  std::int64_t seed = 0;
  std::int32_t game = 0;  // the server's game identifier
  std::string name;       // the game's name
  std::string started;    // wall-clock start, RFC 3339
  std::vector<PlayerName> players;
  bool operator==(const Header&) const = default;
};

// One playfield as the players saw it at time t.
struct Frame {
  std::int64_t t = 0;  // ms since the start
  std::int32_t player = 0;
  std::shared_ptr<const mino::Matrix> playfield;
};

// Rows one player's clears sent to another.
struct Garbage {
  std::int64_t t = 0;
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int64_t lines = 0;
  bool operator==(const Garbage&) const = default;
};

struct Figures {
  std::int32_t id = 0;
  std::string name;
  std::int64_t sent = 0;
  std::int64_t received = 0;
  bool operator==(const Figures&) const = default;
};

struct End {
  std::int64_t t = 0;
  std::string winner;  // a name, or "Tie!"
  std::vector<Figures> players;
  bool operator==(const End&) const = default;
};

struct Recording {
  Header header;
  std::vector<Frame> frames;  // in time order
  std::vector<Garbage> garbage;
  End end;
};

// The lines as the writer writes them, each with its line feed. update_line is a protocol
// line (with or without its line feed).
std::string HeaderLine(const Header& h);
std::string UpdateLine(std::int64_t t, std::string_view update_line);
void AppendUpdateLine(std::string& out, std::int64_t t, std::string_view update_line);
// The same line in three parts for a writer that does not copy update_line: head holds what
// goes before it (a buffer of at least kUpdateHeadBytes), the line without its line feed,
// then kUpdateTail.
inline constexpr std::size_t kUpdateHeadBytes = 32;
inline constexpr std::string_view kUpdateTail = "}\n";
std::string_view UpdateHead(char (&head)[kUpdateHeadBytes], std::int64_t t);
std::string GarbageLine(const Garbage& g);
std::string EndLine(const End& e);

}  // namespace quadrel::replay
