#include "cmd/quadrel/title_animation.h"

#include <gtest/gtest.h>

#include <vector>

#include "cmd/quadrel/title_name.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/mino/mino.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;

TEST(TitlePieces, RowsOfFourSplitIntoTwoColumnsEachSide) {
  auto pieces = MakeTitlePieces();
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->left.size(), kTitlePiecesPerSide);
  ASSERT_EQ(pieces->right.size(), kTitlePiecesPerSide);
  auto shapes = mino::Generate(4);
  ASSERT_TRUE(shapes.has_value());
  struct Case {
    bool left;
    std::size_t index;  // in its list
    std::int32_t x, y;
    std::size_t shape;
  };
  const std::vector<Case> cases = {
      {true, 0, 3, 0, 0},    {false, 0, 7, 0, 1},    {true, 1, 13, 0, 2}, {false, 1, 17, 0, 3},
      {true, 2, 3, 5, 4},    {false, 2, 7, 5, 5},    {true, 3, 13, 5, 6}, {false, 3, 17, 5, 0},
      {true, 21, 13, 50, 0}, {false, 21, 17, 50, 1},  // k = 42, 43
  };
  for (const auto& c : cases) {
    const auto& p = (c.left ? pieces->left : pieces->right)[c.index];
    EXPECT_EQ(p->Position, (mino::Point{c.x, c.y})) << c.left << " " << c.index;
    EXPECT_EQ(p->Shape, (*shapes)[c.shape]) << c.left << " " << c.index;
  }
}

// Counts the overlay cells of a side.
std::size_t OverlayCells(const mino::Matrix& m) {
  return static_cast<std::size_t>(
      std::count_if(m.O.begin(), m.O.end(), [](mino::Block b) { return b != mino::BlockEmpty; }));
}

TEST(TitleSide, PiecesFallWrapAboveTheTopAndAreDrawnWhereFree) {
  auto side = newTitleMatrixSide();
  auto shapes = mino::Generate(4);
  ASSERT_TRUE(shapes.has_value());
  const mino::Mino& o = (*shapes)[3];  // the square
  ASSERT_EQ(o.Render(), "XX\nXX\n");
  // A square about to leave the bottom, one in view, and one over the same cells as the
  // second (drawn later, so the earlier one keeps the cells).
  auto leaving = mino::NewPiece(o, 0, -3);
  auto shown = mino::NewPiece(o, 5, 10);
  auto under = mino::NewPiece((*shapes)[6], 5, 10);  // the bar, another colour
  ASSERT_NE(shown->Solid, under->Solid);
  side->SetBlock(0, 0, mino::BlockSolidRed, true);  // last frame's overlay is cleared
  mino::Pcg32 rng(1, 1);
  StepTitleSide(*side, {leaving, shown, under}, rng);

  EXPECT_EQ(leaving->Position, (mino::Point{0, 50}));  // -4 is below -3
  EXPECT_EQ(shown->Position, (mino::Point{5, 9}));
  EXPECT_EQ(side->O[0], mino::BlockEmpty);
  for (const auto& p : shown->Shape.Points) EXPECT_EQ(side->Block(5 + p.X, 9 + p.Y), shown->Solid);
  // The bar drew only its cells that the square left free; nothing of the wrapped piece shows.
  std::size_t bar_cells = 0;
  for (const auto& p : under->Shape.Points) {
    const auto b = side->Block(5 + p.X, 9 + p.Y);
    if (b == under->Solid)
      ++bar_cells;
    else
      EXPECT_EQ(b, shown->Solid);
  }
  EXPECT_EQ(OverlayCells(*side), 4 + bar_cells);
  EXPECT_TRUE(std::all_of(side->M.begin(), side->M.end(),
                          [](mino::Block b) { return b == mino::BlockEmpty; }));
}

TEST(TitleSide, AboutOneTurnInFour) {
  auto side = newTitleMatrixSide();
  auto pieces = MakeTitlePieces();
  ASSERT_TRUE(pieces.has_value());
  mino::Pcg32 rng(42, 7);
  int turns = 0;
  std::vector<std::int32_t> before;
  for (int frame = 0; frame < 100; ++frame) {
    before.clear();
    for (const auto& p : pieces->left) before.push_back(p->Rotation);
    StepTitleSide(*side, pieces->left, rng);
    for (std::size_t i = 0; i < before.size(); ++i) {
      const auto& p = pieces->left[i];
      if (p->Rotation != before[i]) {
        EXPECT_EQ(p->Rotation, (before[i] + 1) % 4);
        EXPECT_EQ(p->Shape, p->Rotate(0, mino::kRotateCW));
        ++turns;
      }
    }
  }
  // 2200 draws with chance 1/4: 550 expected; the bounds are many deviations wide.
  EXPECT_GT(turns, 450);
  EXPECT_LT(turns, 650);
}

// A title task on a manual clock that records the virtual times of its frames.
struct TitleTaskFixture : ::testing::Test {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::atomic<bool> visible{true};
  std::vector<clock::Duration> frames;
  clock::TimePoint start = clk->Now();
  std::shared_ptr<TitleTask> task = std::make_shared<TitleTask>(
      clk, [this] { return visible.load(); }, [this] { frames.push_back(clk->Now() - start); });
};

TEST_F(TitleTaskFixture, FramesEvery850msFromTheStart) {
  task->Start();
  clk->RunDue();
  clk->Advance(849ms);
  EXPECT_EQ(frames, (std::vector<clock::Duration>{0ms}));
  clk->Advance(1ms);
  clk->Advance(850ms);
  EXPECT_EQ(frames, (std::vector<clock::Duration>{0ms, 850ms, 1700ms}));
}

TEST_F(TitleTaskFixture, NothingMovesWhileHiddenAndShowingRestartsThePeriod) {
  task->Start();
  clk->RunDue();
  visible = false;
  clk->Advance(2000ms);  // ticks at 850 and 1700 pass without a frame
  EXPECT_EQ(frames, (std::vector<clock::Duration>{0ms}));
  visible = true;
  task->Wake();
  task->Wake();  // a second wake-up before the task ran counts as one
  clk->RunDue();
  clk->Advance(849ms);
  EXPECT_EQ(frames, (std::vector<clock::Duration>{0ms, 2000ms}));
  clk->Advance(1ms);  // 850 ms after the wake-up, not on the old 2550 ms tick
  clk->Advance(849ms);
  EXPECT_EQ(frames, (std::vector<clock::Duration>{0ms, 2000ms, 2850ms}));
}

TEST_F(TitleTaskFixture, StopEndsTheTicker) {
  task->Start();
  clk->Advance(850ms);
  task->Stop();
  clk->Advance(5000ms);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(clk->Pending(), 0u);
}

}  // namespace
}  // namespace quadrel::client
