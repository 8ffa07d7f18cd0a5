/*
 * Pins the exact text of a written playfield and holds the ways of writing and reading it against
 * each other. Encode compares the two writers wherever it is used. On the reading side the
 * streamed reader is checked against a parsed value, and the plain-form reader against the
 * streamed one. Records are mostly compared by writing them out again, so a fault in a writer can
 * show up in a reading test too.
 */
#include "pkg/mino/matrix_json.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/mino/matrix_testing.h"

namespace quadrel::mino {
namespace {

namespace json = boost::json;
using namespace quadrel::mino::testing;

std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s;
}

// Both writers must give the same text.
std::string Encode(const Matrix& m) {
  const std::string via_value = json::serialize(MarshalMatrix(m));
  const std::string direct = MarshalJSON(m);
  // A difference is recorded without ending the test, and the direct text goes back for the
  // caller's own check.
  EXPECT_EQ(via_value, direct);
  return direct;
}

// Ten columns by 20 rows and 4 buffer rows: the 240 cells the expected texts count on.
std::shared_ptr<Matrix> Playfield() {
  return NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
}

TEST(MatrixJsonTest, FreshPlayfieldHasOnlyCellsAndNullPiece) {
  EXPECT_EQ(Encode(*Playfield()), "{\"M\":[" + Zeros(240) + "],\"P\":null}");
  // Without sizes the record holds no cells, and an empty list is written as null, not as [].
  auto read = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  EXPECT_EQ(Encode(*read), R"({"M":null,"P":null})") << "no cell list";
}

// Cells are written in place, one or two digits for the usual codes; any other code the
// record holds is written whole.
TEST(MatrixJsonTest, CellCodesOfEveryWidth) {
  auto m = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  // The codes sit on both sides of each change of width: 9 and 10, 99 and 100, the sign, and the
  // two ends of 32 bits.
  for (std::int32_t code : {0, 9, 10, 16, 99, 100, -1, -10, INT32_MIN, INT32_MAX}) {
    m->M.push_back(static_cast<Block>(code));
  }
  EXPECT_EQ(Encode(*m), R"({"M":[0,9,10,16,99,100,-1,-10,-2147483648,2147483647],"P":null})");
  // Appending must leave what the caller already has in out untouched.
  std::string out = "prefix";
  AppendMatrixJSON(*m, out);
  EXPECT_EQ(out, "prefix" + MarshalJSON(*m));
}

// Every member at its widest, as the text is written in place within bounds worked out
// beforehand: the same text as Boost.JSON's writer gives.
TEST(MatrixJsonTest, WidestValuesAreWrittenWhole) {
  auto m = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  // Each of these cells takes 11 characters, the longest a 32-bit code can be; with a comma or
  // bracket after each that is 4096 * 12 = 49152 bytes.
  m->M.assign(kMaxWireCells, static_cast<Block>(INT32_MIN));
  Mino wide;
  for (std::size_t i = 0; i < kMaxWirePoints; ++i) {
    wide.Points.push_back(i % 2 ? Point{INT32_MIN, INT32_MIN} : Point{INT32_MAX, -1});
  }
  m->P = NewPiece(wide, INT32_MIN, INT32_MIN);
  m->P->Ghost = static_cast<Block>(INT32_MIN);
  m->P->Solid = static_cast<Block>(INT32_MIN);
  m->P->Rotation = INT32_MIN;
  m->PlayerName = std::string(300, '\x1f') + "\\\"plain";
  m->Type = static_cast<MatrixType>(INT32_MIN);
  m->Combo = m->LinesCleared = m->GarbageSent = m->GarbageReceived = m->Speed = INT64_MIN;
  m->GameOver = true;
  // Run with an empty and a non-empty out, since writing in place must start at the old end, not
  // at 0.
  for (const std::string prefix : {"", "x"}) {
    std::string out = prefix;
    AppendMatrixJSON(*m, out);
    EXPECT_EQ(out, prefix + Encode(*m));
  }
  // A piece without points has no "pm": the 64 characters compared end just after "pg", which
  // follows "pp" directly.
  m->P->Shape = {};
  m->M.assign(3, static_cast<Block>(99));
  EXPECT_EQ(Encode(*m).substr(0, 64),
            R"({"M":[99,99,99],"P":{"pp":{"X":-2147483648,"Y":-2147483648},"pg")");
}

TEST(MatrixJsonTest, PieceMembers) {
  auto m = Playfield();
  m->P = NewPiece(kT, 4, 20);
  std::string text = Encode(*m);
  // An unturned piece has no "pr"; the zero rotation is left out like the playfield's zero
  // counters.
  const std::string piece =
      R"({"pp":{"X":4,"Y":20},"pm":[{"X":0,"Y":0},{"X":1,"Y":0},{"X":2,"Y":0},{"X":1,"Y":1}],)"
      R"("pg":6,"ps":13})";
  // The brace added after the piece closes the playfield, so this also shows that nothing follows
  // "P".
  EXPECT_NE(text.find(",\"P\":" + piece + "}"), std::string::npos) << text;

  // One clockwise turn takes the rotation from 0 to 1, which makes "pr" appear.
  ASSERT_TRUE(m->RotatePiece(1, kRotateCW));
  text = Encode(*m);
  EXPECT_NE(text.find(R"("pg":6,"ps":13,"pr":1})"), std::string::npos) << text;
}

TEST(MatrixJsonTest, MembersInOrderAndLeftOutWhenZero) {
  auto m = Playfield();
  m->M.assign(240, BlockEmpty);
  m->PlayerName = "Bob \"the\"\n\x01";
  m->Type = MatrixPreview;
  m->Combo = 2;
  m->LinesCleared = 3;
  m->GarbageSent = 4;
  m->GarbageReceived = 5;
  // A negative number is written: only zero is left out.
  m->Speed = -6;
  m->GameOver = true;
  m->M[0] = static_cast<Block>(15);
  m->M[1] = static_cast<Block>(-1);
  const std::string text = Encode(*m);
  EXPECT_EQ(text.substr(0, 14), R"({"M":[15,-1,0,)");
  // Compared from the end of the cells to the last brace, which fixes the order of the members and
  // leaves no room for an extra one.
  EXPECT_EQ(text.substr(text.find("],\"P\"")),
            R"(],"P":null,"pn":"Bob \"the\"\n\u0001","ty":1,"mc":2,"lc":3,"gs":4,"gr":5,)"
            R"("sp":-6,"go":true})");

  m->GameOver = false;
  m->Speed = 0;
  m->Combo = 0;
  EXPECT_EQ(Encode(*m).find("\"go\""), std::string::npos);
  EXPECT_EQ(Encode(*m).find("\"sp\""), std::string::npos);
  EXPECT_EQ(Encode(*m).find("\"mc\""), std::string::npos);
}

TEST(MatrixJsonTest, RoundTripKeepsTheTravellingFields) {
  auto m = Playfield();
  m->AttachBag(OnlyBag(kT));
  ASSERT_TRUE(m->TakePiece());
  // One turn the other way from rotation 0 wraps to 3, the value expected after reading.
  ASSERT_TRUE(m->RotatePiece(1, kRotateCCW));
  m->AddTestBlocks();
  m->PlayerName = "\xc3\xa9t\xc3\xa9";  // UTF-8 passes through
  m->Combo = 9;
  m->GarbageSent = INT64_MAX;
  m->GarbageReceived = INT64_MIN;
  m->Speed = 77;
  m->PendingGarbage = 4;  // does not travel
  // Must come after the combo is set: ending the game puts it back to 0, which is what the reader
  // is expected to find.
  m->SetGameOver();

  auto read = UnmarshalMatrixJSON(MarshalJSON(*m));
  ASSERT_TRUE(read.has_value()) << read.error().What();
  const Matrix& r = **read;
  EXPECT_EQ(r.M, m->M);
  ASSERT_NE(r.P, nullptr);
  EXPECT_EQ(r.P->Position, m->P->Position);
  EXPECT_EQ(r.P->Shape, m->P->Shape);
  EXPECT_EQ(r.P->Ghost, m->P->Ghost);
  EXPECT_EQ(r.P->Solid, m->P->Solid);
  EXPECT_EQ(r.P->Rotation, 3);
  EXPECT_EQ(r.PlayerName, m->PlayerName);
  EXPECT_EQ(r.Combo, 0) << "game over closed the combo";
  EXPECT_EQ(r.GarbageSent, INT64_MAX);
  EXPECT_EQ(r.GarbageReceived, INT64_MIN);
  EXPECT_EQ(r.Speed, 77);
  EXPECT_TRUE(r.GameOver);
  EXPECT_EQ(r.PendingGarbage, 0);
  EXPECT_EQ(r.W, 0) << "sizes do not travel";
  // Writing the read record again also covers travelling members not compared one by one above.
  EXPECT_EQ(MarshalJSON(r), MarshalJSON(*m));

  // And the read record is taken over as a peer's playfield.
  auto theirs = Playfield();
  theirs->Replace(r);
  EXPECT_EQ(theirs->M, m->M);
  // Compares the pointers, not the pieces: Replace shares the read record's piece instead of
  // copying it.
  EXPECT_EQ(theirs->P, r.P);
}

TEST(MatrixJsonTest, ReadingIgnoresUnknownAndLeavesAbsentZero) {
  // The unknown "zz" comes first and holds an object inside an array, so the reader must follow
  // the nesting to find "sp" after it.
  auto read = UnmarshalMatrixJSON(
      R"({"zz":[1,{"a":2}],"sp":12,"M":null,"P":null,"pn":null,"go":null,"future":true})");
  ASSERT_TRUE(read.has_value()) << read.error().What();
  const Matrix& r = **read;
  EXPECT_EQ(r.Speed, 12);
  EXPECT_TRUE(r.M.empty());
  EXPECT_EQ(r.P, nullptr);
  EXPECT_EQ(r.PlayerName, "");
  EXPECT_FALSE(r.GameOver);
  EXPECT_EQ(r.Combo, 0);
  EXPECT_EQ(r.Type, MatrixPlayfield);

  // An absent "M" or "P" reads the same as a null one.
  auto empty = UnmarshalMatrixJSON("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(MarshalJSON(**empty), R"({"M":null,"P":null})");
}

TEST(MatrixJsonTest, HostileInputIsAnError) {
  // Some values are chosen to pass if they were merely cut to size: 4294967296 is 2^32 and would
  // become 0 in 32 bits, and 18446744073709551615 fits 64 bits only without a sign.
  const char* cases[] = {
      R"([])",
      R"({"M":"x"})",
      R"({"M":[1.5]})",
      R"({"M":[2147483648]})",
      R"({"M":[-2147483649]})",
      R"({"M":[true]})",
      R"({"P":5})",
      R"({"P":{"pp":{"X":4294967296,"Y":0}}})",
      R"({"pn":5})",
      R"({"go":1})",
      R"({"ty":2147483648})",
      R"({"sp":1e30})",
      R"({"sp":18446744073709551615})",
      R"({"gs":"3"})",
      R"({"M":[0,0)",
      R"({} {})",
      "{\"pn\":\"\xff\"}",
  };
  for (const char* text : cases) {
    auto read = UnmarshalMatrixJSON(text);
    EXPECT_FALSE(read.has_value()) << text;
    if (!read) {
      // Faults of the syntax and of the members must carry the same prefix.
      EXPECT_EQ(read.error().What().rfind("failed to decode matrix: ", 0), 0u) << text;
    }
  }
  // One cell over the limit, each of them valid by itself, so only the count can be the reason.
  std::string huge = "{\"M\":[" + Zeros(static_cast<int>(kMaxWireCells) + 1) + "]}";
  EXPECT_FALSE(UnmarshalMatrixJSON(huge).has_value());
  // Odd but well-formed values are kept for Replace and the screen to judge.
  auto odd = UnmarshalMatrixJSON(R"({"M":[99,-7],"P":{"pp":{"X":-2147483648,"Y":2147483647}}})");
  ASSERT_TRUE(odd.has_value()) << odd.error().What();
  EXPECT_EQ((*odd)->M, (std::vector<Block>{static_cast<Block>(99), static_cast<Block>(-7)}));
  EXPECT_EQ((*odd)->P->Position, (Point{INT32_MIN, INT32_MAX}));
}

// The text is read as a stream of events, repeated members and all; a parsed value has them
// merged already (the last value, where the name first appeared). Both give the same record
// or the same error.
TEST(MatrixJsonTest, StreamedReadMatchesTheParsedValue) {
  // In the second text the bad "M" is mended by its repeat, so the error left is that of "pn"; in
  // the third it is the other way round. The last one spells the name "pn" with an escape, which
  // must still match.
  const char* cases[] = {
      R"({"M":[1,2],"M":null,"M":[3]})",
      R"({"M":"x","pn":5,"M":[0]})",
      R"({"pn":5,"M":"x","pn":"a"})",
      R"({"go":1,"ty":"t","go":null})",
      R"({"P":{"pp":{"X":1},"pp":null,"pm":[{"X":1,"X":"a"}],"pm":[{"Y":2}]},"P":{"pg":3,"pg":"x"}})",
      R"({"P":{"pm":[{"X":"a"},5],"pg":[1,{"a":[]}],"pp":{"Y":9}}})",
      R"({"sp":1,"sp":2e5,"mc":9223372036854775807,"lc":-9223372036854775808,"gs":1,"gs":2})",
      R"({"zz":{"M":"x","P":5},"M":[[1],{"a":[2]},3],"M":[4,5]})",
      R"({"p\u006e":"\u00e9","pn":"\ud83d\ude00","z\"":[null]})",
  };
  for (const char* text : cases) {
    auto streamed = UnmarshalMatrixJSON(text);
    auto parsed = UnmarshalMatrix(json::parse(text));
    // Stops here on a difference, since the branches below take both results to be of the same
    // kind.
    ASSERT_EQ(streamed.has_value(), parsed.has_value()) << text;
    if (streamed) {
      EXPECT_EQ(MarshalJSON(**streamed), MarshalJSON(**parsed)) << text;
      EXPECT_EQ((*streamed)->Type, (*parsed)->Type) << text;
    } else {
      EXPECT_EQ(streamed.error().What(), parsed.error().What()) << text;
    }
  }
}

// The quick read of the plain form takes what every writer sends, and whatever it takes the
// reader reads to the same record; everything else it leaves to the reader.
TEST(MatrixJsonTest, PlainReadAgreesWithTheReader) {
  // Steps of 7 modulo 16 pass through all 16 codes and mix one and two digits: cells(4, 1) gives
  // 1,8,15,6.
  const auto cells = [](int n, int first) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((first + i * 7) % 16);
    return s;
  };
  auto full = Playfield();
  full->AttachBag(OnlyBag(kT));
  ASSERT_TRUE(full->TakePiece());
  ASSERT_TRUE(full->RotatePiece(1, kRotateCW));
  full->AddTestBlocks();
  full->M[0] = static_cast<Block>(15);
  // A negative code is not taken by the loop for short codes and has to go through the general
  // integer step, here as the last cell.
  full->M[239] = static_cast<Block>(-7);
  full->PlayerName = "ann";
  full->Type = MatrixPreview;
  full->Combo = 2;
  full->LinesCleared = 3;
  full->GarbageSent = INT64_MAX;
  full->GarbageReceived = INT64_MIN;
  full->Speed = 47;
  full->GameOver = true;
  // The lists of 255, 256, 257 and 513 cells lie around the edges of the 256-cell buffer, and the
  // last one has exactly the number of cells allowed. The long counters reach 19 digits, the most
  // the plain form reads.
  const std::string taken[] = {
      MarshalJSON(*full),
      MarshalJSON(*Playfield()),
      R"({"M":null,"P":null})",
      "{}",
      R"({"M":[],"P":{"pp":{"X":-2147483648,"Y":2147483647},"pm":[]},"go":false})",
      R"({"go":true,"sp":-5,"P":{"pr":3,"pm":[{"Y":1,"X":2},{}],"pp":{}},"M":[7,99,100,0]})",
      R"({"M":[999999999,1000000000,2147483647,-2147483648,10,0]})",
      R"({"mc":999999999999999999,"lc":-1000000000000000000,"ty":-2147483648})",
      R"({"sp":1234567890123456789,"gs":-9223372036854775808,"gr":9223372036854775807})",
      "{\"M\":[" + cells(255, 1) + "]}",
      "{\"M\":[" + cells(256, 2) + "]}",
      "{\"M\":[" + cells(257, 3) + "]}",
      "{\"M\":[" + cells(513, 4) + "]}",
      "{\"M\":[" + cells(static_cast<int>(kMaxWireCells), 5) + "]}",
  };
  // Being left says nothing about validity: the reader accepts some of these, such as those with
  // white space, escapes, a null name or a repeated member. 9223372036854775808 has 19 digits and
  // fails on its size; 12345678901234567890 fails on its 20th digit.
  const std::string left[] = {
      "{\"M\":[" + cells(static_cast<int>(kMaxWireCells) + 1, 5) + "]}",
      R"({"M":[1,2147483648]})",
      R"({"M":[-2147483649]})",
      R"({"M":[01]})",
      R"({"M":[1,00]})",
      R"({"M":[01,2]})",
      R"({"M":[3,00,2]})",
      R"({"M":[3,-0,2]})",
      R"({"M":[-0]})",
      R"({"M":[-]})",
      R"({"M":[+1]})",
      R"({"M":[1.5]})",
      R"({"M":[1e1]})",
      R"({"M":[1, 2]})",
      R"({"M":[1 ,2]})",
      R"({"M": [1]})",
      R"({ "M":[1]})",
      R"({"M":[1,2)",
      R"({"M":[1,2,]})",
      R"({"M":[1,,2]})",
      R"({"M":[[1]]})",
      R"({"M":["1"]})",
      R"({"M":[1],"M":[2]})",
      R"({"M":[1],"zz":0})",
      R"({"\u004d":[1]})",
      R"({"pn":null})",
      R"({"pn":"a\"b"})",
      R"({"pn":"tab\there"})",
      "{\"pn\":\"a\x01\"}",
      "{\"pn\":\"\xc3\xa9\"}",
      R"({"go":null})",
      R"({"go":1})",
      R"({"sp":9223372036854775808})",
      R"({"sp":-9223372036854775809})",
      R"({"sp":12345678901234567890})",
      R"({"ty":2147483648})",
      R"({"P":{"pp":null}})",
      R"({"P":{"pp":{"X":1,"X":2}}})",
      R"({"P":{"pm":[{"X":1}],"pm":[]}})",
      R"({"P":{"pg":3,"zz":1}})",
      R"({"P":{"pm":[{"X":1,"Z":2}]}})",
      R"({"P":{"pm":null}})",
      "{\"P\":{\"pm\":[" +
          [] {
            std::string s;
            // The loop runs up to and including the limit, which makes one point too many.
            for (std::size_t i = 0; i <= kMaxWirePoints; ++i) s += i ? ",{}" : "{}";
            return s;
          }() +
          "]}}",
      R"([])",
      "",
  };
  // Without want_taken either outcome will do, as long as a text that is taken reads the same both
  // ways.
  const auto agrees = [](const std::string& text, std::optional<bool> want_taken) {
    std::size_t used = 0;
    auto plain = ReadPlainMatrix(text, used);
    auto read = UnmarshalMatrixJSON(text);
    if (want_taken) {
      EXPECT_EQ(plain != nullptr, *want_taken) << text;
    }
    if (plain == nullptr) return;
    EXPECT_EQ(used, text.size()) << text;
    // Leaves only this lambda on failure; the texts after it are still checked.
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().What();
    EXPECT_EQ(MarshalJSON(*plain), MarshalJSON(**read)) << text;
    EXPECT_EQ(plain->Type, (*read)->Type) << text;
    EXPECT_EQ(plain->P == nullptr, (*read)->P == nullptr) << text;
  };
  for (const std::string& text : taken) agrees(text, true);
  for (const std::string& text : left) agrees(text, false);
  // Any byte of a run of one-digit cells changed to a neighbour of the digits or the comma.
  const std::string run = R"({"M":[1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6,7,8,9,0]})";
  agrees(run, true);
  // Index 6 is the first digit after {"M":[ and the last two bytes, ] and }, are left alone: 20
  // digits and 19 commas are changed in turn.
  for (std::size_t at = 6; at + 2 < run.size(); ++at) {
    // '/' and ':' enclose the digits in ASCII, '+' and '-' the comma, and \xac is a comma with its
    // top bit set.
    for (const char c : {'/', ':', '0', '9', '+', '-', ' ', '.', ']', '\0', '\xac'}) {
      std::string text = run;
      text[at] = c;
      // Some changes leave a plain text: the first comma turned into 9 makes 1,2 into the single
      // cell 192.
      agrees(text, std::nullopt);
    }
  }

  // Only the playfield's own text is read; what follows it is the caller's.
  const std::string head = MarshalJSON(*full);
  std::size_t used = 0;
  // The tail starts with a comma and ends with a brace of its own, as if the playfield were one
  // member of a larger object; used must stop before it.
  ASSERT_NE(ReadPlainMatrix(head + R"(,"2":null})", used), nullptr);
  EXPECT_EQ(used, head.size());
}

}  // namespace
}  // namespace quadrel::mino
