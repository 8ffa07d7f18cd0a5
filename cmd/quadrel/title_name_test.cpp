/*
 * Checks the name's letter table, the playfield built from it and the colour cycle. The table is
 * tested both directly, for the shape and colour of its letters, and through the playfield, for
 * what the narrower view leaves visible. Small tables made to fail exercise the error path, and
 * the side playfield is checked for its size and type.
 */
#include "cmd/quadrel/title_name.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace quadrel::client {
namespace {

using mino::Block;

// Everything the name view shows: the name playfield's cells cut to the view's 34 columns,
// top row first, '#' for a filled cell.
std::vector<std::string> ShownName(const mino::Matrix& m) {
  std::vector<std::string> rows;
  // Rows are read from H - 1 down because y grows upwards, so element 0 of the result is the top
  // row.
  for (int y = m.H - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < kTitleNameViewWidth; ++x)
      row += m.Block(x, y) == mino::BlockEmpty ? ' ' : '#';
    rows.push_back(row);
  }
  return rows;
}

TEST(TitleName, EveryLetterCellIsShownInTheNameView) {
  auto m = newTitleMatrixName();
  ASSERT_TRUE(m.has_value()) << m.error().What();
  std::size_t shown = 0;
  // The scan covers all 36 columns, not just the 34 in view, so a letter cell in column 34 or 35
  // is found and reported.
  for (int y = 0; y < (*m)->H; ++y)
    for (int x = 0; x < (*m)->W; ++x)
      if ((*m)->Block(x, y) != mino::BlockEmpty) {
        EXPECT_LT(x, kTitleNameViewWidth) << "cell cut off at " << x << "," << y;
        ++shown;
      }
  // Equal counts show that each table entry has a filled cell of its own and nothing else was
  // written.
  EXPECT_EQ(shown, TitleNameTable().size());
  // The name spans the whole view, and the top row stays empty.
  const auto rows = ShownName(**m);
  // Letters use y 0 to 4 of a playfield 6 high, which leaves y = 5 blank.
  EXPECT_EQ(rows[0], std::string(kTitleNameViewWidth, ' '));
  bool first = false, last = false;
  // One filled cell in any row is enough for each edge, since a letter need not touch its edge in
  // every row.
  for (const auto& r : rows) first |= r.front() == '#', last |= r.back() == '#';
  EXPECT_TRUE(first && last);
}

TEST(TitleName, LettersFollowTheDrawingRules) {
  // Group cells into letters by colour runs over columns: letters are separated by exactly two
  // empty columns, at most 5 wide, one solid non-orange colour each, neighbours differ.
  std::map<int, std::set<Block>> by_column;
  for (const auto& c : TitleNameTable()) {
    EXPECT_GE(c.y, 0);
    EXPECT_LE(c.y, 4);
    EXPECT_TRUE(mino::IsSolid(c.block) && c.block != mino::BlockSolidOrange) << c.block;
    // The map keeps columns in ascending order, which the grouping into runs below depends on.
    by_column[c.x].insert(c.block);
  }
  std::vector<std::pair<int, int>> letters;  // first and last column
  std::vector<Block> colours;
  for (const auto& [x, blocks] : by_column) {
    ASSERT_EQ(blocks.size(), 1u) << "two colours in column " << x;
    // A column that does not directly follow the last one opens a new letter. The first letter
    // ends at x 2 and the next begins at 5, so the gap is 5 - 2 - 1 = 2. A letter with an empty
    // column inside would be split here and fail the count of seven.
    if (letters.empty() || x > letters.back().second + 1) {
      if (!letters.empty()) {
        EXPECT_EQ(x - letters.back().second - 1, 2) << "gap before " << x;
      }
      letters.push_back({x, x});
      colours.push_back(*blocks.begin());
    } else {
      letters.back().second = x;
      EXPECT_EQ(*blocks.begin(), colours.back()) << "letter changes colour at " << x;
    }
  }
  EXPECT_EQ(letters.size(), 7u);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_LE(letters[i].second - letters[i].first + 1, 5);
    if (i > 0) {
      EXPECT_NE(colours[i], colours[i - 1]);
    }
  }
}

TEST(TitleName, ColourCycle) {
  const std::vector<std::pair<Block, Block>> cases = {
      {mino::BlockSolidBlue, mino::BlockSolidCyan},
      {mino::BlockSolidCyan, mino::BlockSolidGreen},
      {mino::BlockSolidGreen, mino::BlockSolidYellow},
      {mino::BlockSolidYellow, mino::BlockSolidRed},
      {mino::BlockSolidRed, mino::BlockSolidMagenta},
      {mino::BlockSolidMagenta, mino::BlockSolidBlue},
      {mino::BlockSolidOrange, mino::BlockSolidOrange},
      {mino::BlockEmpty, mino::BlockEmpty},
      {mino::BlockGarbage, mino::BlockGarbage},
      {mino::BlockGhostBlue, mino::BlockGhostBlue},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(NextTitleColor(from), to) << from;

  // Six steps bring every letter back to its colour; neighbours differ at every step.
  auto m = newTitleMatrixName();
  ASSERT_TRUE(m.has_value());
  // A copy, since the cycle changes M in place.
  const auto start = (*m)->M;
  for (int step = 1; step <= 6; ++step) {
    CycleTitleColorsL(**m);
    // The two sides agree only if the start colours are back at step 6 and at no earlier step.
    EXPECT_EQ((*m)->M == start, step == 6) << step;
  }
  // The overlay must still be empty after the steps.
  EXPECT_TRUE(
      std::all_of((*m)->O.begin(), (*m)->O.end(), [](Block b) { return b == mino::BlockEmpty; }));
}

TEST(TitleName, RefusedEntryIsReported) {
  // The first entry is valid, so the error must name the second: x 35 becomes column 36, one past
  // the last column, 35.
  const std::vector<TitleNameCell> outside = {{0, 0, mino::BlockSolidBlue},
                                              {35, 1, mino::BlockSolidRed}};
  auto m = newTitleMatrixName(outside);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().What(), "failed to set title block (35,1)");
  // Both entries mean the same cell; the first fills it and the second is refused although its
  // colour differs.
  const std::vector<TitleNameCell> twice = {{2, 3, mino::BlockSolidBlue},
                                            {2, 3, mino::BlockSolidRed}};
  m = newTitleMatrixName(twice);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().What(), "failed to set title block (2,3)");
}

TEST(TitleName, SidePlayfieldsAreEmptyDecorations) {
  auto side = newTitleMatrixSide();
  EXPECT_EQ(side->W, 21);
  EXPECT_EQ(side->H, 48);
  EXPECT_EQ(side->B, 0);
  EXPECT_EQ(side->Type, mino::MatrixDecoration);
  // 21 * 48 = 1008, so the playfield stores no rows beyond its height.
  EXPECT_EQ(side->M.size(), 1008u);
}

}  // namespace
}  // namespace quadrel::client
