/*
 * Checks the markup functions in two ways: tables of hand-written inputs pin exact results, and
 * seeded random strings test properties that must hold for whatever input comes. The properties
 * tie the functions together: Escape followed by StripTags gives the source back, and wrapped
 * lines stay within the width while showing the same clusters. The random alphabets lean on
 * brackets and separators, because tags and escapes turn on these characters.
 */
#include "toolkit/markup.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quadrel::toolkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct TagCase {
  std::string_view text;
  std::size_t length;  // 0: not a tag
  // Compared only when length is not 0, so a row that is no tag leaves them empty.
  std::string_view fg, bg, attrs;
};

TEST(MarkupTest, MatchTagFollowsTheGrammar) {
  // The match is a prefix: in [-:#444444]x the tag is 11 bytes long and the x after it is not
  // counted. A lone colon in brackets is a tag with three empty parts, while [] is plain text.
  const TagCase cases[] = {
      {"[red]", 5, "red", "", ""},
      {"[:blue]", 7, "", "blue", ""},
      {"[::b]", 5, "", "", "b"},
      {"[white:black:bu]", 16, "white", "black", "bu"},
      {"[-:#444444]x", 11, "-", "#444444", ""},
      {"[-:-]", 5, "-", "-", ""},
      {"[#aBc123::-]", 12, "#aBc123", "", "-"},
      {"[::lbdru]", 9, "", "", "lbdru"},
      {"[:]", 3, "", "", ""},
      {"[]", 0, "", "", ""},
      {"[#12345]", 0, "", "", ""},    // five digits
      {"[#1234567]", 0, "", "", ""},  // seven
      {"[red5]", 0, "", "", ""},
      {"[-red]", 0, "", "", ""},
      {"[::x]", 0, "", "", ""},
      {"[::b-]", 0, "", "", ""},
      {"[red", 0, "", "", ""},
      {"[a:b:c:d]", 0, "", "", ""},
      {"[re d]", 0, "", "", ""},
      {"red]", 0, "", "", ""},
  };
  for (const TagCase& c : cases) {
    // A new Tag for each row keeps parts written by an earlier row from passing as this row's
    // result.
    Tag tag;
    EXPECT_EQ(MatchTag(c.text, &tag), c.length) << c.text;
    if (c.length == 0) continue;
    EXPECT_EQ(tag.fg, c.fg) << c.text;
    EXPECT_EQ(tag.bg, c.bg) << c.text;
    EXPECT_EQ(tag.attrs, c.attrs) << c.text;
  }
}

TEST(MarkupTest, StyleStateKeepsWhatATagDoesNotName) {
  StyleState s;
  Tag tag;
  ASSERT_TRUE(MatchTag("[red:blue:b]", &tag));
  s.Apply(tag);
  ASSERT_TRUE(MatchTag("[:-]", &tag));
  s.Apply(tag);
  // The "-" is stored as a value of its own and does not clear the field, so "back to the default"
  // stays distinct from "unset". Red and b survive because [:-] leaves those parts empty.
  EXPECT_EQ(s, (StyleState{"red", "-", "b"}));
  ASSERT_TRUE(MatchTag("[#00ff00::u]", &tag));
  s.Apply(tag);
  // Attributes are replaced as a whole, not added up: after b, a tag with u leaves just u.
  EXPECT_EQ(s, (StyleState{"#00ff00", "-", "u"}));
}

// In [red[[] one [ before the closing bracket is taken out, so it shows [red[]; that lets a text
// which is itself an escape form be escaped once more. A tag is also found after an unfinished
// bracket: [a[red]b shows [ab.
TEST(MarkupTest, StripTagsResolvesTagsAndEscapes) {
  struct Case {
    std::string_view text;
    bool tags;
    std::string_view shown;
  } cases[] = {
      {"[red]a[-]b", true, "ab"},
      {"[red]a[-]b", false, "[red]a[-]b"},
      {"[red[]", true, "[red]"},
      {"[red[[]", true, "[red[]"},
      {"[red[]", false, "[red[]"},
      {"[]", true, "[]"},
      {"[#12345]x", true, "[#12345]x"},
      {"[a[red]b", true, "[ab"},
      {"x[-:#444444]  [-:-]y", true, "x  y"},
      {"a\x1b[31mb", true, "a\uFFFD[31mb"},  // the escape byte never comes through
      {"bad\xff", true, "bad\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTags(c.text, c.tags), c.shown) << c.text;
}

TEST(MarkupTest, WidthsCountClustersNotBytes) {
  struct Case {
    std::string_view text;
    int width;
  } cases[] = {
      {"", 0},         {"abc", 3}, {"[red]abc[::b]", 3}, {"a\u754Cb", 4},  // wide
      {"e\u0301", 1},   // combining mark joins its base
      {"\x07\x1b", 2},  // controls show as one replacement each
      {"[red[]", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(TextWidth(c.text), c.width) << c.text;
  // Without markup the brackets are ordinary clusters, so the same five bytes that take no width
  // as a tag count 5 here.
  EXPECT_EQ(PlainWidth("[red]"), 5);
}

// The source mixes a tag, a wide cluster, an escape and a combining mark, so byte ranges and shown
// text differ: the tag shows nothing, and the escape [x[] covers four bytes but shows three.
TEST(MarkupTest, TokensTileTheSource) {
  const std::string_view text = "a[red]\u754C[x[]e\u0301";
  std::vector<Token> toks = Tokenize(text);
  std::size_t pos = 0;
  std::string shown;
  for (const Token& t : toks) {
    EXPECT_EQ(t.begin, pos);
    pos = t.end;
    shown += t.shown;
  }
  // The loop alone would miss a tail that no token covers; this catches it.
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(shown, "a\u754C[x]e\u0301");
}

// Escaped text must show exactly as given, whatever brackets a peer puts into it.
TEST(MarkupTest, EscapedTextShowsLiterallyAndSetsNoColour) {
  std::vector<std::string> texts = {
      "[red]",      "[red[]", "[red[[]",     "[[red]]", "[]",      "[a[b]",
      "[-:-]",      "[::b]x", "[#abcdef]",   "[red]]]", "[ :;,.]", "x[red",
      "[\"a\"#_-]", "[[[]]]", "[red[]blue]", "[a:b:c]", "][",      "[:]",
  };
  // The fixed seed gives the same strings on every run, so a failure can be repeated. Lengths run
  // from 0 to 11, which includes the empty string.
  std::mt19937 gen(7);
  const std::string_view alphabet = "[]:#-abr ";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = static_cast<int>(gen() % 12);
    for (int k = 0; k < n; ++k) s.push_back(alphabet[gen() % alphabet.size()]);
    texts.push_back(s);
  }
  for (const std::string& s : texts) {
    std::string escaped = Escape(s);
    EXPECT_EQ(StripTags(escaped), s) << s << " -> " << escaped;
    // Looks at the tokens directly, so a tag in the escaped text is reported as such and not just
    // as missing characters.
    for (const Token& t : Tokenize(escaped)) EXPECT_FALSE(t.is_tag) << s << " -> " << escaped;
  }
  // A tag gets one extra [ before its closing bracket; text with nothing tag-like comes back
  // unchanged.
  EXPECT_EQ(Escape("[red]hi"), "[red[]hi");
  EXPECT_EQ(Escape("plain text"), "plain text");
}

// A run of spaces is kept whole where it can be: "ab cd   ef" at 6 goes back to the break after
// "ab ", since "ab cd   " needs 8 cells, and "cd   " then fits in 5. A cut inside an escape must
// drop the hidden bracket: [red[] at 3 gives "[re" and "d]", because "d[]" on its own line would
// show the extra [.
TEST(MarkupTest, WordWrap) {
  struct Case {
    std::string_view text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      // The white space at a break stays at the end of its line, not in the next one.
      {"hello world foo", 10, {"hello ", "world foo"}},
      {"hello   world", 5, {"hello", "world"}},
      {"hello   world", 8, {"hello   ", "world"}},
      {"ab cd   ef", 6, {"ab ", "cd   ", "ef"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"one,two", 5, {"one,", "two"}},
      {"a-b-c", 2, {"a-", "b-", "c"}},
      {"x, y, z", 3, {"x, ", "y, ", "z"}},
      {"x,  y", 3, {"x, ", "y"}},  // the second space does not fit: dropped at the break
      {"a\n\nb", 10, {"a", "", "b"}},
      {"  indented text", 20, {"  indented text"}},
      {"[red]hello world", 5, {"[red]hello", "world"}},
      {"aaaa[red]bbbb", 4, {"aaaa", "[red]bbbb"}},
      {"[red[] is", 5, {"[red[]", "is"}},
      {"[red[] x", 3, {"[re", "d] ", "x"}},  // cut inside an escape
      {"\u754C\u754C\u754C", 4, {"\u754C\u754C", "\u754C"}},
      {"", 5, {}},
  };
  // Empty text gives no lines at all, whereas two newlines in a row give an empty line between
  // their neighbours.
  for (const auto& c : cases)
    EXPECT_THAT(WordWrap(c.text, c.width), ElementsAreArray(c.lines)) << c.text;
}

TEST(MarkupTest, WordWrapKeepsEveryLineWithinTheWidth) {
  const std::string text =
      "Joining another server by IP via GUI is not yet implemented.\nPlease re-launch "
      "quadrel with the --connect argument instead.\n\nPress Escape to return.";
  for (int width = 1; width <= 40; ++width) {
    std::string joined;
    for (const std::string& line : WordWrap(text, width)) {
      EXPECT_LE(TextWidth(line), width) << line;
      joined += line;
    }
    // Only white space and newlines are dropped.
    std::string expected;
    // The message has no tags or escapes, so the joined lines can be compared byte by byte once
    // spaces are gone from both sides.
    for (char c : text)
      if (c != ' ' && c != '\n') expected.push_back(c);
    std::erase(joined, ' ');
    EXPECT_EQ(joined, expected) << width;
  }
  // Random bracket soup: every cut still shows the same clusters, none forged into a tag.
  std::mt19937 gen(11);
  // The comma adds a punctuation break and the newline a forced one to the bracket characters;
  // widths of 1 to 6 then put many cuts inside tags and escapes.
  const std::string_view alphabet = "[]:#-ab r,\n";
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    int n = static_cast<int>(gen() % 16);
    for (int k = 0; k < n; ++k) s.push_back(alphabet[gen() % alphabet.size()]);
    int width = 1 + static_cast<int>(gen() % 6);
    std::string shown, want;
    for (const std::string& line : WordWrap(s, width)) {
      EXPECT_LE(TextWidth(line), width) << s;
      // Each line is stripped by itself, as it would be drawn, so a tag made or broken by a cut
      // would change the shown text.
      shown += StripTags(line);
    }
    // Newlines end lines; within a line they would show as the replacement character.
    std::string shown_source = StripTags(s);
    // Newline is the one control character in the alphabet, so each replacement character here
    // stands for a newline. It is three bytes long in UTF-8.
    for (std::size_t p; (p = shown_source.find("\uFFFD")) != std::string::npos;)
      shown_source.erase(p, 3);
    for (char c : shown_source)
      if (c != ' ') want.push_back(c);
    std::erase(shown, ' ');
    EXPECT_EQ(shown, want) << s << " at " << width;
  }
  // "Joining another server by " fills the 26 cells exactly, with its trailing space counted.
  EXPECT_THAT(WordWrap(text, 26),
              ElementsAre("Joining another server by ", "IP via GUI is not yet ", "implemented.",
                          "Please re-launch quadrel ", "with the --connect ", "argument instead.",
                          "", "Press Escape to return."));
}

}  // namespace
}  // namespace quadrel::toolkit
