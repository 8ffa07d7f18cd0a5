/*
 * Checks the recording reader against one six-line sample: the header, two playfield updates, a
 * garbage line, a third update and the end. The tests either read the sample back, plain or
 * compressed, or spoil it in one place and compare the message that ErrorOf returns. LineEnds and
 * WithLine do the cutting and replacing by line. The expected line numbers, times and counts all
 * lean on the sample's layout, so a change to it has to be carried through the tables here.
 */
#include "pkg/replay/reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/temp_dir.h"
#include "pkg/replay/gzip.h"
#include "pkg/replay/recording_testing.h"

namespace quadrel::replay {
namespace {

using testing::SampleRecording;

// Offsets just past each line feed of text.
std::vector<std::size_t> LineEnds(const std::string& text) {
  std::vector<std::size_t> out;
  // "ab\nc\n" gives 3 and 5: each entry is both the end of one line and the start of the next.
  // Text after the last line feed gets no entry.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(i + 1);
  return out;
}

// The text with line n (1-based) replaced.
std::string WithLine(const std::string& text, std::size_t n, const std::string& line) {
  const auto ends = LineEnds(text);
  const std::size_t begin = n == 1 ? 0 : ends[n - 2];
  return text.substr(0, begin) + line + "\n" + text.substr(ends[n - 1]);
}

// Gives a fixed text when the parse succeeds, so input that was wrongly accepted shows up as a
// plain mismatch in the caller's comparison, and error() is never called on a result that holds a
// value.
std::string ErrorOf(const std::string& data, const ReadLimits& limits = {}) {
  auto r = ParseRecording(data, limits);
  if (r) return "(read without error)";
  return r.error().message;
}

TEST(RecordingReader, ReadsWhatTheWriterWrites) {
  auto r = ParseRecording(SampleRecording());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->header, testing::SampleHeader());
  EXPECT_EQ(r->end, testing::SampleEnd());
  ASSERT_EQ(r->garbage.size(), 1u);
  EXPECT_EQ(r->garbage[0], (Garbage{.t = 1700, .from = 1, .to = 2, .lines = 2}));
  ASSERT_EQ(r->frames.size(), 6u);
  // Each update line yields two frames, player 1 before player 2, so step 2 with p = 1 is frame 5,
  // at 1700 ms for player 2.
  for (int step = 0; step < 3; ++step) {
    for (int p = 0; p < 2; ++p) {
      const Frame& f = r->frames[static_cast<std::size_t>(step * 2 + p)];
      EXPECT_EQ(f.t, 850 * step);
      EXPECT_EQ(f.player, p + 1);
      // Ada's argument goes 0, 3, 6 and Bob's 0, 1, 2, so frames swapped between players or steps
      // would not match.
      auto want = testing::Playfield(p == 0 ? "ada" : "bob", p == 0 ? step * 3 : step);
      std::lock_guard lock(*want);
      EXPECT_EQ(f.playfield->M, want->M) << "step " << step << " player " << p + 1;
      EXPECT_EQ(f.playfield->PlayerName, want->PlayerName);
      EXPECT_EQ(f.playfield->LinesCleared, want->LinesCleared);
    }
  }
  // Compressed, the same; and in several members, cut anywhere.
  const std::string text = SampleRecording();
  // The outer cuts are the extremes: the first leaves a single byte in the first member, the last
  // leaves only the final line feed in the second. A line therefore has to be joined across the
  // members.
  for (std::size_t cut : {std::size_t{1}, text.size() / 3, text.size() - 1}) {
    std::string members;
    AppendGzipMember(text.substr(0, cut), 3, members);
    AppendGzipMember(text.substr(cut), 3, members);
    auto m = ParseRecording(members);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->frames.size(), 6u);
  }
  auto z = ParseRecording(Gzip(SampleRecording()));
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_EQ(z->frames.size(), 6u);
  EXPECT_EQ(z->end, testing::SampleEnd());
}

// Every cut of the file, at each line boundary and inside each line, is refused and says on
// which line it broke; so is the compressed file cut anywhere.
TEST(RecordingReader, RefusesEveryCut) {
  const std::string text = SampleRecording();
  const auto ends = LineEnds(text);
  ASSERT_EQ(ends.size(), 6u);
  // Stops one short of the last entry, because cutting there would leave the whole, valid
  // recording.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    // Whole lines, the end missing: broken on the line after the last one.
    EXPECT_EQ(ErrorOf(text.substr(0, ends[i])),
              fmt::format("line {}: cut short: the match's end is missing", i + 2));
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    for (std::size_t cut : {begin + 1, (begin + ends[i]) / 2, ends[i] - 1}) {
      EXPECT_EQ(ErrorOf(text.substr(0, cut)),
                fmt::format("line {}: cut short (the last line has no line feed)", i + 1))
          << "cut at " << cut;
    }
  }
  EXPECT_EQ(ErrorOf(""), "line 1: empty file: not a recording");

  const std::string gz = Gzip(text);
  // Starts at 1, since a cut at 0 is the empty file checked above.
  for (std::size_t cut = 1; cut < gz.size(); ++cut) {
    const std::string error = ErrorOf(gz.substr(0, cut));
    // A cut may surface as missing data or as a broken stream, so either wording passes. The line
    // number is left open because it depends on how much text came out before the break.
    EXPECT_TRUE(error.starts_with("line ") && (error.find("cut short") != std::string::npos ||
                                               error.find("corrupt") != std::string::npos))
        << "cut at " << cut << ": " << error;
  }
  EXPECT_EQ(ErrorOf(gz + "x"), "line 7: other bytes after the compressed data");
}

// One way to break one line of the sample. The text in what labels a failure and also selects the
// case whose message is built at run time, so renaming that case means changing the loop too.
struct Damage {
  std::string what;
  std::size_t line;         // the line replaced
  std::string replacement;  // its new text
  std::string error;        // the whole message
};

TEST(RecordingReader, RefusesDamagedLines) {
  const std::string text = SampleRecording();
  // Left open on purpose: each case that uses it adds the players member and the closing brace.
  const std::string head = R"({"quadrel-recording":1,"seed":1,"game":3,"name":"q","started":"")";
  // Many values sit just past an edge: 604800001 is one over kMaxTime (7 * 24 * 3600 * 1000 =
  // 604800000), 4294967296 is 2^32, and 18446744073709551615 is 2^64 - 1, which does not fit the
  // signed version field but must still be reported as a newer version. The first case lacks most
  // header members, so the version has to be judged before them.
  const Damage cases[] = {
      {"newer version", 1, R"({"quadrel-recording":2,"seed":1,"layout":"new"})",
       "line 1: recording of version 2, newer than this program reads (up to 1): a newer "
       "quadrel plays it"},
      {"far newer version", 1, R"({"quadrel-recording":18446744073709551615})",
       "line 1: recording of version 18446744073709551615, newer than this program reads (up to "
       "1): a newer quadrel plays it"},
      {"version not a number", 1, R"({"quadrel-recording":"1"})",
       "line 1: the recording's version is not an integer"},
      {"version below one", 1, R"({"quadrel-recording":0})", "line 1: bad recording version 0"},
      {"not a recording", 1, R"({"cmd":12,"Data":{}})", "line 1: not a quadrel recording"},
      {"not JSON", 1, "PK\x03\x04", "line 1: not a quadrel recording"},
      {"seed too large", 1,
       R"({"quadrel-recording":1,"seed":1e30,"game":3,"name":"q","started":"","players":[]})",
       "line 1: \"seed\" is not an integer"},
      {"game negative", 1,
       R"({"quadrel-recording":1,"seed":1,"game":-3,"name":"q","started":"","players":[]})",
       "line 1: \"game\" out of range (-3)"},
      {"player id zero", 1, head + R"(,"players":[{"id":0,"name":"a"}]})",
       "line 1: player: \"id\" out of range (0)"},
      {"player twice", 1, head + R"(,"players":[{"id":1,"name":"a"},{"id":1,"name":"b"}]})",
       "line 1: player 1 named twice"},
      {"players not a list", 1, head + R"(,"players":7})", "line 1: \"players\" is not a list"},
      {"negative time", 2, R"({"t":-5,"g":{"from":1,"to":2,"lines":1}})",
       "line 2: \"t\" out of range (-5)"},
      {"fractional time", 2, R"({"t":5.5,"g":{"from":1,"to":2,"lines":1}})",
       "line 2: \"t\" is not an integer"},
      {"huge time", 3, R"({"t":99999999999999999999,"u":{}})",
       "line 3: \"t\" is not a time in milliseconds"},
      {"time past a week", 3, R"({"t":604800001,"u":{"cmd":12,"Data":{}}})",
       "line 3: \"t\" out of range (604800001)"},
      {"time going back", 5, R"({"t":10,"u":{"cmd":12,"Data":{}}})",
       "line 5: time goes back (10 after 1700)"},
      {"update not closed", 3, R"({"t":900,"u":{"cmd":12,"Data":{}})",
       "line 3: playfield update: invalid command line: incomplete JSON"},
      {"update of another command", 3, R"({"t":900,"u":{"cmd":5,"Data":{"m":"hi"}}})",
       "line 3: \"u\" is not a playfield update"},
      {"null playfield", 3, R"({"t":900,"u":{"cmd":12,"Data":{"m":{"1":null}}}})",
       "line 3: player 1's playfield is null"},
      {"cell out of range", 3,
       R"({"t":900,"u":{"cmd":12,"Data":{"m":{"1":{"M":[4294967296],"P":null}}}}})",
       "line 3: playfield update: (filled in below)"},
      {"playfield of player zero", 3,
       R"({"t":900,"u":{"cmd":12,"Data":{"m":{"0":{"M":null,"P":null}}}}})",
       "line 3: playfield of player 0"},
      {"garbage of no rows", 4, R"({"t":1700,"g":{"from":1,"to":2,"lines":0}})",
       "line 4: garbage: \"lines\" out of range (0)"},
      {"garbage of 2^40 rows", 4, R"({"t":1700,"g":{"from":1,"to":2,"lines":1099511627776}})",
       "line 4: garbage: \"lines\" out of range (1099511627776)"},
      {"garbage id a text", 4, R"({"t":1700,"g":{"from":"1","to":2,"lines":1}})",
       "line 4: garbage: \"from\" is not an integer"},
      {"unknown line", 4, R"({"t":1700,"x":1})",
       "line 4: neither a playfield update, garbage nor the match's end"},
      {"empty line", 4, "", "line 4: empty line"},
      {"not an object", 4, "[1,2]", "line 4: not a JSON object"},
      {"too deep", 4, R"({"t":1700,"g":[[[[[[[[[[1]]]]]]]]]]})", "line 4: not JSON (too deep)"},
      {"end without winner", 6, R"({"t":2600,"end":{"players":[]}})",
       "line 6: end: \"winner\" missing"},
      {"end with negative figure", 6,
       R"({"t":2600,"end":{"winner":"a","players":[{"id":1,"name":"a","sent":-1,"received":0}]}})",
       "line 6: end: \"sent\" out of range (-1)"},
  };
  for (const Damage& c : cases) {
    std::string want = c.error;
    if (c.what == "cell out of range") {
      // The protocol decoder's own words, whatever they are, after where it broke.
      auto d = game::DecodeLine(R"({"cmd":12,"Data":{"m":{"1":{"M":[4294967296],"P":null}}}})");
      // Had the decoder accepted the line, there would be no message to build the expectation
      // from.
      ASSERT_FALSE(d);
      want = "line 3: playfield update: " + d.error().message;
    }
    EXPECT_EQ(ErrorOf(WithLine(text, c.line, c.replacement)), want) << c.what;
  }
  // The head of the cases above is a valid header: the damage is what breaks them.
  EXPECT_TRUE(ParseRecording(WithLine(text, 1, head + R"(,"players":[]})")));

  // After the end, nothing.
  EXPECT_EQ(ErrorOf(text + "{\"t\":2600,\"g\":{\"from\":1,\"to\":2,\"lines\":1}}\n"),
            "line 7: more after the match's end");
}

TEST(RecordingReader, BoundsWhatItKeeps) {
  const std::string text = SampleRecording();
  struct Case {
    std::string what;
    ReadLimits limits;
    std::string error;
  };
  const Case cases[] = {
      {"playfields", {.max_playfields = 5}, "line 5: more than 5 playfields"},
      {"cells", {.max_cells = 3 * 240}, "line 3: more than 720 cells"},
      {"players", {.max_players = 1}, "line 1: more than 1 players"},
      {"update line", {.max_line_bytes = 100}, "line 2: line longer than 100 bytes"},
      {"other line",
       {.max_other_line_bytes = 100},
       "line 1: not a quadrel recording (first line too long)"},
      {"text", {.max_text_bytes = 100}, "longer than 100 bytes"},
      {"name", {.max_name_bytes = 2}, "line 1: \"name\" longer than 2 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(text, c.limits), c.error) << c.what;

  // A compressed bomb stops at the bound, whatever it would give.
  const std::string bomb = Gzip(std::string(50u << 20, '{'), 9);
  // The stored size must stay below the text bound used next, so that only the decompressed size
  // can trip it.
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(ErrorOf(bomb, {.max_text_bytes = 1 << 20}),
            "line 1: more than 1048576 bytes once decompressed");
}

TEST(RecordingReader, ReadsFilesWithinTheirBound) {
  auto dir = MakeTempDir(std::filesystem::temp_directory_path(), "reader-test-");
  ASSERT_TRUE(dir) << dir.error().message;
  const auto path = *dir / "m.jsonl.gz";
  { std::ofstream(path, std::ios::binary) << Gzip(SampleRecording()); }
  // The stream above was a temporary, closed at the end of its statement, so the file is complete
  // before it is read.
  auto r = ReadRecordingFile(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->frames.size(), 6u);
  // Refused for its size as a file, so the message carries the path and no line number.
  auto big = ReadRecordingFile(path, {.max_file_bytes = 10});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, path.string() + ": larger than 10 bytes");
  auto missing = ReadRecordingFile(*dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            (*dir / "none.jsonl").string() + ": cannot open: No such file or directory");
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace quadrel::replay
