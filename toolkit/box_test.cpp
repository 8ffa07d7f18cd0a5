/*
 * Draws boxes on small in-memory screens and compares the cells, styles and inner rectangles that
 * result. The cases cover theme defaults, borders with and without focus, cut titles, sizes too
 * small for a border, clipping, the draw hook and the key filter.
 */
#include "toolkit/box.h"

#include <gtest/gtest.h>

#include "toolkit/term/memory_screen.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {
namespace {

using term::MemoryScreen;

std::string Rows(const MemoryScreen& s) { return s.ToString(); }

TEST(BoxTest, NewBoxUsesTheThemeAndDrawsItsBackground) {
  EXPECT_EQ(Styles().ContrastSecondaryTextColor.Code(), 274);  // darkcyan
  Box box;
  EXPECT_EQ(box.GetRect(), (Rect{0, 0, 15, 10}));
  MemoryScreen screen(20, 12);
  box.Draw(screen);
  // The default box is 15 by 10, so (14, 9) is its last cell and the next one to the right must
  // stay untouched.
  EXPECT_EQ(screen.StyleAt(14, 9), term::Style().Background(term::kBlack));
  EXPECT_EQ(screen.StyleAt(15, 9), term::Style());
  EXPECT_EQ(box.GetInnerRect(), (Rect{0, 0, 15, 10}));
}

TEST(BoxTest, BorderAndTitle) {
  MemoryScreen screen(10, 4);
  auto box = std::make_shared<Box>();
  box->SetBorder(true).SetTitle("Hi").SetRect(0, 0, 8, 3);
  box->Draw(screen);
  EXPECT_EQ(Rows(screen),
            "\u250C\u2500\u2500Hi\u2500\u2500\u2510  \n"
            "\u2502      \u2502  \n"
            "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2518  \n"
            "          \n");
  EXPECT_EQ(screen.StyleAt(0, 0), term::Style().Foreground(term::kWhite).Background(term::kBlack));
  EXPECT_EQ(box->GetInnerRect(), (Rect{1, 1, 6, 1}));

  // Focus alone switches the border to double lines at the next draw; the box needs no delegate
  // for it.
  box->Focus([](PrimitivePtr) {});
  box->SetTitleAlign(kAlignLeft).Draw(screen);
  EXPECT_EQ(screen.Row(0), "\u2554Hi\u2550\u2550\u2550\u2550\u2557  ");
  EXPECT_EQ(screen.Row(2), "\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u255D  ");
}

TEST(BoxTest, LongTitleIsCutWithAnEllipsisBeforeTheCorner) {
  MemoryScreen screen(8, 3);
  Box box;
  // The markup tag takes no cells: "Settings" needs 8 and the border leaves 6. Centring drops one
  // letter at each end, giving "etting", and the ellipsis then replaces the last g.
  box.SetBorder(true).SetTitle("[red]Settings").SetRect(0, 0, 8, 3);
  box.Draw(screen);
  // Centred, both ends are trimmed.
  EXPECT_EQ(screen.Row(0), "\u250Cettin\u2026\u2510");
  box.SetTitleAlign(kAlignLeft).Draw(screen);
  EXPECT_EQ(screen.Row(0), "\u250CSetti\u2026\u2510");
  // The ellipsis keeps the red that the tag gave the letter it replaced.
  EXPECT_EQ(screen.StyleAt(6, 0).fg, term::kRed);
}

TEST(BoxTest, TooSmallBoxesDrawNothingOrNoBorder) {
  // One cell wide, one cell high, and empty: the first two have room for the background but not
  // for a border.
  for (Rect r : {Rect{0, 0, 1, 5}, Rect{0, 0, 5, 1}, Rect{0, 0, 0, 0}}) {
    MemoryScreen screen(6, 6);
    Box box;
    box.SetBorder(true).SetRect(r.x, r.y, r.width, r.height);
    box.SetBackgroundColor(term::kRed);
    box.Draw(screen);
    if (r.width >= 1 && r.height >= 1) {
      // Just the background, no border characters.
      EXPECT_EQ(screen.StyleAt(0, 0).bg, term::kRed);
      EXPECT_EQ(screen.GetContent(0, 0).cluster, " ");
    } else {
      EXPECT_EQ(screen.StyleAt(0, 0), term::Style());
    }
  }
}

TEST(BoxTest, InnerRectangleWithPaddingIsClippedToTheScreen) {
  MemoryScreen screen(10, 5);
  Box box;
  // Border and padding move x from -3 to 0 and y from 1 to 3, and leave 12 - 2 - 3 = 7 by 6 - 2 -
  // 1 = 3.
  box.SetBorder(true).SetBorderPadding(1, 0, 2, 1).SetRect(-3, 1, 12, 6);
  // Before any draw it is computed, unclipped.
  EXPECT_EQ(box.GetInnerRect(), (Rect{0, 3, 7, 3}));
  box.Draw(screen);
  // The screen has 5 rows and the content starts at row 3, so 2 of the 3 rows remain.
  EXPECT_EQ(box.GetInnerRect(), (Rect{0, 3, 7, 2}));
  box.SetRect(0, 0, 3, 3);  // forgets the last draw's rectangle
  // The width would be 3 - 2 - 3 = -2 and is raised to 0.
  EXPECT_EQ(box.GetInnerRect(), (Rect{3, 2, 0, 0}));
}

TEST(BoxTest, DrawHookGivesTheInnerRectangle) {
  MemoryScreen screen(10, 5);
  Box box;
  Rect seen;
  box.SetDrawFunc([&](term::Screen& s, int x, int y, int w, int h) {
    seen = {x, y, w, h};
    s.SetContent(x, y, "#", term::Style());
    return Rect{x + 2, y, 20, h};
  });
  box.SetRect(1, 1, 4, 3);
  box.Draw(screen);
  EXPECT_EQ(seen, (Rect{1, 1, 4, 3}));
  EXPECT_EQ(screen.Row(1), " #        ");
  // The hook asked for 20 columns from x 3, and the 10-column screen leaves 7.
  EXPECT_EQ(box.GetInnerRect(), (Rect{3, 1, 7, 3}));
}

TEST(BoxTest, KeyFilterSeesKeysFirst) {
  Box box;
  std::vector<term::KeyEvent> seen;
  box.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    seen.push_back(ev);
    return std::nullopt;
  });
  // The plain box has no key handling, so this shows that the filter runs even without a handler
  // behind it.
  box.InputHandler()(term::KeyEvent{term::kKeyRune, U'x'}, [](PrimitivePtr) {});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rune, U'x');
}

}  // namespace
}  // namespace quadrel::toolkit
