#include "toolkit/grid.h"

#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "toolkit/application.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using ::testing::ElementsAreArray;

// Rows and Draw return the object itself so that calls can be chained. Spans reads what the last
// Draw left in the boxes, so Draw has to come first; a box that was not shown keeps its earlier
// rectangle.
struct Layout {
  std::shared_ptr<Grid> grid = std::make_shared<Grid>();
  std::vector<std::shared_ptr<Box>> boxes;

  // One box per row in column 0.
  Layout& Rows(std::vector<int> rows, int count) {
    grid->SetRows(std::move(rows));
    for (int i = 0; i < count; ++i) {
      boxes.push_back(std::make_shared<Box>());
      grid->AddItem(boxes.back(), i, 0, 1, 1, 0, 0, false);
    }
    return *this;
  }
  // Draws the grid into a screen of the given size.
  Layout& Draw(int width, int height) {
    // The screen may end with this call because the tests read only rectangles and visible flags
    // afterwards.
    term::MemoryScreen screen(width, height);
    grid->SetRect(0, 0, width, height);
    grid->Draw(screen);
    return *this;
  }
  // (y, height) of every box.
  std::vector<std::pair<int, int>> Spans() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& b : boxes) out.emplace_back(b->GetRect().y, b->GetRect().height);
    return out;
  }
};

// Worked through: {3, -1, 1} leaves 20 - 4 = 16 for the middle row. {-1, -2} gives 20 / 3 = 6 and
// then the remaining 14. Six rows of 1 leave 14 for two shares of 7. A gap of 2 leaves 18, so 9
// each, with the second row at 11. Borders take 3 lines and leave 17, split into 8 and 9.
TEST(GridTest, RowSizes) {
  struct Case {
    std::vector<int> rows;
    int items;  // placed one per row; more than rows.size() adds rows
    std::function<void(Grid&)> setup;
    std::vector<std::pair<int, int>> spans;  // (y, height) in a 20-high grid
  } cases[] = {
      {{3, -1, 1}, 3, nullptr, {{0, 3}, {3, 16}, {19, 1}}},
      {{0, 0, 0}, 3, nullptr, {{0, 6}, {6, 7}, {13, 7}}},
      {{-1, -2}, 2, nullptr, {{0, 6}, {6, 14}}},
      // Only fixed rows: the content sits against the bottom edge.
      {{4, 6}, 2, nullptr, {{10, 4}, {14, 6}}},
      // An item below the list adds a proportional row of weight 1.
      {{1, 1, 1, 1, 1, 1, -1},
       8,
       nullptr,
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 7}, {13, 7}}},
      {{0, 0}, 2, [](Grid& g) { g.SetGap(2, 0); }, {{0, 9}, {11, 9}}},
      {{0, 0}, 2, [](Grid& g) { g.SetBorders(true); }, {{1, 8}, {10, 9}}},
      // Minimum heights make the rows overflow; the last is cut at the edge.
      {{0, 0, 0}, 3, [](Grid& g) { g.SetMinSize(8, 0); }, {{0, 8}, {8, 8}, {16, 4}}},
  };
  for (const auto& c : cases) {
    Layout l;
    l.Rows(c.rows, c.items);
    // An empty setup function means that the grid keeps its defaults.
    if (c.setup) c.setup(*l.grid);
    l.Draw(10, 20);
    EXPECT_THAT(l.Spans(), ElementsAreArray(c.spans)) << ::testing::PrintToString(c.rows);
  }
}

TEST(GridTest, CollapsedRowsTakeNoCellsWhereZeroTakesAShare) {
  Layout collapsed;
  // Only the last row shares what the fixed one leaves, 20 - 5 = 15 cells. The same list with
  // zeros below has three shares of 5, which moves the fixed row down to 5.
  collapsed.Rows({Grid::kCollapsed, 5, Grid::kCollapsed, -1}, 4).Draw(10, 20);
  EXPECT_EQ(collapsed.boxes[1]->GetRect(), (Rect{0, 0, 10, 5}));
  EXPECT_EQ(collapsed.boxes[3]->GetRect(), (Rect{0, 5, 10, 15}));
  EXPECT_FALSE(collapsed.grid->Items()[0].visible);
  EXPECT_FALSE(collapsed.grid->Items()[2].visible);

  Layout zero;
  zero.Rows({0, 5, 0, -1}, 4).Draw(10, 20);
  EXPECT_EQ(zero.boxes[1]->GetRect().y, 5);  // the zero row above took a third of the rest
}

TEST(GridTest, ColumnsSpansAndGaps) {
  auto grid = std::make_shared<Grid>();
  auto wide = std::make_shared<Box>(), right = std::make_shared<Box>();
  grid->SetColumns({10, -1, 5}).SetRows({0, 0}).SetGap(0, 1);
  grid->AddItem(wide, 0, 0, 2, 2, 0, 0, false);  // rows 0-1, columns 0-1
  grid->AddItem(right, 1, 2, 1, 1, 0, 0, false);
  term::MemoryScreen screen(40, 10);
  grid->SetRect(2, 1, 38, 9);
  grid->Draw(screen);
  // 38 - 2 gaps - 15 fixed = 21 for the middle column.
  EXPECT_EQ(wide->GetRect(), (Rect{2, 1, 10 + 1 + 21, 9}));
  // The third column starts at 10 + 1 + 21 + 1 = 33. The 9 rows split into 4 and 5, so the second
  // row starts 4 below the top and is 5 high. Both are added to the grid's own origin of (2, 1).
  EXPECT_EQ(right->GetRect(), (Rect{2 + 33, 1 + 4, 5, 5}));
}

TEST(GridTest, LaterPlacementOfTheSamePrimitiveWins) {
  Layout l;
  l.grid->SetRows({1, 1, 1, 1, 1, 1});
  auto box = std::make_shared<Box>();
  l.boxes.push_back(box);
  // Both placements have equal minimums, so the order alone decides.
  l.grid->AddItem(box, 4, 0, 1, 1, 0, 0, false).AddItem(box, 5, 0, 1, 1, 0, 0, false);
  l.Draw(10, 6);
  EXPECT_EQ(box->GetRect().y, 5);
  EXPECT_FALSE(l.grid->Items()[0].visible);
  EXPECT_TRUE(l.grid->Items()[1].visible);
}

TEST(GridTest, MinimumGridSizeChoosesThePlacement) {
  auto grid = std::make_shared<Grid>();
  auto box = std::make_shared<Box>(), only_wide = std::make_shared<Box>();
  grid->SetRows({1, 1, 1});
  grid->AddItem(box, 1, 0, 1, 1, 0, 0, false);
  // The minimum height comes before the minimum width in the arguments, so this placement needs 80
  // columns and any height.
  grid->AddItem(box, 0, 0, 1, 1, 0, 80, false);
  grid->AddItem(only_wide, 2, 0, 1, 1, 0, 80, false);
  // An earlier placement with both minimums larger is kept.
  auto kept = std::make_shared<Box>();
  grid->AddItem(kept, 0, 1, 1, 1, 2, 50, false).AddItem(kept, 2, 1, 1, 1, 1, 40, false);

  term::MemoryScreen screen(100, 3);
  // 80 columns meet the minimum of 80 exactly. One column less, further down, drops that
  // placement, and the box falls back to row 1.
  grid->SetRect(0, 0, 80, 3);
  grid->Draw(screen);
  EXPECT_EQ(box->GetRect().y, 0);
  EXPECT_TRUE(grid->Items()[2].visible);
  EXPECT_EQ(kept->GetRect().y, 0);

  grid->SetRect(0, 0, 79, 3);
  grid->Draw(screen);
  EXPECT_EQ(box->GetRect().y, 1);
  EXPECT_FALSE(grid->Items()[2].visible);
}

// Of two placements of one primitive that both fit, the later wins unless it is smaller in
// both minimums: smaller in only one, or equal, it still replaces the earlier.
TEST(GridTest, LaterPlacementReplacesUnlessSmallerInBothMinimums) {
  struct Case {
    int earlier_h, earlier_w;
    int later_h, later_w;
    bool later_wins;
  };
  const Case cases[] = {
      {2, 50, 1, 40, false},  // smaller in both
      {2, 50, 1, 60, true},   // smaller in height only
      {2, 50, 3, 40, true},   // smaller in width only
      {2, 50, 1, 50, true},   // smaller in height, equal width
      {2, 50, 2, 40, true},   // equal height, smaller in width
      {2, 50, 2, 50, true},   // equal in both
      {2, 50, 3, 60, true},   // larger in both
  };
  for (const Case& c : cases) {
    Grid grid;
    grid.SetRows({1, 1, 1});
    auto box = std::make_shared<Box>();
    grid.AddItem(box, 0, 0, 1, 1, c.earlier_h, c.earlier_w, false)
        .AddItem(box, 2, 0, 1, 1, c.later_h, c.later_w, false);
    term::MemoryScreen screen(100, 3);
    grid.SetRect(0, 0, 100, 3);
    grid.Draw(screen);
    const std::string name =
        fmt::format("earlier {}x{}, later {}x{}", c.earlier_h, c.earlier_w, c.later_h, c.later_w);
    EXPECT_EQ(box->GetRect().y, c.later_wins ? 2 : 0) << name;
    EXPECT_EQ(grid.Items()[0].visible, !c.later_wins) << name;
    EXPECT_EQ(grid.Items()[1].visible, c.later_wins) << name;
  }
}

TEST(GridTest, InvalidMinimumsAndGapsAreRejected) {
  Grid grid;
  try {
    grid.SetMinSize(-1, 0);
    ADD_FAILURE() << "accepted a negative minimum";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid minimum row/column size");
  }
  try {
    grid.SetGap(0, -2);
    ADD_FAILURE() << "accepted a negative gap";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid gap size");
  }
}

// Three vertical lines leave 7 - 3 = 4 cells, 2 for each column, and two horizontal lines leave
// one row. The T pieces in the middle appear only if the corners of both boxes are joined in the
// shared cell.
TEST(GridTest, BordersAreDrawnAndJoined) {
  auto grid = std::make_shared<Grid>();
  grid->SetColumns({0, 0}).SetRows({0}).SetBorders(true);
  grid->AddItem(std::make_shared<Box>(), 0, 0, 1, 1, 0, 0, false);
  grid->AddItem(std::make_shared<Box>(), 0, 1, 1, 1, 0, 0, false);
  term::MemoryScreen screen(7, 3);
  grid->SetRect(0, 0, 7, 3);
  grid->Draw(screen);
  EXPECT_EQ(screen.ToString(),
            "\u250C\u2500\u2500\u252C\u2500\u2500\u2510\n"
            "\u2502  \u2502  \u2502\n"
            "\u2514\u2500\u2500\u2534\u2500\u2500\u2518\n");
  EXPECT_EQ(screen.StyleAt(0, 0).fg, term::kWhite);
  EXPECT_EQ(screen.StyleAt(0, 0).bg, term::Color::Default());  // a grid has no background
}

// Six rows of 5 in a 10-high grid: two rows show at a time.
class GridScrollTest : public ::testing::Test {
 protected:
  // Six rows of 5 make 30 cells, so the largest offset is 20. With a frame interval of zero, the
  // tests see a new layout without moving the manual clock.
  void SetUp() override {
    grid->SetRows({5, 5, 5, 5, 5, 5});
    for (int i = 0; i < 6; ++i) {
      boxes.push_back(std::make_shared<Box>());
      grid->AddItem(boxes.back(), i, 0, 1, 1, 0, 0, false);
    }
    app.SetScreen(screen).SetFrameInterval(std::chrono::milliseconds(0));
  }
  void Key(term::KeyEvent ev) {
    app.PostEvent(ev);
    app.Pump();
  }
  std::vector<bool> Visible() const {
    std::vector<bool> out;
    for (const auto& it : grid->Items()) out.push_back(it.visible);
    return out;
  }

  std::shared_ptr<Grid> grid = std::make_shared<Grid>();
  std::vector<std::shared_ptr<Box>> boxes;
  // The clock has to be declared before the application, which takes it when the members are
  // initialised in order.
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<term::MemoryScreen> screen = std::make_shared<term::MemoryScreen>(10, 10);
  Application app{clock};
};

TEST_F(GridScrollTest, GridWithoutFocusItemsKeepsTheFocusAndScrollsWithKeys) {
  app.SetRoot(grid, true);
  EXPECT_EQ(app.GetFocus(), grid);
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(Visible(), (std::vector<bool>{true, true, false, false, false, false}));
  Key({term::kKeyRune, U'j'});
  EXPECT_EQ(boxes[1]->GetRect().y, 0);
  Key({term::kKeyDown, 0});
  EXPECT_EQ(boxes[2]->GetRect().y, 0);
  // The key stores a huge row, and the draw limits the offset to 30 - 10 = 20, which leaves rows 4
  // and 5.
  Key({term::kKeyRune, U'G'});
  EXPECT_EQ(Visible(), (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(boxes[5]->GetRect().y, 5);
  Key({term::kKeyRune, U'g'});
  EXPECT_EQ(boxes[0]->GetRect().y, 0);
  // The key stores -1, and the draw that follows raises it to 0 again.
  Key({term::kKeyUp, 0});  // above the first row: put back by the next draw
  EXPECT_EQ(grid->GetRowOffset(), 0);
  EXPECT_EQ(boxes[0]->GetRect().y, 0);
}

// Row 4 ends at 25, so the offset becomes 25 - 10 = 15. That puts row 3 at the top and row 4 at 5.
TEST_F(GridScrollTest, FocusedItemIsScrolledIntoView) {
  app.SetRoot(grid, true);
  ASSERT_TRUE(app.Start());
  app.SetFocus(boxes[4]);
  // The grid's HasFocus counts only items visible in the last draw, and row 4 was not, so a draw
  // has to come before the check.
  app.Draw();
  app.Pump();
  EXPECT_TRUE(grid->HasFocus());
  EXPECT_EQ(boxes[4]->GetRect(), (Rect{0, 5, 10, 5}));
  EXPECT_EQ(Visible(), (std::vector<bool>{false, false, false, true, true, false}));
}

}  // namespace
}  // namespace quadrel::toolkit
