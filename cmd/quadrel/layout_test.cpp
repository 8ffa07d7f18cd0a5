#include "cmd/quadrel/layout.h"

#include <gtest/gtest.h>

namespace quadrel::client {
namespace {

TEST(LayoutTest, FiguresOverTerminalSizes) {
  struct Case {
    int width, height;
    int scale;  // 0: chosen from the size
    int want_scale, top, rows, chat, side, capacity, log;
  } cases[] = {
      // Scale 2 from 56x24; no room for margins or the chat line.
      {80, 24, 0, 2, 0, 23, 0, 10, 1, 1},
      // Scale 3 from 106x46; 50 > 43+5 but not > 43+9.
      {120, 50, 0, 3, 1, 44, 1, 18, 1, 4},
      {106, 46, 0, 3, 0, 43, 0, 18, 0, 3},
      {105, 46, 0, 2, 1, 24, 2, 10, 2, 19},
      {106, 45, 0, 2, 1, 24, 2, 10, 2, 18},
      {100, 30, 0, 2, 1, 24, 1, 10, 2, 4},
      {55, 24, 0, 1, 1, 14, 2, 9, 1, 7},
      {56, 23, 0, 1, 1, 14, 2, 9, 1, 6},
      // Scale 1 heights around the thresholds: 13+3, 13+5, 13+9.
      {40, 16, 0, 1, 0, 13, 0, 9, 0, 3},
      {40, 17, 0, 1, 1, 13, 1, 9, 0, 2},
      {40, 19, 0, 1, 1, 14, 1, 9, 0, 3},
      {40, 23, 0, 1, 1, 14, 2, 9, 0, 6},
      // Too small for anything: the log keeps one line; the capacity rounds towards zero.
      {10, 5, 0, 1, 0, 13, 0, 9, 0, 1},
      // A fixed scale is kept whatever the size.
      {80, 24, 3, 3, 0, 43, 0, 18, 0, 1},
      {200, 60, 1, 1, 1, 14, 2, 9, 10, 43},
      {300, 80, 0, 3, 1, 44, 2, 18, 5, 33},
  };
  for (const Case& c : cases) {
    int scale = c.scale ? c.scale : ScaleForSize(c.width, c.height);
    Layout l = ComputeLayout(c.width, c.height, scale);
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " scale " << c.scale);
    EXPECT_EQ(l.scale, c.want_scale);
    EXPECT_EQ(l.top_margin, c.top);
    EXPECT_EQ(l.playfield_rows, c.rows);
    EXPECT_EQ(l.chat_rows, c.chat);
    EXPECT_EQ(l.side_width, c.side);
    EXPECT_EQ(l.capacity, c.capacity);
    EXPECT_EQ(l.log_height, c.log);
    int m = CellWidth(l.scale);
    EXPECT_EQ(l.rows, (std::vector<int>{c.top, c.rows, c.chat, -1}));
    EXPECT_EQ(l.columns, (std::vector<int>{c.top + 1, 10 * m + 5, c.side, -1}));
  }
}

}  // namespace
}  // namespace quadrel::client
