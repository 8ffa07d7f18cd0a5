#include "toolkit/text_view.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using term::MemoryScreen;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Draws the view into a screen of its size and gives the rows, trailing spaces dropped.
std::vector<std::string> Show(TextView& view, MemoryScreen& screen) {
  term::Size size = screen.GetSize();
  // Sets the same rectangle on each call for one screen, so a repeated Show can be answered from
  // the saved cells.
  view.SetRect(0, 0, size.width, size.height);
  view.Draw(screen);
  std::vector<std::string> rows;
  for (int y = 0; y < size.height; ++y) rows.push_back(screen.Row(y, true));
  return rows;
}

TEST(TextViewTest, TagsOnlyWithDynamicColours) {
  MemoryScreen screen(12, 1);
  TextView view;
  view.SetText("[red]a[-]b");
  EXPECT_THAT(Show(view, screen), ElementsAre("[red]a[-]b"));
  // The text is not set again: switching tags on must by itself discard the index and the saved
  // cells.
  view.SetDynamicColors(true);
  EXPECT_THAT(Show(view, screen), ElementsAre("ab"));
  EXPECT_EQ(screen.StyleAt(0, 0).fg, term::kRed);
  EXPECT_EQ(screen.StyleAt(1, 0).fg, term::kWhite);  // the view's text colour
}

// Covers an escaped bracket, brackets that form no tag, a colour with five digits instead of six,
// a tab, CR LF and an invalid byte. The screen is as high as the expected rows, so a further row
// would go unseen.
TEST(TextViewTest, MarkupCasesInAView) {
  struct Case {
    std::string_view text;
    std::vector<std::string> rows;
  } cases[] = {
      {"[red[]", {"[red]"}},          {"[]", {"[]"}},
      {"[#12345]x", {"[#12345]x"}},   {"a\tb", {"a    b"}},
      {"one\r\ntwo", {"one", "two"}}, {"bad\xff!", {"bad\uFFFD!"}},
  };
  for (const Case& c : cases) {
    MemoryScreen screen(12, static_cast<int>(c.rows.size()));
    TextView view;
    view.SetDynamicColors(true).SetText(c.text);
    EXPECT_THAT(Show(view, screen), ElementsAreArray(c.rows)) << c.text;
  }
}

// Tells three backgrounds apart: the tag's grey under the two spaces, the terminal's default under
// "x" after "[-:-]", and the view's own in cells the text does not reach.
TEST(TextViewTest, GreyBackgroundThenTheTerminalDefault) {
  MemoryScreen screen(6, 1);
  TextView view;
  view.SetDynamicColors(true).SetText("[-:#444444]  [-:-]x");
  Show(view, screen);
  EXPECT_EQ(screen.StyleAt(0, 0).bg, term::Color::Hex(0x444444));
  EXPECT_EQ(screen.StyleAt(1, 0).bg, term::Color::Hex(0x444444));
  EXPECT_EQ(screen.GetContent(2, 0).cluster, "x");
  EXPECT_EQ(screen.StyleAt(2, 0).bg, term::Color::Default());
  EXPECT_EQ(screen.StyleAt(3, 0).bg, term::kBlack);  // the view's own background
}

// At width 4 "abcdef" takes two rows. The second begins without a tag of its own, so its red comes
// from the style stored in the index.
TEST(TextViewTest, ColourDoesNotCarryIntoTheNextLine) {
  MemoryScreen screen(4, 3);
  TextView view;
  view.SetDynamicColors(true).SetWrap(true).SetText("[red]abcdef\ng");
  EXPECT_THAT(Show(view, screen), ElementsAre("abcd", "ef", "g"));
  EXPECT_EQ(screen.StyleAt(0, 1).fg, term::kRed);  // a wrapped line keeps its colour
  EXPECT_EQ(screen.StyleAt(0, 2).fg, term::kWhite);
}

TEST(TextViewTest, WritesAppendAndHoldBackIncompleteTails) {
  MemoryScreen screen(10, 2);
  TextView view;
  view.SetDynamicColors(true);
  view.Write("ab");
  view.Write("c\nd");
  EXPECT_EQ(view.GetText(), "abc\nd");

  view.SetText("x");
  view.Write("\xE7\x95");  // the first two bytes of U+754C
  // The two bytes are in the view but not in its text until the third arrives.
  EXPECT_EQ(view.GetText(), "x");
  view.Write("\x8C!");
  EXPECT_EQ(view.GetText(), "x\u754C!");
  // What comes before an unfinished character shows at once.
  view.Write("y\xE7\x95");
  EXPECT_EQ(view.GetText(), "x\u754C!y");

  // A CR and LF split between writes end the line as one CR LF does.
  view.SetText("");
  // The two bytes held from the last write were dropped by SetText; otherwise they would come
  // before this "a".
  view.Write("a\r");
  view.Write("\nb\r\n");
  EXPECT_EQ(view.GetText(), "a\nb\n");

  view.SetText("");
  // "[re" waits, so the row shows no half tag; "d]" then completes it, and "y" is red in cell 2,
  // after "x" and the space.
  view.Write("x [re");
  EXPECT_THAT(Show(view, screen), ElementsAre("x", ""));
  view.Write("d]y");
  EXPECT_THAT(Show(view, screen), ElementsAre("x y", ""));
  EXPECT_EQ(screen.StyleAt(2, 0).fg, term::kRed);

  view.SetText("");
  view.Write("[#12ab");
  EXPECT_EQ(view.GetText(), "");
  // The space cannot belong to a colour tag, so the held bytes are released as plain text.
  view.Write("34 ");  // no longer a tag in the making
  EXPECT_EQ(view.GetText(), "[#12ab34 ");
}

// The index is extended line by line as text arrives; it must match one built from scratch.
TEST(TextViewTest, AppendingDrawsAsARebuiltViewWould) {
  // The pieces extend a line already drawn, change colour in its middle, and add empty lines. At
  // width 5, "abc" followed by "defgh" moves the end of the row already indexed, so the last
  // line's rows must be built again.
  const std::string_view pieces[] = {"abc",     "defgh", " ij\n",   "[red]k", "lm nop",
                                     "\nq r s", "\n\n",  "tuvwxyz", "[-] 12", "3\n"};
  for (bool word_wrap : {false, true}) {
    MemoryScreen live_screen(5, 20), fresh_screen(5, 20);  // room for all of it
    TextView live;
    live.SetDynamicColors(true).SetWordWrap(word_wrap);
    for (std::string_view p : pieces) {
      live.Write(p);
      TextView fresh;
      // GetText keeps the tags, and no piece ends inside one, so the fresh view gets the same text
      // in a single write.
      fresh.SetDynamicColors(true).SetWordWrap(word_wrap).SetText(live.GetText());
      EXPECT_EQ(Show(live, live_screen), Show(fresh, fresh_screen)) << p;
      // Show compares text alone. A wrong style stored for a wrapped row would appear just here.
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 5; ++x)
          EXPECT_EQ(live_screen.StyleAt(x, y), fresh_screen.StyleAt(x, y)) << p;
    }
  }
}

TEST(TextViewTest, ChangedIsCalledOutsideTheLock) {
  TextView view;
  std::vector<std::string> seen;
  // GetText takes the view's mutex, which is not recursive, so this would hang if the function ran
  // under the lock.
  view.SetChangedFunc([&] { seen.push_back(view.GetText()); });
  view.Write("a");
  view.Write("b\n");
  view.Write("\xE7\x95");  // all held back: nothing changed
  view.Write("\x8C");
  view.Clear();
  // Five calls give three entries: the write that was all held back and Clear do not report.
  EXPECT_THAT(seen, ElementsAre("a", "ab\n", "ab\n\u754C"));
}

// Without word wrap the row is cut after ten cells, inside "world". Without wrap the line is one
// row and what passes the edge is not shown.
TEST(TextViewTest, Wrapping) {
  struct Case {
    bool wrap, word_wrap;
    std::vector<std::string> rows;
  } cases[] = {
      {true, true, {"hello", "world foo", ""}},
      {true, false, {"hello worl", "d foo", ""}},
      {false, false, {"hello worl", "", ""}},
  };
  for (const Case& c : cases) {
    MemoryScreen screen(10, 3);
    TextView view;
    view.SetWrap(c.wrap).SetWordWrap(c.word_wrap).SetText("hello world foo");
    EXPECT_THAT(Show(view, screen), ElementsAreArray(c.rows)) << c.wrap << c.word_wrap;
  }
}

// Right-aligned "abcdef" in 4 cells starts at 4 - 6 = -2, so two characters are skipped and "cdef"
// is left. Centred "abc" in 6 starts at (6 - 3) / 2 = 1.
TEST(TextViewTest, Alignment) {
  struct Case {
    int align;
    std::string_view text;
    int width;
    std::string row;
  } cases[] = {
      {kAlignCenter, "abcdef", 4, "bcde"}, {kAlignCenter, "abc", 6, " abc"},
      {kAlignRight, "abc", 6, "   abc"},   {kAlignRight, "abcdef", 4, "cdef"},
      {kAlignLeft, "abcdef", 4, "abcd"},
  };
  for (const Case& c : cases) {
    MemoryScreen screen(c.width, 1);
    TextView view;
    // Wrapping has to be off, or the long text would be split over rows instead of running past
    // the edge.
    view.SetWrap(false).SetTextAlign(c.align).SetText(c.text);
    EXPECT_THAT(Show(view, screen), ElementsAre(c.row)) << c.text << " " << c.align;
  }
}

// Leaves no newline at the end, so the last number is the last row and no empty row follows it.
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + std::to_string(i);
  return out;
}

TEST(TextViewTest, ScrolledUpStaysAndScrollToEndFollows) {
  MemoryScreen screen(5, 3);
  TextView view;
  view.SetText(Numbered(1, 10));
  EXPECT_THAT(Show(view, screen), ElementsAre("1", "2", "3"));
  // Rows count from 0, so 2 puts "3" at the top. It also stops following, which is why the write
  // below does not move the view.
  view.ScrollTo(2, 0);
  EXPECT_THAT(Show(view, screen), ElementsAre("3", "4", "5"));
  view.Write("\n11\n12");
  EXPECT_THAT(Show(view, screen), ElementsAre("3", "4", "5"));
  view.ScrollToEnd();
  EXPECT_THAT(Show(view, screen), ElementsAre("10", "11", "12"));
  // No scroll call comes in between: the view follows because ScrollToEnd stays in force.
  view.Write("\n13");
  EXPECT_THAT(Show(view, screen), ElementsAre("11", "12", "13"));
}

// A long last line shows from its start; one that fits, or a scroll, follows the end as before.
TEST(TextViewTest, ScrollToLastLineKeepsTheStartOfALongLine) {
  struct Case {
    const char* name;
    std::string last;  // written after "1\n2\n3"
    std::vector<std::string> rows;
    std::string end_row;  // the last row shown after ScrollToEnd
  } cases[] = {
      {"fits: the end", "\nfour", {"2", "3", "four"}, "four"},
      {"three rows: all of it", "\nab cd ef", {"ab", "cd", "ef"}, "ef"},
      {"five rows: its first three", "\nab cd ef gh ij", {"ab", "cd", "ef"}, "ij"},
  };
  for (const Case& c : cases) {
    MemoryScreen screen(4, 3);
    TextView view;
    view.SetWordWrap(true).SetText("1\n2\n3");
    view.Write(c.last);
    view.ScrollToLastLine();
    EXPECT_THAT(Show(view, screen), ElementsAreArray(c.rows)) << c.name;
    // It stays while nothing asks otherwise; ScrollToEnd goes to the end.
    EXPECT_THAT(Show(view, screen), ElementsAreArray(c.rows)) << c.name;
    view.ScrollToEnd();
    EXPECT_EQ(Show(view, screen).back(), c.end_row) << c.name;
  }
  // Scrolled past the end by hand, it follows the end again.
  MemoryScreen screen(4, 3);
  TextView view;
  view.SetWordWrap(true).SetText("1\nab cd ef gh ij");
  view.ScrollToLastLine();
  EXPECT_THAT(Show(view, screen), ElementsAre("ab", "cd", "ef"));
  view.ScrollTo(4, 0);
  EXPECT_THAT(Show(view, screen), ElementsAre("ef", "gh", "ij"));
  view.Write(" kl");
  EXPECT_THAT(Show(view, screen), ElementsAre("gh", "ij", "kl"));
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// A stream of lines without end keeps only about the last of them, drawn or not in between.
TEST(TextViewTest, KeepsAboutTheLastLinesOfItsBound) {
  struct Case {
    const char* name;
    std::size_t max_lines, max_bytes;
    std::size_t keep_at_least, keep_at_most;  // lines
  } cases[] = {
      // Lines "1" to "1000": the last 900 are 4 bytes each with their line feed.
      {"by lines", 16, 0, 16, 18},
      {"by bytes", 0, 200, 50, 57},
      {"bytes bound first", 100, 200, 50, 57},
      {"lines bound first", 10, 1 << 20, 10, 11},
  };
  for (const Case& c : cases) {
    for (int draw_every : {0, 7}) {
      MemoryScreen screen(6, 3);
      TextView view;
      view.SetMaxLines(c.max_lines, c.max_bytes);
      for (int i = 1; i <= 1000; ++i) {
        view.Write((i > 1 ? "\n" : "") + std::to_string(i));
        if (draw_every && i % draw_every == 0) Show(view, screen);
      }
      std::vector<std::string> lines = LinesOf(view.GetText());
      EXPECT_GE(lines.size(), c.keep_at_least) << c.name << draw_every;
      EXPECT_LE(lines.size(), c.keep_at_most) << c.name << draw_every;
      // The newest lines, in order.
      for (std::size_t k = 0; k < lines.size(); ++k)
        EXPECT_EQ(lines[k], std::to_string(1000 - lines.size() + 1 + k)) << c.name << k;
      view.ScrollToEnd();
      EXPECT_THAT(Show(view, screen), ElementsAre("998", "999", "1000")) << c.name;
    }
  }
  // The last line stays whatever its size.
  TextView view;
  view.SetMaxLines(4, 10);
  view.Write("a\nb\n" + std::string(100, 'x'));
  EXPECT_EQ(view.GetText(), std::string(100, 'x'));
}

// Forgetting old lines keeps a scrolled view on the lines it showed while they are there.
TEST(TextViewTest, ForgettingOldLinesKeepsTheScrolledPlace) {
  MemoryScreen screen(5, 3);
  TextView view;
  view.SetMaxLines(16, 0).SetText(Numbered(1, 10));
  view.ScrollTo(4, 0);
  EXPECT_THAT(Show(view, screen), ElementsAre("5", "6", "7"));
  view.Write("\n" + Numbered(11, 18));  // within the bound and its eighth: nothing forgotten
  EXPECT_THAT(Show(view, screen), ElementsAre("5", "6", "7"));
  view.Write("\n19");  // past it: 1 to 3 go
  EXPECT_EQ(LinesOf(view.GetText()).front(), "4");
  EXPECT_THAT(Show(view, screen), ElementsAre("5", "6", "7"));
  view.Write("\n" + Numbered(20, 40));  // 5, 6 and 7 go too: the oldest kept are shown
  EXPECT_THAT(Show(view, screen), ElementsAre("25", "26", "27"));
  view.ScrollToEnd();
  EXPECT_THAT(Show(view, screen), ElementsAre("38", "39", "40"));
}

// Rows that continue a wrapped line start further in, so that no text can make its rest look
// like a line of its own.
TEST(TextViewTest, ContinuationRowsAreIndented) {
  struct Case {
    const char* name;
    int indent;
    bool word_wrap;
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"none",
       0,
       true,
       "hi" + std::string(20, ' ') + "12:00 notice",
       {"hi", "12:00", "notice", ""}},
      {"words",
       2,
       true,
       "hi" + std::string(20, ' ') + "12:00 notice",
       {"hi", "  12:00", "  notice", ""}},
      {"characters", 2, false, "abcdefghijklmnop", {"abcdefgh", "  ijklmn", "  op", ""}},
      {"short lines stay", 2, true, "one\ntwo", {"one", "two", "", ""}},
      {"no room for it", 8, false, "abcdefghijklmnop", {"abcdefgh", "ijklmnop", "", ""}},
  };
  for (const Case& c : cases) {
    MemoryScreen screen(8, 4);
    TextView view;
    view.SetWordWrap(c.word_wrap).SetWrapIndent(c.indent).SetText(c.text);
    EXPECT_THAT(Show(view, screen), ElementsAreArray(c.rows)) << c.name;
  }
}

TEST(TextViewTest, NotScrollableKeepsOnlyWhatItShows) {
  MemoryScreen screen(5, 3);
  TextView view;
  EXPECT_TRUE(view.IsScrollable());
  view.SetScrollable(false).SetText(Numbered(1, 10));
  EXPECT_FALSE(view.IsScrollable());
  EXPECT_THAT(Show(view, screen), ElementsAre("8", "9", "10"));
  // Read after a draw, since the draw is what drops the lines; right after SetText all ten are
  // still there.
  EXPECT_EQ(view.GetText(), "8\n9\n10");
  view.ScrollTo(0, 0);  // ignored
  view.Write("\n11");
  EXPECT_THAT(Show(view, screen), ElementsAre("9", "10", "11"));
  EXPECT_EQ(view.GetText(), "9\n10\n11");
}

TEST(TextViewTest, KeysScrollAndFinish) {
  MemoryScreen screen(5, 3);
  TextView view;
  std::vector<term::Key> done;
  view.SetDoneFunc([&](term::Key k) { done.push_back(k); });
  view.SetText(Numbered(1, 10));
  view.ScrollToEnd();
  EXPECT_THAT(Show(view, screen), ElementsAre("8", "9", "10"));
  auto key = [&](term::Key k, char32_t r = 0) {
    // Each key is followed by a draw, which limits the offset and sets the page size that the next
    // key uses.
    view.InputHandler()(term::KeyEvent{k, r, term::kModNone}, [](PrimitivePtr) {});
    return Show(view, screen);
  };
  // The top row goes from 7 to 6, then a page of 3 back to 3, to 0 with g, to 1 with Down and to 7
  // with G.
  EXPECT_THAT(key(term::kKeyRune, U'k'), ElementsAre("7", "8", "9"));
  EXPECT_THAT(key(term::kKeyPgUp), ElementsAre("4", "5", "6"));
  EXPECT_THAT(key(term::kKeyRune, U'g'), ElementsAre("1", "2", "3"));
  EXPECT_THAT(key(term::kKeyDown), ElementsAre("2", "3", "4"));
  EXPECT_THAT(key(term::kKeyRune, U'G'), ElementsAre("8", "9", "10"));
  key(term::kKeyEnter);
  key(term::kKeyEsc);
  EXPECT_THAT(done, ElementsAre(term::kKeyEnter, term::kKeyEsc));
}

// The draws in the loop have no expected rows, as they depend on timing; they exercise the lock.
// The text is checked once the writer is done.
TEST(TextViewTest, WritesFromAnotherThreadWhileDrawing) {
  MemoryScreen screen(20, 5);
  TextView view;
  view.SetRect(0, 0, 20, 5);
  // Without this, following would depend on whether a draw happened while the text was still
  // shorter than the view.
  view.ScrollToEnd();
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) view.Write("line " + std::to_string(i) + "\n");
  });
  for (int i = 0; i < 200; ++i) view.Draw(screen);
  writer.join();
  EXPECT_THAT(Show(view, screen), ElementsAre("line 496", "line 497", "line 498", "line 499", ""));
}

}  // namespace
}  // namespace quadrel::toolkit

namespace quadrel::toolkit {
namespace {

// An unchanged view puts back the cells of its last draw (whatever was drawn over them);
// every change of what it shows draws it afresh.
TEST(TextViewTest, RepeatsItsLastDrawOnlyWhileNothingChanged) {
  MemoryScreen screen(8, 3);
  TextView view;
  view.SetDynamicColors(true).SetText("[red]ab[-]c\nline two\nthree");
  EXPECT_THAT(Show(view, screen), ElementsAre("abc", "line two", "three"));
  screen.Fill("x", term::Style());  // a parent's background, say
  EXPECT_THAT(Show(view, screen), ElementsAre("abc", "line two", "three"));
  EXPECT_EQ(screen.StyleAt(0, 0).fg, term::kRed);

  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"write", [&] { view.Write("!"); }, {"abc", "line two", "three!"}},
      {"line added below", [&] { view.Write("\nfour"); }, {"abc", "line two", "three!"}},
      {"to the end", [&] { view.ScrollToEnd(); }, {"line two", "three!", "four"}},
      {"scrolled up", [&] { view.ScrollTo(0, 0); }, {"abc", "line two", "three!"}},
      {"align", [&] { view.SetTextAlign(kAlignRight); }, {"     abc", "line two", "  three!"}},
      {"text colour",
       [&] { view.SetTextColor(term::kYellow); },
       {"     abc", "line two", "  three!"}},
      {"clear", [&] { view.Clear(); }, {"", "", ""}},
  };
  for (const Step& s : steps) {
    s.change();
    screen.Fill("x", term::Style());
    EXPECT_THAT(Show(view, screen), ElementsAreArray(s.want)) << s.name;
  }
  view.SetText("q");
  Show(view, screen);
  view.SetBackgroundColor(term::kBlue);
  Show(view, screen);
  EXPECT_EQ(screen.StyleAt(3, 1).bg, term::kBlue);
  view.SetBorder(true);  // bordered boxes are always drawn afresh
  Show(view, screen);
  EXPECT_EQ(screen.GetContent(0, 0).cluster, "\u250c");
  // A smaller rectangle: drawn there, and only there.
  screen.Fill("x", term::Style());
  view.SetBorder(false);
  view.SetRect(1, 1, 2, 1);
  view.Draw(screen);
  EXPECT_EQ(screen.Row(1), "x qxxxxx");  // right-aligned in its two cells
}

}  // namespace
}  // namespace quadrel::toolkit
