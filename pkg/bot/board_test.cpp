/*
 * Checks the search and its evaluation on small boards drawn as text. The main test sends a real
 * piece through PlanPieceOf and ChoosePlacement, puts it down and compares the whole board; the
 * others cover a blocked piece, the measured features and the removal of rows. Rows turns a board
 * back into text, so expected results look like the input.
 */
#include "pkg/bot/board.h"

#include <gtest/gtest.h>

#include "pkg/mino/piece.h"

namespace quadrel::bot {
namespace {

const mino::Mino kO{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
const mino::Mino kI{{0, 0}, {1, 0}, {2, 0}, {3, 0}};

// The board as rows, top first, after putting the piece where the bot chose.
std::vector<std::string> Rows(const Board& b) {
  std::vector<std::string> out;
  for (std::int32_t y = b.Rows - 1; y >= 0; --y) {
    std::string row;
    for (std::int32_t x = 0; x < b.W; ++x) row.push_back(b.At(x, y) ? 'X' : '.');
    out.push_back(row);
  }
  return out;
}

TEST(BoardTest, ChoosesThePlacementTheEvaluationPrefers) {
  struct Case {
    const char* name;
    std::vector<const char*> rows;
    mino::Mino shape;
    mino::Point spawn;
    std::vector<std::string> after;
  };
  // Spawn points count rows from the bottom, so {0, 4} on six rows puts the square in the top two.
  // In the first case it shifts right by 2 and rests in row 0; that row fills and is removed, and
  // the square's upper half becomes the new bottom row.
  const Case cases[] = {
      {"fills the gap and clears the row",
       {"......", "......", "......", "......", "......", "XX..XX"},
       kO,
       {0, 4},
       {"......", "......", "......", "......", "......", "..XX.."}},
      {"turns the bar upright into the well",
       {"......", "......", "......", "......", "XXXXX.", "XXXXX.", "XXXXX.", "XXXXX."},
       kI,
       {1, 6},
       {"......", "......", "......", "......", "......", "......", "......", "......"}},
      {"lies flat rather than leave holes",
       {"......", "......", "......", "......", "......", "X....."},
       kI,
       {1, 4},
       {"......", "......", "......", "......", "......", "XXXXX."}},
      {"cannot pass a wall on its way, so it stays left of it",
       {"..X...", "..X...", "..X...", "..X...", "..X...", "XXX..."},
       kO,
       {0, 4},
       {"..X...", "..X...", "..X...", "XXX...", "XXX...", "XXX..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Board board = Board::FromRows(c.rows);
    auto piece = mino::NewPiece(c.shape, c.spawn.X, c.spawn.Y);
    const PlanPiece plan = PlanPieceOf(*piece);
    auto chosen = ChoosePlacement(board, plan);
    ASSERT_TRUE(chosen.has_value());
    Board after = board;
    // The chosen position is already the resting one, so no further drop is needed before
    // comparing.
    after.Place(plan.shapes[chosen->turns], chosen->at);
    EXPECT_EQ(Rows(after), c.after);
  }
}

TEST(BoardTest, NoPlacementWhenThePieceHasNoRoom) {
  // FromRows keeps full rows as they are; only Place removes them. Every cell is therefore taken,
  // and no turn fits at the start.
  const Board board = Board::FromRows({"XXXX", "XXXX"});
  auto piece = mino::NewPiece(kO, 0, 0);
  EXPECT_FALSE(ChoosePlacement(board, PlanPieceOf(*piece)).has_value());
}

TEST(BoardTest, MeasureCountsHeightHolesBumpinessAndRows) {
  const Board board = Board::FromRows({"X...", "X.X.", ".XX."});
  // The 2 is passed through to the features; Measure does not look for full rows itself. The
  // column heights are 3, 1, 2 and 0 from the left.
  const Features f = Measure(board, 2);
  EXPECT_EQ(f.aggregate_height, 3 + 1 + 2 + 0);
  EXPECT_EQ(f.holes, 1);  // under the top of column 0
  EXPECT_EQ(f.bumpiness, 2 + 1 + 2);
  EXPECT_EQ(f.cleared, 2);
}

TEST(BoardTest, PlaceRemovesFullRowsAndLowersTheRest) {
  Board board = Board::FromRows({"X...", "XXX.", "XXX.", ".XX."});
  // The upright shape fills column 3 in rows 1 to 3. Rows 1 and 2 become full and go, so the old
  // top row, now X..X, comes down to row 1.
  EXPECT_EQ(board.Place(mino::Mino{{0, 0}, {0, 1}, {0, 2}}, {3, 1}), 2);
  EXPECT_EQ(Rows(board), (std::vector<std::string>{"....", "....", "X..X", ".XX."}));
}

}  // namespace
}  // namespace quadrel::bot
