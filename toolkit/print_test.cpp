/*
 * Prints marked-up lines into a small in-memory screen and reads back the cells, their styles and
 * the returned counts. The tables cover alignment and cutting; the other tests follow how tags
 * change the style from cell to cell, what becomes of the background already on the screen, and
 * how wide and control characters fill cells.
 */
#include "toolkit/print.h"

#include <gtest/gtest.h>

#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using term::Color;
using term::MemoryScreen;

TEST(PrintTest, AlignsAndCutsToTheWidth) {
  struct Case {
    std::string_view text;
    int width;
    int align;
    std::string_view row;  // the 8 cells after the first column
    // Counts cells, not clusters: one wide cluster in a width of 3 gives 2, because the next one
    // would need two cells and just one is left.
    int drawn;
  } cases[] = {
      {"abc", 6, kAlignLeft, "abc     ", 3},
      {"abcdefgh", 4, kAlignLeft, "abcd    ", 4},
      {"abc", 6, kAlignCenter, " abc    ", 3},
      {"abcd", 4, kAlignCenter, "abcd    ", 4},
      {"abcdef", 4, kAlignCenter, "bcde    ", 4},
      {"abcdefg", 4, kAlignCenter, "bcde    ", 4},  // end, start, end
      {"abc", 6, kAlignRight, "   abc  ", 3},
      // Too wide: from the first cluster at whose start less than the width remains.
      {"abcdef", 4, kAlignRight, "def     ", 3},
      {"abcdef", 3, kAlignRight, "ef      ", 2},
      {"[red]ab[-]cd", 4, kAlignRight, "abcd    ", 4},
      {"a\u754Cb", 3, kAlignLeft, "a\u754C     ", 3},  // b no longer fits
      {"\u754C\u754C", 3, kAlignLeft, "\u754C      ", 2},
      {"abc", 0, kAlignLeft, "        ", 0},
  };
  for (const Case& c : cases) {
    // The screen is wider than the text area and printing starts at column 1, so cells written
    // past the right limit would show up in the compared row.
    MemoryScreen screen(10, 1);
    PrintResult r = Print(screen, c.text, 1, 0, c.width, c.align, term::kWhite);
    EXPECT_EQ(screen.Row(0).substr(1, std::string::npos), std::string(c.row) + " ")
        << c.text << " align " << c.align;
    EXPECT_EQ(r.width, c.drawn) << c.text;
  }
}

TEST(PrintTest, ReportsTheBytesItUsed) {
  MemoryScreen screen(10, 1);
  EXPECT_EQ(Print(screen, "abcdef", 0, 0, 3, kAlignLeft, term::kWhite).bytes, 3u);
  // The tag's 5 bytes count as used together with the 2 letters, although they take no cells.
  EXPECT_EQ(Print(screen, "[red]ab", 0, 0, 5, kAlignLeft, term::kWhite).bytes, 7u);
  // One cell is left after a, too few for the wide cluster, so its three bytes are not counted.
  EXPECT_EQ(Print(screen, "a\u754Cb", 0, 0, 2, kAlignLeft, term::kWhite).bytes, 1u);
}

TEST(PrintTest, TagsSetStylesOverTheCellsBackground) {
  MemoryScreen screen(8, 1);
  // A background already on the screen shows through text that sets none.
  for (int x = 0; x < 8; ++x) screen.SetContent(x, 0, " ", term::Style().Background(term::kNavy));
  Print(screen, "a[red]b[:#444444]c[-:-]d[::bu]e[::-]f[#zzzzzz]g", 0, 0, 8, kAlignLeft,
        term::kWhite);
  EXPECT_EQ(screen.Row(0), "abcdefg ");
  const term::Style base = term::Style().Foreground(term::kWhite).Background(term::kNavy);
  EXPECT_EQ(screen.StyleAt(0, 0), base);
  // Only the foreground is named by the tag, so navy still shows through.
  EXPECT_EQ(screen.StyleAt(1, 0), base.Foreground(term::kRed));
  // Red carries over from the earlier tag, as [:#444444] names just a background.
  EXPECT_EQ(screen.StyleAt(2, 0), base.Foreground(term::kRed).Background(Color::Hex(0x444444)));
  // "-" goes back to the defaults: white text, and no background of its own.
  EXPECT_EQ(screen.StyleAt(3, 0), term::Style().Foreground(term::kWhite));
  // The navy does not come back: [::bu] leaves the "-" of the earlier tag in force for both
  // colours.
  EXPECT_EQ(screen.StyleAt(4, 0), term::Style().Foreground(term::kWhite).Bold().Underline());
  // "-" in the attribute part removes bold and underline again.
  EXPECT_EQ(screen.StyleAt(5, 0), term::Style().Foreground(term::kWhite));
  // An unknown name is the terminal's default colour.
  EXPECT_EQ(screen.StyleAt(6, 0), term::Style());
}

TEST(PrintTest, GreyCellsThenDefaultBackground) {
  MemoryScreen screen(4, 1);
  // Draws two grey cells out of spaces alone. The "-" background then ends the grey, so x stands
  // on the terminal's default.
  Print(screen, "[-:#444444]  [-:-]x", 0, 0, 4, kAlignLeft, Color::Default());
  EXPECT_EQ(screen.StyleAt(0, 0).bg, Color::Hex(0x444444));
  EXPECT_EQ(screen.StyleAt(1, 0).bg, Color::Hex(0x444444));
  EXPECT_EQ(screen.Row(0), "  x ");
  EXPECT_EQ(screen.StyleAt(2, 0).bg, Color::Default());
}

TEST(PrintTest, CentredTextKeepsTheStyleOfTrimmedTags) {
  MemoryScreen screen(4, 1);
  // Six cells in four lose f at the end and a at the start. The tag lies before a and is cut with
  // it, but is applied to the state first, so b is still red.
  Print(screen, "[red]abcdef", 0, 0, 4, kAlignCenter, term::kWhite);
  EXPECT_EQ(screen.Row(0), "bcde");
  EXPECT_EQ(screen.StyleAt(0, 0).fg, term::kRed);
}

TEST(PrintTest, WideClusterFillsItsSecondCellWithItsStyle) {
  MemoryScreen screen(4, 1);
  Print(screen, "[red]\u754C", 0, 0, 4, kAlignLeft, term::kWhite);
  EXPECT_EQ(screen.GetContent(0, 0).cluster, "\u754C");
  // The second cell is written as a space and not left alone, so old content cannot remain beside
  // the cluster.
  EXPECT_EQ(screen.GetContent(1, 0).cluster, " ");
  EXPECT_EQ(screen.StyleAt(1, 0).fg, term::kRed);
}

TEST(PrintTest, ControlCharactersNeverReachTheScreen) {
  MemoryScreen screen(6, 1);
  // The escape byte becomes one replacement cell and the rest is literal, since the bracket is
  // never closed: a, the replacement, [, 2, J and b make 6 cells.
  PrintResult r = Print(screen, "a\x1b[2Jb", 0, 0, 6, kAlignLeft, term::kWhite);
  EXPECT_EQ(screen.Row(0), "a\uFFFD[2Jb");
  EXPECT_EQ(r.width, 6);
}

}  // namespace
}  // namespace quadrel::toolkit
