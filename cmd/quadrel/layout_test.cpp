#include "cmd/quadrel/layout.h"

#include <gtest/gtest.h>

namespace quadrel::client {
namespace {

TEST(LayoutTest, FiguresOverTerminalSizes) {
  struct Case {
    int width, height;
    int scale;  // --scale, 0: chosen from the size
    int want_scale, top, rows, chat, side, capacity, log;
  } cases[] = {
      // Scale 1 heights around the thresholds p+3 (the least that holds it), p+5 and p+9.
      {40, 15, 0, 1, 0, 13, 1, 11, 0, 1},  // below 60x20: scale 1 is the floor
      {40, 16, 0, 1, 0, 13, 1, 11, 0, 2},
      {40, 17, 0, 1, 1, 13, 1, 11, 0, 2},
      {40, 18, 0, 1, 1, 13, 1, 11, 0, 3},
      {40, 19, 0, 1, 1, 14, 1, 11, 0, 3},
      {40, 22, 0, 1, 1, 14, 1, 11, 0, 6},
      {40, 23, 0, 1, 1, 14, 2, 11, 0, 6},
      {60, 20, 0, 1, 1, 14, 1, 11, 2, 4},
      // 80x24 and 80x25 are too short for scale 2 with a chat row and two message lines.
      {80, 24, 0, 1, 1, 14, 2, 11, 3, 7},
      {80, 25, 0, 1, 1, 14, 2, 11, 3, 8},
      // Scale 2 from 56x26, heights around its thresholds.
      {80, 26, 0, 2, 0, 23, 1, 10, 1, 2},
      {80, 27, 0, 2, 1, 23, 1, 10, 1, 2},
      {80, 28, 0, 2, 1, 23, 1, 10, 1, 3},
      {80, 29, 0, 2, 1, 24, 1, 10, 1, 3},
      {80, 32, 0, 2, 1, 24, 1, 10, 1, 6},
      {80, 33, 0, 2, 1, 24, 2, 10, 1, 6},
      {55, 30, 0, 1, 1, 14, 2, 11, 1, 13},
      {56, 26, 0, 2, 0, 23, 1, 10, 0, 2},
      {100, 30, 0, 2, 1, 24, 1, 10, 2, 4},
      // Scale 3 from 106x46, heights around its thresholds.
      {120, 45, 0, 2, 1, 24, 2, 10, 3, 18},
      {120, 46, 0, 3, 0, 43, 1, 18, 1, 2},
      {120, 47, 0, 3, 1, 43, 1, 18, 1, 2},
      {120, 48, 0, 3, 1, 43, 1, 18, 1, 3},
      {120, 49, 0, 3, 1, 44, 1, 18, 1, 3},
      {120, 52, 0, 3, 1, 44, 1, 18, 1, 6},
      {120, 53, 0, 3, 1, 44, 2, 18, 1, 6},
      {105, 50, 0, 2, 1, 24, 2, 10, 2, 23},
      {160, 50, 0, 3, 1, 44, 1, 18, 2, 4},
      {300, 80, 0, 3, 1, 44, 2, 18, 5, 33},
      // A fixed scale is kept where it fits and steps down where it does not: by height
      // (80x24, 80x30) or by width (60x50: scale 3 needs 69 columns).
      {80, 24, 3, 1, 1, 14, 2, 11, 3, 7},
      {80, 30, 3, 2, 1, 24, 1, 10, 1, 4},
      {60, 50, 3, 2, 1, 24, 2, 10, 0, 23},
      {200, 60, 1, 1, 1, 14, 2, 11, 10, 43},
      {200, 60, 2, 2, 1, 24, 2, 10, 6, 33},
      // Far too small: what is left goes to one message line; nothing is negative.
      {10, 5, 0, 1, 0, 13, 1, 11, 0, 1},
  };
  for (const Case& c : cases) {
    Layout l = ComputeLayout(c.width, c.height, c.scale);
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " scale " << c.scale);
    EXPECT_EQ(l.scale, c.want_scale);
    EXPECT_EQ(l.top_margin, c.top);
    EXPECT_EQ(l.playfield_rows, c.rows);
    EXPECT_EQ(l.chat_rows, c.chat);
    EXPECT_EQ(l.side_width, c.side);
    EXPECT_EQ(l.capacity, c.capacity);
    EXPECT_EQ(l.log_height, c.log);
    const int m = CellWidth(l.scale);
    EXPECT_EQ(l.rows, (std::vector<int>{c.top, c.rows, c.chat, -1}));
    EXPECT_EQ(l.columns, (std::vector<int>{c.top + 1, 10 * m + 5, c.side, -1}));
    EXPECT_EQ(l.opponents_width, std::max(0, c.width - (c.top + 1) - (10 * m + 5) - c.side));
    // Whatever the size, the rows add up to the height where it holds them.
    if (c.height >= 16) {
      EXPECT_EQ(c.top + c.rows + c.chat + c.log, c.height);
    }
  }
}

TEST(LayoutTest, ScaleFitsOnlyWhereNothingIsCut) {
  struct Case {
    int scale, width, height;
    bool fits;
  } cases[] = {
      {1, 32, 16, true}, {1, 31, 16, false}, {1, 32, 15, false},
      {2, 41, 26, true}, {2, 40, 26, false}, {2, 41, 25, false},
      {3, 69, 46, true}, {3, 68, 46, false}, {3, 69, 45, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleFits(c.scale, c.width, c.height), c.fits)
        << "scale " << c.scale << " at " << c.width << "x" << c.height;
  }
}

// Opponents beyond what fits are counted by a "+N" after the last one shown, which may cost
// a playfield when the spare columns are too few for it.
TEST(LayoutTest, OpponentsShownLeaveRoomForTheCount) {
  struct Case {
    int width, height, scale, count, shown;
  } cases[] = {
      {80, 24, 0, 0, 0},
      {80, 24, 0, 1, 1},
      {80, 24, 0, 3, 3},
      {80, 24, 0, 4, 3},
      {80, 24, 0, 13, 3},  // "+10": 3 playfields, two columns and three characters in 52
      // 76 columns leave 48 for opponents at scale 1: three fit exactly, none spare.
      {76, 24, 0, 3, 3},
      {76, 24, 0, 4, 2},
      // No room for any playfield: the count alone.
      {56, 26, 0, 2, 0},
      {160, 50, 0, 7, 2},
  };
  for (const Case& c : cases) {
    const Layout l = ComputeLayout(c.width, c.height, c.scale);
    EXPECT_EQ(OpponentsShown(l, c.count), c.shown)
        << c.count << " opponents at " << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace quadrel::client
