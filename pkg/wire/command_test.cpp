/*
 * Checks the wire protocol through its public calls: records are encoded to lines, lines decoded
 * back, and the result compared as records or as text. Small helpers build playfields and turn a
 * decode's outcome into one string, so that records, unknown codes and errors can be compared
 * alike. Decoding is tested three ways: against pinned results, against the same line with its
 * members in another order, and against the general parser's answer for the same line. Further
 * tests cover date-times, JSON string escaping and the splitting of long messages under a size
 * limit. The tests share no state, except that the time zone test changes the process's TZ
 * variable and puts it back.
 */
#include "pkg/wire/command.h"

#include <stdlib.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace quadrel::game {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;

// The returned text still ends in the newline that EncodeCommand puts after the JSON, so a caller
// that needs bare JSON has to cut one character.
std::string Line(const GameCommandAny& c) { return *EncodeCommand(c).line; }

GameCommandAny MustDecode(std::string_view line) {
  auto d = DecodeLine(line);
  EXPECT_TRUE(d.has_value()) << line << ": " << (d ? "" : d.error().message);
  if (!d || !std::holds_alternative<GameCommandAny>(*d)) return GameCommandPing{};
  return std::get<GameCommandAny>(*d);
}

// Counts nanoseconds from 1970-01-01T00:00:00Z, negative before it. The cast lets the tests state
// instants in nanoseconds whatever tick the wall clock type uses.
clock::WallTime At(std::int64_t ns) {
  return clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(nanoseconds(ns)));
}

// Makes a playfield whose text differs from a fresh one in several places: two unlike blocks at
// known indexes, a speed, a name and, on request, a four-point piece at (4, 20).
// RoundTripPlayfields looks for the cyan block at index 17 and for that position, so changing them
// here means changing them there. Without a piece, P stays null.
std::shared_ptr<mino::Matrix> Playfield(std::string name, bool with_piece) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           {}, {}, mino::MatrixPlayfield, nullptr);
  m->PlayerName = std::move(name);
  m->M[3] = mino::BlockGarbage;
  m->M[17] = mino::BlockSolidCyan;
  m->Speed = 42;
  if (with_piece) {
    m->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 4, 20);
  }
  return m;
}

TEST(CommandString, NamesAndDigits) {
  // Codes 1 to 16 have names and 0 is "Unknown". 17 is the first code past the names; from there
  // on, and below zero, the text is the plain decimal number.
  const std::pair<std::int32_t, std::string> cases[] = {
      {0, "Unknown"},       {1, "Disconnect"},   {2, "Ping"},        {3, "Pong"},
      {4, "Nickname"},      {5, "Message"},      {6, "NewGame"},     {7, "JoinGame"},
      {8, "QuitGame"},      {9, "UpdateGame"},   {10, "StartGame"},  {11, "GameOver"},
      {12, "UpdateMatrix"}, {13, "Garbage-OUT"}, {14, "Garbage-IN"}, {15, "Stats"},
      {16, "ListGames"},    {17, "17"},          {42, "42"},         {-1, "-1"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(String(static_cast<Command>(code)), text) << code;
  }
}

// The exact lines of records at their edges: omitted members, members always written,
// decimal table keys, escapes.
TEST(CommandEncode, ExactLines) {
  // Members that are zero, empty or false are left out, so a default ping has an empty Data. The
  // exceptions pinned here are a listing's "ID", a join's "l" and the stats' "c", which are
  // written even when unset. A player of -1 is not zero and is written. Table entries come out in
  // ascending key order: the names are given as 12, 1 and written as 1, 12.
  const std::pair<GameCommandAny, std::string> cases[] = {
      {GameCommandPing{}, R"({"cmd":2,"Data":{}})"},
      {GameCommandDisconnect{.SourcePlayer = 3, .Player = 2, .Message = "Idling is not allowed"},
       R"({"cmd":1,"Data":{"sp":3,"p":2,"m":"Idling is not allowed"}})"},
      {GameCommandStats{}, R"({"cmd":15,"Data":{"c":"0001-01-01T00:00:00Z"}})"},
      {GameCommandJoinGame{}, R"({"cmd":7,"Data":{"l":{"ID":0}}})"},
      {GameCommandJoinGame{.Name = "bob",
                           .GameID = -1,
                           .Listing = {.Name = "mine", .MaxPlayers = 5, .SpeedLimit = 40}},
       R"({"cmd":7,"Data":{"n":"bob","g":-1,"l":{"ID":0,"n":"mine","pl":5,"sl":40}}})"},
      // Watching: the request's and the answer's "w", the listing's spectator count.
      {GameCommandJoinGame{.Name = "eve", .GameID = 2, .Watch = true},
       R"({"cmd":7,"Data":{"n":"eve","g":2,"l":{"ID":0},"w":true}})"},
      {GameCommandJoinGame{
           .PlayerID = 9, .Listing = {.ID = 2, .Players = 4, .Spectators = 100}, .Watch = true},
       R"({"cmd":7,"Data":{"p":9,"l":{"ID":2,"p":4,"w":100},"w":true}})"},
      {GameCommandMessage{.Player = 9, .Message = "hi", .Name = "eve"},
       R"({"cmd":5,"Data":{"p":9,"m":"hi","n":"eve"}})"},
      {GameCommandUpdateGame{.Players = {{12, "another"}, {1, "a name"}}},
       R"({"cmd":9,"Data":{"p":{"1":"a name","12":"another"}}})"},
      {GameCommandUpdateGame{}, R"({"cmd":9,"Data":{}})"},
      {GameCommandStartGame{.Seed = 1766300000123456789, .Started = true},
       R"({"cmd":10,"Data":{"s":1766300000123456789,"st":true}})"},
      {GameCommandGameOver{.Winner = "Tie!"}, R"({"cmd":11,"Data":{"w":"Tie!"}})"},
      {GameCommandMessage{.Player = -1, .Message = "say \"hi\"\\\n\t\x01"},
       R"({"cmd":5,"Data":{"p":-1,"m":"say \"hi\"\\\n\t\u0001"}})"},
      {GameCommandListGames{
           .Games = {{.ID = 1, .Name = "No speed limit"}, {.ID = 2, .Players = 3}}},
       R"({"cmd":16,"Data":{"g":[{"ID":1,"n":"No speed limit"},{"ID":2,"p":3}]}})"},
      {GameCommandListGames{}, R"({"cmd":16,"Data":{}})"},
      {GameCommandSendGarbage{.Lines = 4}, R"({"cmd":13,"Data":{"l":4}})"},
      {GameCommandReceiveGarbage{.Lines = 0}, R"({"cmd":14,"Data":{}})"},
  };
  for (const auto& [cmd, want] : cases) {
    const EncodedCommand e = EncodeCommand(cmd);
    EXPECT_EQ(e.code, CommandOf(cmd));
    // The newline belongs to the encoded line and ends the message, which is why a newline inside
    // a text has to be written as an escape, as in the message case above.
    EXPECT_EQ(*e.line, want + "\n");
  }
}

TEST(CommandEncode, FreshPlayfieldHasCellsAndNullPiece) {
  auto m = mino::NewMatrix(10, 20, 4, {}, {}, mino::MatrixPlayfield, nullptr);
  GameCommandUpdateMatrix c{.Matrixes = {{0, m}}};
  std::string zeros;
  // 10 columns by 20 rows plus 4 buffer rows make 24 * 10 = 240 cells. They are all written
  // although they are zero, and a missing piece is written as null, unlike the zero members of the
  // other records.
  for (int i = 0; i < 240; ++i) zeros += i ? ",0" : "0";
  EXPECT_EQ(EncodeData(c), R"({"m":{"0":{"M":[)" + zeros + R"(],"P":null}}})");
}

// Every record survives encoding and decoding with all its members set.
TEST(CommandCodec, RoundTripEveryRecord) {
  // The extremes are spelled as -2147483647 - 1 and -9223372036854775807 - 1 because C++ has no
  // negative literals: the minus is applied to a positive number that would not fit the type.
  // Other edges here are a negative table key, an empty name that must keep its entry, a time just
  // before 1970 and a listing left at its defaults between two filled ones.
  const GameCommandAny cases[] = {
      GameCommandDisconnect{.SourcePlayer = 1, .Player = 2, .Message = "gone"},
      GameCommandPing{.SourcePlayer = 1, .Message = "a1766300000123456789"},
      GameCommandPong{.Message = "m42"},
      GameCommandNickname{.Player = 7, .Nickname = "Zoë"},
      GameCommandMessage{.Player = -1, .Message = "line\nwith \"quotes\" and ☃"},
      GameCommandJoinGame{.Version = 2,
                          .Name = "n",
                          .GameID = 3,
                          .PlayerID = 4,
                          .Listing = {.ID = 5,
                                      .Name = "g",
                                      .Players = 6,
                                      .MaxPlayers = 7,
                                      .SpeedLimit = 8,
                                      .Spectators = 9},
                          .Watch = true},
      GameCommandMessage{.Player = 12, .Message = "from the stands", .Name = "eve"},
      GameCommandQuitGame{.Player = 2147483647},
      GameCommandUpdateGame{.Players = {{-5, "neg"}, {1, ""}, {2147483647, "max"}}},
      GameCommandStartGame{.Seed = -9223372036854775807 - 1, .Started = true},
      GameCommandGameOver{.Player = 3, .Winner = "w"},
      GameCommandSendGarbage{.Lines = -2147483647 - 1},
      GameCommandReceiveGarbage{.Lines = 9},
      GameCommandStats{.Created = At(1766300000123456789), .Players = 2, .Games = 3},
      GameCommandStats{.Created = At(-1), .Players = 0, .Games = 0},
      GameCommandListGames{.Games = {{.ID = 1, .Name = "a"}, {}, {.ID = 3, .SpeedLimit = 100}}},
  };
  for (const auto& c : cases) {
    const std::string line = Line(c);
    std::string_view text(line);
    // The view is shortened, not the string, so the failure message still shows the full line. The
    // decoder also takes a line with its newline on, as SeedsKeepEveryDigit does.
    text.remove_suffix(1);
    EXPECT_EQ(MustDecode(text), c) << line;
  }
}

// Playfields are held by pointer, and comparing pointers compares addresses, so this round trip is
// judged by single fields and by encoding the result again. One playfield has a name and a piece,
// the other neither, which covers both the written and the omitted form of "pn" and both forms of
// "P".
TEST(CommandCodec, RoundTripPlayfields) {
  GameCommandUpdateMatrix c{
      .SourcePlayer = 2, .Matrixes = {{1, Playfield("alice", true)}, {12, Playfield("", false)}}};
  const std::string line = Line(c);
  GameCommandAny back = MustDecode(std::string_view(line).substr(0, line.size() - 1));
  const auto* m = std::get_if<GameCommandUpdateMatrix>(&back);
  // The ASSERTs from here on stop the test before a null pointer is dereferenced or a missing
  // table entry is asked for.
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Matrixes.size(), 2u);
  ASSERT_NE(m->Matrixes.at(1), nullptr);
  EXPECT_EQ(m->Matrixes.at(1)->PlayerName, "alice");
  EXPECT_EQ(m->Matrixes.at(1)->M[17], mino::BlockSolidCyan);
  ASSERT_NE(m->Matrixes.at(1)->P, nullptr);
  EXPECT_EQ(m->Matrixes.at(1)->P->Position, (mino::Point{4, 20}));
  EXPECT_EQ(m->Matrixes.at(12)->P, nullptr);
  // Decoded playfields are fresh records that encode to the same text.
  EXPECT_NE(m->Matrixes.at(1), c.Matrixes.at(1));
  EXPECT_EQ(Line(back), line);
}

TEST(CommandCodec, SeedsKeepEveryDigit) {
  // A double holds integers exactly only up to 2^53. The first seed, 9007199254740993, would come
  // back as 9007199254740992 if any step went through floating point. The others test a seed of
  // everyday size, the negative side and both ends of the 64-bit range.
  const std::int64_t seeds[] = {
      (std::int64_t{1} << 53) + 1,  1766300000123456789,      9223372036854775807,
      -(std::int64_t{1} << 53) - 1, -9223372036854775807 - 1,
  };
  for (std::int64_t seed : seeds) {
    const std::string line = Line(GameCommandStartGame{.Seed = seed});
    // The closing brace is part of the search, so a number with digits added after the seed does
    // not match. It can follow directly because "st" is false and therefore omitted.
    EXPECT_THAT(line, HasSubstr("\"s\":" + std::to_string(seed) + "}"));
    EXPECT_EQ(MustDecode(line), GameCommandAny(GameCommandStartGame{.Seed = seed}));
  }
}

TEST(CommandDecode, LenientWhereHarmless) {
  // Member names are case-sensitive: "P":3 is an unknown member and does not set the player. The
  // null in the last case's list is a listing with default values, not a skipped entry, so the
  // game with ID 4 stays second. In the offset case, 02:00:00.5 at +02:00 is half a second after
  // midnight UTC, hence 500,000,000 ns. Blanks after the closing brace are accepted.
  const std::pair<std::string, GameCommandAny> cases[] = {
      // Unknown members are ignored, nested ones too.
      {R"({"cmd":5,"Data":{"m":"x","zz":[1,{"a":null}],"P":3}})",
       GameCommandMessage{.Message = "x"}},
      // Absent and null members stay zero; a null or missing Data is an empty record.
      {R"({"cmd":4,"Data":{"p":null,"n":null}})", GameCommandNickname{}},
      {R"({"cmd":15,"Data":null})", GameCommandStats{}},
      {R"({"cmd":5})", GameCommandMessage{}},
      {R"({"cmd":12})", GameCommandUpdateMatrix{}},
      {R"({"cmd":7,"Data":{}})", GameCommandJoinGame{}},
      // A server that does not know watching answers without "w": the joiner was seated.
      {R"({"cmd":7,"Data":{"p":3,"l":{"ID":1,"p":3}}})",
       GameCommandJoinGame{.PlayerID = 3, .Listing = {.ID = 1, .Players = 3}}},
      {R"({"cmd":7,"Data":{"w":false,"l":{"ID":1,"w":0}}})",
       GameCommandJoinGame{.Listing = {.ID = 1}}},
      {R"({"Data":{},"cmd":3,"extra":1})", GameCommandPong{}},
      // Zero date-time reads back as unset; offsets are applied.
      {R"({"cmd":15,"Data":{"c":"0001-01-01T00:00:00Z","p":1}})", GameCommandStats{.Players = 1}},
      {R"({"cmd":15,"Data":{"c":"1970-01-01T02:00:00.5+02:00"}})",
       GameCommandStats{.Created = At(500'000'000)}},
      // Escapes decode to UTF-8.
      {R"({"cmd":5,"Data":{"m":"\u00e9\ud83d\ude00"}})", GameCommandMessage{.Message = "é😀"}},
      {"{\"cmd\":16,\"Data\":{\"g\":[null,{\"ID\":4}]}}\t ",
       GameCommandListGames{.Games = {{}, {.ID = 4}}}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(MustDecode(line), want) << line;
}

TEST(CommandDecode, CodesWithoutRecord) {
  // A code with no record is a successful decode, not an error, and its Data is not judged: an
  // array or a bare number passes. 0 and 6 have names in String but still no record. A missing
  // "cmd" counts as 0. The code is kept in 64 bits, so 99999999999 comes back unchanged instead of
  // being cut to 32.
  const std::pair<std::string, std::int64_t> cases[] = {
      {R"({"cmd":0,"Data":{}})", 0},
      {R"({"cmd":6,"Data":{"whatever":1}})", 6},
      {R"({"cmd":17})", 17},
      {R"({"cmd":-3,"Data":[]})", -3},
      {R"({"cmd":99999999999,"Data":1})", 99999999999},
      {R"({"Data":{"m":"no code"}})", 0},
      {R"({})", 0},
  };
  for (const auto& [line, code] : cases) {
    auto d = DecodeLine(line);
    ASSERT_TRUE(d.has_value()) << line;
    // The kind is asserted before std::get, which would throw on the other alternative and end the
    // test without naming the line.
    ASSERT_TRUE(std::holds_alternative<UnknownCommand>(*d)) << line;
    EXPECT_EQ(std::get<UnknownCommand>(*d).code, code) << line;
  }
}

TEST(CommandDecode, Rejects) {
  // Numbers are refused rather than rounded or wrapped: 5.0 is no integer, 2147483648 is one past
  // the 32-bit maximum, and the key 4294967297 is 2^32 + 1, which cut to 32 bits would pass for
  // player 1. The two "w" members differ: a join's is a boolean and a listing's is a count, so
  // each refuses the other's form. The year 1500 is a proper date, but 64-bit nanoseconds from
  // 1970 reach back only to 1677.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"cmd":1,"Data":{}} trailing)",
      R"({"cmd":"5","Data":{}})",
      R"({"cmd":5.0,"Data":{}})",
      R"({"cmd":18446744073709551615,"Data":{}})",
      R"({"cmd":5,"Data":3})",
      R"({"cmd":5,"Data":{"m":5}})",
      R"({"cmd":5,"Data":{"p":"1"}})",
      R"({"cmd":5,"Data":{"p":1.5}})",
      R"({"cmd":5,"Data":{"p":2147483648}})",
      R"({"cmd":5,"Data":{"sp":-2147483649}})",
      R"({"cmd":10,"Data":{"s":9223372036854775808}})",
      R"({"cmd":10,"Data":{"st":1}})",
      R"({"cmd":9,"Data":{"p":{"x":"a"}}})",
      R"({"cmd":9,"Data":{"p":{"1.5":"a"}}})",
      R"({"cmd":9,"Data":{"p":{"4294967297":"a"}}})",
      R"({"cmd":9,"Data":{"p":{"1":3}}})",
      R"({"cmd":9,"Data":{"p":["a"]}})",
      R"({"cmd":12,"Data":{"m":{"1":{"M":"cells"}}}})",
      R"({"cmd":12,"Data":{"m":[]}})",
      R"({"cmd":7,"Data":{"l":{"ID":"1"}}})",
      R"({"cmd":7,"Data":{"w":1}})",
      R"({"cmd":7,"Data":{"l":{"ID":1,"w":true}}})",
      R"({"cmd":5,"Data":{"n":7}})",
      R"({"cmd":16,"Data":{"g":{"ID":1}}})",
      R"({"cmd":15,"Data":{"c":"yesterday"}})",
      R"({"cmd":15,"Data":{"c":1}})",
      R"({"cmd":15,"Data":{"c":"1500-01-01T00:00:00Z"}})",
  };
  for (const std::string& line : cases) {
    auto d = DecodeLine(line);
    EXPECT_FALSE(d.has_value()) << line;
  }
}

// Text that is not UTF-8 is taken with U+FFFD for each bad byte or unpaired surrogate, as
// peers in other languages read it; a backslash escaped before "u" is no escape.
TEST(CommandDecode, TextThatIsNotUtf8DecodesWithReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not sequence by sequence, so the three bytes of a raw surrogate
  // give three characters, while an escaped lone surrogate gives one. What follows the bad part
  // must survive: "A" after the unpaired high surrogate is kept. The cut sequence stands right
  // before the closing quote, which must not be taken for its missing byte.
  const std::pair<std::string, std::string> cases[] = {
      {"\xe9", r},  // Latin-1
      {"\xff\xfe", r + r},
      {"caf\xc3", "caf" + r},                   // cut sequence
      {"\xc0\xaf", r + r},                      // overlong
      {"\xed\xa0\x80", r + r + r},              // raw surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {R"(\ud800)", r},                         // lone high surrogate
      {R"(\udc00x)", r + "x"},                  // lone low surrogate
      {R"(\ud800\u0041)", r + "A"},             // high surrogate before no low one
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"(\\ud800)", R"(\ud800)"},              // an escaped backslash, then text
      {"ok \xc3\xa9", "ok \xc3\xa9"},
  };
  for (const auto& [text, want] : cases) {
    // The text is pasted in raw. Sent through the encoder, bad bytes would already be replaced and
    // backslashes escaped before the decoder saw them.
    const std::string line = "{\"cmd\":5,\"Data\":{\"m\":\"" + text + "\"}}";
    EXPECT_EQ(MustDecode(line), GameCommandAny(GameCommandMessage{.Message = want})) << text;
  }
  // In a member name too: the name is no longer "m", so the member is unknown.
  EXPECT_EQ(MustDecode("{\"cmd\":5,\"Data\":{\"m\xc3\":\"x\"}}"),
            GameCommandAny(GameCommandMessage{}));
}

// Puts the three possible outcomes into one string with a prefix for each, so an expected error
// and an expected record can sit in the same table. The record is shown by its encoding, so its
// entries appear in key order, whatever their order in the line.
std::string Describe(const std::expected<DecodedLine, Error>& d) {
  if (!d) return "err " + d.error().message;
  if (const auto* u = std::get_if<UnknownCommand>(&*d)) return "unknown " + std::to_string(u->code);
  return "ok " + EncodeData(std::get<GameCommandAny>(*d));
}

// Playfields are read while the line is parsed when "cmd" comes first, and from the parsed
// tree when "Data" does; both give what the tree-only decoder gave (pinned here): a repeated
// member's or entry's last value counts where it first appeared, errors in that order, and
// the server takes the first entry only.
TEST(CommandDecode, PlayfieldsAsTheTreeDecoderReadThem) {
  const std::string kNotArray =
      R"(err failed to decode UpdateMatrix: invalid playfield: failed to decode matrix: "M" is not an array)";
  const std::string kBad =
      "err failed to decode UpdateMatrix: invalid playfield: failed to decode matrix: ";
  const std::string kEmpty1 = R"(ok {"m":{"1":{"M":null,"P":null}}})";
  // 4097 zeros, one more than the limit. The case that uses them appends a text as well, making
  // 4098 elements; the count is reported and not the text, so the size is judged before the cells.
  std::string cells = "0";
  for (int i = 1; i < 4097; ++i) cells += ",0";
  std::string points = R"({"X":1})";
  // Brings the list to 65 points, one more than a piece's shape may have.
  for (int i = 1; i < 65; ++i) points += R"(,{"X":1})";
  // Expected outcomes under the default limits and under the server's, which differ when a line's
  // later entries matter.
  struct Case {
    std::string data, want, want_server;
  };
  // A replaced value is not judged: "1":{"M":"bad"} followed by "1":{} gives an empty playfield.
  // Repeats are settled before the server picks its first entry, so in the opposite order the
  // server fails too. Keys are compared as numbers afterwards: "01" means player 1, and the server
  // stops there, without seeing the bad entry 2. A repeated "pp" is replaced whole, not merged, so
  // X falls back to 0. Within a piece, the position's error is reported before the shape's,
  // although "pm" stands first in the text.
  const Case cases[] = {
      // Repeated entries and members.
      {R"({"m":{"1":{},"1":{"M":"bad"}}})", kNotArray, kNotArray},
      {R"({"m":{"1":{"M":"bad"},"1":{}}})", kEmpty1, kEmpty1},
      {R"({"m":{"1":{"M":"bad"}},"m":{"2":{}}})", R"(ok {"m":{"2":{"M":null,"P":null}}})",
       R"(ok {"m":{"2":{"M":null,"P":null}}})"},
      {R"({"m":{"2":{"pn":"b"},"1":{"pn":"a"}}})",
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"a"},"2":{"M":null,"P":null,"pn":"b"}}})",
       R"(ok {"m":{"2":{"M":null,"P":null,"pn":"b"}}})"},
      {R"({"m":{"01":{"pn":"a"},"1":{"pn":"b"},"2":{"M":5}}})", kNotArray,
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"a"}}})"},
      {R"({"m":{"1":{"M":[1,2,3],"M":null,"P":{"pp":null},"P":{"pp":{"X":1},"pp":{"Y":2}}}}})",
       R"(ok {"m":{"1":{"M":null,"P":{"pp":{"X":0,"Y":2}}}}})",
       R"(ok {"m":{"1":{"M":null,"P":{"pp":{"X":0,"Y":2}}}}})"},
      {R"({"m":{"1":{"go":1,"pn":5,"go":true}}})", kBad + R"(member "pn" is not a text)",
       kBad + R"(member "pn" is not a text)"},
      {R"({"m":{"1":{"go":1,"pn":5}}})", kBad + R"(member "go" is not a boolean)",
       kBad + R"(member "go" is not a boolean)"},
      {R"({"m":{"2":"pl\u00e9","2":{"pn":"b"}}})", R"(ok {"m":{"2":{"M":null,"P":null,"pn":"b"}}})",
       R"(ok {"m":{"2":{"M":null,"P":null,"pn":"b"}}})"},
      // Nested junk, huge numbers, escapes.
      {R"({"m":{"1":{"M":[1,[2,[3]],{"a":1},1.5,true,null,"x",2147483648]}}})",
       kBad + "cell 1 is not a 32-bit integer", kBad + "cell 1 is not a 32-bit integer"},
      {R"({"m":{"1":{"M":[)" + cells + R"(,"x"]}}})", kBad + "4098 cells, more than 4096",
       kBad + "4098 cells, more than 4096"},
      {R"({"m":{"1":{"sp":18446744073709551616}}})", kBad + R"(member "sp" is not an integer)",
       kBad + R"(member "sp" is not an integer)"},
      {R"({"m":{"1":{"gs":9223372036854775808,"mc":-9223372036854775808}}})",
       kBad + R"(member "gs" out of range)", kBad + R"(member "gs" out of range)"},
      {R"({"m":{"1":{"p\u006e":"\u00e9\ud83d\ude00","ty":-0}}})",
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"é😀"}}})",
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"é😀"}}})"},
      {R"({"m":{"1":{"zz":[[{"a":[1,{"b":null}]}]],"pn":"a","go":true}}})",
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"a","go":true}}})",
       R"(ok {"m":{"1":{"M":null,"P":null,"pn":"a","go":true}}})"},
      {R"({"m":{"1":5}})", kBad + "not an object", kBad + "not an object"},
      {R"({"m":{"1":null,"2":[{"M":[]}]}})", kBad + "not an object", R"(ok {"m":{"1":null}})"},
      {R"({"m":{"1":{"P":{"pm":[5,{"X":"a"}],"pg":"x","pp":[1]}}}})",
       kBad + "invalid piece position: point is not an object",
       kBad + "invalid piece position: point is not an object"},
      {R"({"m":{"1":{"P":{"pm":[)" + points + "]}}}}",
       kBad + "invalid piece shape: shape has 65 points, more than 64",
       kBad + "invalid piece shape: shape has 65 points, more than 64"},
      {R"({"m":{"1":{"P":{"pg":"x","pr":2147483648,"ps":3}}}})",
       kBad + R"(invalid piece: member "pg" is not an integer)",
       kBad + R"(invalid piece: member "pg" is not an integer)"},
      {R"({"m":{"x":{},"1":{}}})",
       R"(err failed to decode UpdateMatrix: table key "x" is not a 32-bit integer)",
       R"(err failed to decode UpdateMatrix: table key "x" is not a 32-bit integer)"},
      {R"({"sp":9,"m":{"-5":{"M":[3,17,-1],"pn":"n"}}})",
       R"(ok {"sp":9,"m":{"-5":{"M":[3,17,-1],"P":null,"pn":"n"}}})",
       R"(ok {"sp":9,"m":{"-5":{"M":[3,17,-1],"P":null,"pn":"n"}}})"},
  };
  for (const Case& c : cases) {
    // Each case runs with "cmd" first and with "Data" first, to take both reading routes with one
    // expected result.
    for (const std::string& line :
         {R"({"cmd":12,"Data":)" + c.data + "}", R"({"Data":)" + c.data + R"(,"cmd":12})"}) {
      EXPECT_EQ(Describe(DecodeLine(line)), c.want) << line.substr(0, 200);
      EXPECT_EQ(Describe(DecodeLine(line, kServerDecodeLimits)), c.want_server)
          << line.substr(0, 200);
    }
  }
  // A "cmd" repeated or changed after "Data" decodes the Data as the last one says.
  EXPECT_EQ(Describe(DecodeLine(R"({"cmd":12,"Data":{"m":{"1":{"pn":"a"}}},"cmd":5})")),
            R"(err failed to decode Message: member "m" is not a text)");
  // Here the code becomes 12 only after the Data has gone by, so the playfields must still be
  // available for decoding at the end of the line.
  EXPECT_EQ(Describe(DecodeLine(R"({"cmd":5,"Data":{"m":{"1":{"pn":"a"}}},"cmd":12})")),
            R"(ok {"m":{"1":{"M":null,"P":null,"pn":"a"}}})");
  // The second Data replaces the first as a whole. Playfield 1 may already have been read by then
  // and must not stay in the result beside playfield 2.
  EXPECT_EQ(
      Describe(DecodeLine(R"({"cmd":12,"Data":{"m":{"1":{"pn":"a"}}},"Data":{"m":{"2":{}}}})")),
      R"(ok {"m":{"2":{"M":null,"P":null}}})");
}

// A line cut anywhere is an error, whatever was read of its playfields by then.
TEST(CommandDecode, TruncatedPlayfieldLinesFail) {
  // The quote in the name puts a backslash escape in the line, and the null playfield puts a bare
  // word there, so that some cuts fall inside each.
  std::string line = Line(GameCommandUpdateMatrix{
      .Matrixes = {{1, Playfield("a\"b", true)}, {2, nullptr}, {3, Playfield("c", false)}}});
  // The newline must go first: with it on, the longest prefix would be the complete JSON object
  // and would rightly decode.
  line.pop_back();
  // Shows that the uncut line is good, so that the failures below come from the cut alone.
  ASSERT_TRUE(DecodeLine(line).has_value());
  for (std::size_t n = 0; n < line.size(); ++n) {
    EXPECT_FALSE(DecodeLine(std::string_view(line).substr(0, n)).has_value()) << n;
  }
}

TEST(CommandDecode, TooDeepNestingFails) {
  std::string deep = R"({"cmd":5,"Data":{"zz":)";
  for (int i = 0; i < 10000; ++i) deep += '[';
  EXPECT_FALSE(DecodeLine(deep).has_value());
}

// What a decode gave, as text: the error, the unknown code, or the record's code and Data.
std::string Outcome(const std::expected<DecodedLine, Error>& d) {
  if (!d) return "error: " + d.error().message;
  if (const auto* u = std::get_if<UnknownCommand>(&*d)) return "unknown " + std::to_string(u->code);
  const auto& c = std::get<GameCommandAny>(*d);
  // The command's name is needed because different records can have the same Data: an empty ping
  // and an empty pong are both "{}".
  return String(CommandOf(c)) + " " + EncodeData(c);
}

// Plain lines skip the general JSON parser; whatever the form of a line, the outcome (record,
// error text) must be the general parser's.
TEST(CommandDecode, QuickScanAgreesWithTheGeneralParser) {
  std::string report = Line(GameCommandUpdateMatrix{
      .Matrixes = {{1, Playfield("ann", true)}, {2, nullptr}, {3, Playfield("bo", false)}}});
  report.pop_back();
  // No expected results stand here, since the general parser's answer is the expectation; a line
  // may be valid, malformed or valid with an unfit value. The cases turn on what a fast scanner
  // easily gets wrong: -0 and leading zeros, fractions and exponents, nine against ten digits, the
  // ends of the 32 and 64-bit ranges, blanks between tokens, missing or extra commas and braces,
  // and members that are repeated or out of order.
  const std::string cases[] = {
      report,
      R"({"cmd":12,"Data":{"m":{"0":{"M":[0,1,2,-0,15,16,2147483647,-2147483648],"P":null}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2147483648]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[999999999,1000000000,0,00,01,7.5,3e0,-4,[5],"6",null,true]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2],"M":[3],"pn":"x","pn":"y"},"0":null}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"P":{"pm":[{"x":1,"y":2},{"x":01}]}}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1.0,2e1,-1]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"sp":123456789012345678,"mc":1234567890123456789}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"gs":9223372036854775807,"gr":-9223372036854775808}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"gs":18446744073709551615}}}})",
      R"({"cmd":12,"Data":{"m":{"x":{}}}})",
      R"({"Data":{"m":{"0":{"M":[1]}}},"cmd":12})",
      R"({"cmd":12,"cmd":5,"Data":{"m":"hi"}})",
      " \t\r\n{ \"cmd\" : 12 , \"Data\" : { \"m\" : { \"0\" : { \"M\" : [ 1 , 2 ] } } } } \n",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2,]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1 2]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2]}}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2]}}}} x)",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2]/**/}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2]}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"pn":"tab\there","go":true,"ty":1}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"pn":"\u00e9","go":tru}}}})",
      "{\"cmd\":5,\"Data\":{\"m\":\"caf\xc3\xa9 \xff\"}}",
      R"({"cmd":5,"Data":{"m":"a","p":-0,"sp":7}})",
      R"({"cmd":5,"Data":{"m":"a","p":-}})",
      R"({"cmd":5,"Data":{"m":"a","p":+1}})",
      R"({"cmd":4,"Data":{"n":null,"p":false}})",
      R"({"cmd":10,"Data":{"s":-9007199254740993,"st":true}})",
      R"({"cmd":13,"Data":{"l":3}})",
      R"({"cmd":16,"Data":{"g":[{"ID":1,"n":"a"},null,{"ID":2,"pl":4}]}})",
      R"({"cmd":9,"Data":{"p":{"1":"a","2":null}}})",
      R"({"cmd":99,"Data":[]})",
      R"({})",
      R"([])",
      "",
      "   ",
      R"({"cmd":12,"Data":{"m":{"0":{"zz":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}}}})",
  };
  std::string many = R"({"cmd":12,"Data":{"m":{"0":{"M":[)";  // more cells than are taken
  for (int i = 0; i < 5000; ++i) many += i == 0 ? "1" : ",1";
  many += "]}}}}";
  std::vector<std::string> lines(std::begin(cases), std::end(cases));
  lines.push_back(many);
  // Playfields read whole by the quick path: runs of cells around its block size and the
  // limit, with one odd cell somewhere in the run, and odd members beside plain ones.
  const auto with_cells = [](int n, std::string odd, int at) {
    std::string s = R"({"cmd":12,"Data":{"m":{"7":{"M":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      // 5 and 16 share no factor, so the values run through all of 0 to 15 in the order 0, 5, 10,
      // 15, 4 and so on, mixing cells of one and two digits. The odd text is pasted as it is: an
      // empty one gives "[]" for a run of one, a trailing comma at the end of a longer run and two
      // commas in a row in its middle.
      s += i == at ? odd : std::to_string(i * 5 % 16);
    }
    return s +
           R"(],"P":{"pp":{"X":4,"Y":20},"pm":[{"X":0,"Y":0},{"X":1,"Y":0}],"ps":13},"pn":"z"}}}})";
  };
  for (const int n : {1, 255, 256, 257, 4096, 4097}) {
    // The plain run, as cell 0 is "0" anyway.
    lines.push_back(with_cells(n, "0", 0));
    for (const char* odd : {"01", "00", "-3", "-0", "99", "100", "2147483647", "2147483648",
                            "-2147483649", "1.0", "2e1", " 5", "5 ", "[5]", "\"5\"", ""}) {
      // An odd cell at the very end tests what is left over after the full blocks; the one in the
      // middle has plain cells on both sides, which must not be lost or read twice when the quick
      // path gives up.
      lines.push_back(with_cells(n, odd, n - 1));
      lines.push_back(with_cells(n, odd, n / 2));
    }
  }
  // Mixes entries the quick path can take with ones it may not, in both orders. If it gives up at
  // the second playfield, the first must come out once and unchanged, and an error there must read
  // as if the general parser had met it.
  const std::string more[] = {
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2)",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1,2]})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[],"P":null,"go":false}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1]},"1":{"M":[1 ]},"2":{"M":[2]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1]},"0":{"M":[2]},"1":null}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1]},"1":{"M":[1.5]}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"M":[1],"M":[2],"pn":"a"}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"pn":null,"go":null,"ty":2147483648}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"P":{"pp":{"X":1,"X":2},"pm":null}}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"P":{"pm":[{"X":2147483648}]}}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"gs":9223372036854775808,"gr":-9223372036854775809}}}})",
      R"({"cmd":12,"Data":{"m":{"0":{"gs":9223372036854775807,"gr":-9223372036854775808}}}})",
      R"({"cmd":12,"Data":{"x":{"0":{"M":[1]}},"m":{"0":{"M":[3]}}}})",
      R"({"cmd":5,"Data":{"m":{"0":{"M":[1]}}}})",
      R"({"Data":{"m":{"0":{"M":[1]}}},"cmd":12,"cmd":12})",
  };
  lines.insert(lines.end(), std::begin(more), std::end(more));
  // The envelope of a report around plain playfields.
  const std::string field = R"({"M":[1,12],"P":null,"pn":"q"})";
  // F stands for the plain playfield's text. The keys cover repeats, a leading zero, signs, an
  // empty key, nine and ten digits and one past the 32-bit maximum; the rest break the punctuation
  // between entries or put an unusual playfield before or after a plain one.
  for (const std::string table :
       {"", R"("0":F)", R"("1":F,"2":null,"3":F)", R"("1":F,"1":null)", R"("1":null,"1":F)",
        R"("01":F)", R"("-1":F)", R"("+1":F)", R"("999999999":F)", R"("1000000000":F)",
        R"("2147483648":F)", R"("":F)", R"("1":F,)", R"("1":F "2":F)", R"("1" :F)", R"("1":nul)",
        R"("1":F,"2":{"M":[1 ]})", R"("1":{"M":[1 ]},"2":F)"}) {
    std::string t = table;
    // The search restarts at the beginning each time, so the inserted text must not contain a
    // capital F itself, or the loop would not end.
    for (std::size_t at; (at = t.find('F')) != std::string::npos;) t.replace(at, 1, field);
    // Three braces close the table, the Data and the line. The other tails are one brace short,
    // one too many, a blank or carriage return after the end, and a further member in Data after
    // the table.
    for (const std::string tail : {"}}}", "}}", "}}}}", "}}} ", "}}}\r", "},\"x\":1}}"}) {
      lines.push_back(R"({"cmd":12,"Data":{"m":{)" + t + tail);
    }
  }
  // Seventy playfields in one line, each with its own key, to test a table much longer than those
  // above.
  std::string crowd = R"({"cmd":12,"Data":{"m":{)";
  for (int id = 0; id < 70; ++id) crowd += (id ? ",\"" : "\"") + std::to_string(id) + "\":" + field;
  lines.push_back(crowd + "}}}");
  // A member before "m", where the other envelopes start with the table at once.
  lines.push_back(R"({"cmd":12,"Data":{"sp":4,"m":{"1":)" + field + "}}}");
  std::string points = R"({"cmd":12,"Data":{"m":{"0":{"P":{"pm":[)";
  for (int i = 0; i < 65; ++i) points += i ? ",{}" : "{}";
  lines.push_back(points + "]}}}}}");
  for (const DecodeLimits base : {DecodeLimits{}, kServerDecodeLimits}) {
    // The copy differs from the base in this one flag, so the size and entry limits are the same
    // for both decodes and a different outcome can come only from the way the line was read.
    DecodeLimits general = base;
    general.general_parser_only = true;
    for (const std::string& line : lines) {
      EXPECT_EQ(Outcome(DecodeLine(line, base)), Outcome(DecodeLine(line, general))) << line;
    }
  }
  // The report itself is taken, with every playfield.
  EXPECT_THAT(Outcome(DecodeLine(report)), HasSubstr("\"pn\":\"bo\""));
}

TEST(DateTime, Format) {
  // Trailing zeros of the fraction are dropped, and the fraction too when it is zero: 10 ns gives
  // .00000001, eight digits. Half a second before 1970 must round down to 23:59:59 and then add
  // .5, where plain division would round towards zero. February 29, 2000 tests the rule that a
  // century divisible by 400 is a leap year.
  const std::pair<std::optional<clock::WallTime>, std::string> cases[] = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1766300000123456789), "2025-12-21T06:53:20.123456789Z"},
      {At(1766300000500000000), "2025-12-21T06:53:20.5Z"},
      {At(1766300000000000010), "2025-12-21T06:53:20.00000001Z"},
      {At(-500'000'000), "1969-12-31T23:59:59.5Z"},
      {At(951782400'000000000), "2000-02-29T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(FormatRFC3339(t), want);
    auto back = ParseRFC3339(want);
    ASSERT_TRUE(back.has_value()) << want;
    // ParseRFC3339 gives two layers: the outer one tells whether the text is valid, the inner one
    // whether a time is set. The year 1 text is valid and reads back as an unset time, equal to
    // the nullopt it came from.
    EXPECT_EQ(*back, t) << want;
  }
}

// The server writes its creation time in its local zone: the wall time there and the
// offset, "Z" for UTC; the instant reads back the same.
TEST(DateTime, FormatInAZone) {
  struct Case {
    std::int32_t offset;
    std::string want;
  };
  // Offsets are seconds east of UTC. For -5:30 the sum is -18000 - 1800 = -19800, and 06:53:20
  // becomes 01:23:20 the same day; 18 hours east passes midnight, so the date has to move as well.
  const Case cases[] = {
      {0, "2025-12-21T06:53:20.5Z"},
      {3600, "2025-12-21T07:53:20.5+01:00"},
      {-5 * 3600 - 30 * 60, "2025-12-21T01:23:20.5-05:30"},
      {18 * 3600, "2025-12-22T00:53:20.5+18:00"},  // the next day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(1766300000500000000), c.offset), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, std::optional<clock::WallTime>(At(1766300000500000000)));
  }
  // An unset time keeps its fixed text whatever the offset. Shifted to 01:00:00+01:00 it would no
  // longer be the text that stands for unset.
  EXPECT_EQ(FormatRFC3339(std::nullopt, 3600), "0001-01-01T00:00:00Z");
  const GameCommandStats stats{.Created = At(0), .CreatedOffset = 7200, .Players = 1};
  EXPECT_EQ(EncodeData(stats), R"({"c":"1970-01-01T02:00:00+02:00","p":1})");

  const char* saved = std::getenv("TZ");
  // Copied at once, because setenv may overwrite or free the storage that getenv points to.
  // Afterwards the pointer serves only to tell whether TZ was set.
  const std::string old = saved ? saved : "";
  // POSIX zone strings count westward, opposite to the offsets used here: "XXX-10" is ten hours
  // east, +36000 seconds, and "YYY+3:30" is west, -12600.
  for (const auto& [zone, offset] :
       {std::pair{"UTC", 0}, {"XXX-10", 36000}, {"YYY+3:30", -12600}}) {
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
    EXPECT_EQ(LocalUtcOffset(At(1766300000500000000)), offset) << zone;
  }
  // An unset TZ is removed again instead of being set to an empty text, which the C library treats
  // differently. The checks in the loop are EXPECTs, so a mismatch does not skip this restoring.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DateTime, Parse) {
  // The offset is subtracted to reach UTC: noon at +12:30 is 45000 seconds earlier than noon UTC,
  // and at -01:00 it is 3600 later. Digits past the ninth of a fraction are cut off, and ".01"
  // means 10 ms, not 1 ns. Lower-case "t" and "z" are accepted.
  const std::pair<std::string, std::int64_t> ok[] = {
      {"2000-02-29T12:00:00+12:30", 951825600'000000000 - 45000'000000000},
      {"2000-02-29t12:00:00z", 951825600'000000000},
      {"2000-02-29T12:00:00-01:00", 951825600'000000000 + 3600'000000000},
      {"1970-01-01T00:00:00.1234567891234Z", 123456789},
      {"1970-01-01T00:00:00.01Z", 10'000'000},
  };
  for (const auto& [text, ns] : ok) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, std::optional(At(ns))) << text;
  }
  // Each text misses by one thing, such as February 29 in a common year, second 60, no zone, a
  // blank for the "T", a point without digits, an offset without its colon or a trailing blank.
  // The years 1000 and 9999 are well formed but lie outside what 64-bit nanoseconds from 1970 can
  // hold, about 1677 to 2262.
  const std::string bad[] = {
      "2023-02-29T00:00:00Z",     "2000-13-01T00:00:00Z",  "2000-01-00T00:00:00Z",
      "2000-01-01T24:00:00Z",     "2000-01-01T00:60:00Z",  "2000-01-01T00:00:60Z",
      "2000-01-01T00:00:00",      "2000-01-01 00:00:00Z",  "2000-01-01T00:00:00.Z",
      "2000-01-01T00:00:00+0100", "2000-01-01T00:00:00Z ", "20000-01-01T00:00:00Z",
      "1000-01-01T00:00:00Z",     "9999-12-31T23:59:59Z",  "",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

// Whatever bytes a text holds, the encoder writes valid JSON, so encoding never fails.
TEST(JSONString, AlwaysValidAndFaithfulForUTF8) {
  // The last pair gives its length, since a string built from the bare literal would end at the
  // zero byte and the test would lose it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"é☃😀", "é☃😀"},
      {"\x7f\x1b[31m", "\x7f\x1b[31m"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xc3", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    boost::system::error_code ec;
    // A separate JSON parser reads the result, quotes included, as a whole document, so an
    // unescaped control character or a bad byte would show up as a parse error.
    boost::json::value v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    EXPECT_EQ(std::string(v.as_string()), want);
  }
}

TEST(SplitEncoding, UpdateMatrixLinesStayUnderTheLimit) {
  GameCommandUpdateMatrix c;
  for (int id = 1; id <= 128; ++id) c.Matrixes[id] = Playfield("player" + std::to_string(id), true);
  const std::string whole = EncodeData(c);
  // Makes sure the playfields together exceed the largest limit below; otherwise that round would
  // not need to split anything.
  ASSERT_GT(whole.size(), 65535u);

  // 10 bytes is less than a single playfield takes. Each one then gets a line of its own that
  // exceeds the limit, as a playfield is not cut in pieces.
  for (std::size_t limit : {std::size_t{65535}, std::size_t{3000}, std::size_t{10}}) {
    const auto lines = EncodeUpdateMatrixLines(c, limit);
    std::map<std::int32_t, std::string> seen;
    for (const EncodedCommand& e : lines) {
      EXPECT_EQ(e.code, Command::UpdateMatrix);
      GameCommandAny back = MustDecode(std::string_view(*e.line).substr(0, e.line->size() - 1));
      const auto& part = std::get<GameCommandUpdateMatrix>(back);
      // A line holds more than one playfield only when they fit together.
      if (part.Matrixes.size() > 1) {
        // The limit counts the JSON without its closing newline.
        EXPECT_LE(e.line->size() - 1, limit);
      }
      // Each playfield is stored as the encoding of a record holding it alone, which makes it
      // comparable however it was grouped. emplace reports false for an id already there, so a
      // playfield sent twice fails here, and the size check after the loop catches one left out.
      for (const auto& [id, m] : part.Matrixes) {
        EXPECT_TRUE(
            seen.emplace(id, EncodeData(GameCommandUpdateMatrix{.Matrixes = {{id, m}}})).second);
      }
    }
    ASSERT_EQ(seen.size(), c.Matrixes.size()) << limit;
    for (const auto& [id, text] : seen) {
      EXPECT_EQ(text, EncodeData(GameCommandUpdateMatrix{.Matrixes = {{id, c.Matrixes[id]}}}));
    }
  }
  // Small enough: one line, identical to the plain encoding.
  GameCommandUpdateMatrix small{
      .Matrixes = {{1, Playfield("a", true)}, {2, Playfield("b", false)}}};
  const auto one = EncodeUpdateMatrixLines(small, 65535);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*one[0].line, Line(small));
}

TEST(SplitEncoding, ListGamesKeepsTheLeadingGamesThatFit) {
  GameCommandListGames c;
  for (int i = 1; i <= 50; ++i)
    c.Games.push_back({.ID = i, .Name = std::string(40, 'g'), .Players = 50 - i});
  // With room for everything, the fitting encoder must give the same bytes as the plain one.
  EXPECT_EQ(*EncodeListGamesFitting(c, 65535).line, Line(c));

  // Worked through: the empty envelope with "g" takes 26 bytes and each of the first games 62,
  // plus commas. Seven games make 26 + 434 + 6 = 466 bytes, eight make 529, so seven should
  // remain.
  const EncodedCommand cut = EncodeListGamesFitting(c, 500);
  EXPECT_LE(cut.line->size() - 1, 500u);
  const auto back = std::get<GameCommandListGames>(MustDecode(*cut.line));
  ASSERT_FALSE(back.Games.empty());
  // Has to be an ASSERT before the larger list is built below: that one takes one game more than
  // came back, and its end iterator stays within c.Games only if something was cut.
  ASSERT_LT(back.Games.size(), c.Games.size());
  EXPECT_TRUE(std::equal(back.Games.begin(), back.Games.end(), c.Games.begin()));
  // One more game would not have fitted.
  GameCommandListGames more{.Games = {c.Games.begin(), c.Games.begin() + back.Games.size() + 1}};
  EXPECT_GT(Line(more).size() - 1, 500u);

  // Even the bare envelope, at 20 bytes, is over this limit. The result is still a valid line with
  // an empty list, so a caller cannot count on the limit when it is that small.
  EXPECT_EQ(*EncodeListGamesFitting(c, 10).line, "{\"cmd\":16,\"Data\":{}}\n");
}

}  // namespace
}  // namespace quadrel::game
