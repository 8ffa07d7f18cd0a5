#include "pkg/mino/point.h"

#include <gtest/gtest.h>

namespace quadrel::mino {
namespace {

TEST(PointTest, TurnsAndMirror) {
  const Point p{3, -1};
  EXPECT_EQ(p.Rotate90(), (Point{-1, -3}));
  EXPECT_EQ(p.Rotate180(), (Point{-3, 1}));
  EXPECT_EQ(p.Rotate270(), (Point{1, 3}));
  EXPECT_EQ(p.Reflect(), (Point{-3, -1}));
  // A quarter turn each way undoes the other.
  EXPECT_EQ(p.Rotate90().Rotate270(), p);
}

TEST(PointTest, NeighborhoodIsLeftBelowRightAbove) {
  const std::array<Point, 4> want = {{{1, 5}, {2, 4}, {3, 5}, {2, 6}}};
  EXPECT_EQ((Point{2, 5}).Neighborhood(), want);
}

TEST(PointTest, String) {
  EXPECT_EQ((Point{3, -1}).String(), "(3,-1)");
  EXPECT_EQ((Point{-2147483647 - 1, 2147483647}).String(), "(-2147483648,2147483647)");
}

// Coordinates from peers may sit at the ends of the 32-bit range; results saturate
// instead of overflowing.
TEST(PointTest, ExtremesSaturate) {
  const Point low{INT32_MIN, INT32_MIN};
  EXPECT_EQ(low.Rotate90(), (Point{INT32_MIN, INT32_MAX}));
  EXPECT_EQ(low.Rotate180(), (Point{INT32_MAX, INT32_MAX}));
  EXPECT_EQ(low.Reflect(), (Point{INT32_MAX, INT32_MIN}));
  EXPECT_EQ(low.Neighborhood()[0], low);
  EXPECT_EQ((Point{INT32_MAX, INT32_MAX}).Neighborhood()[3], (Point{INT32_MAX, INT32_MAX}));
  EXPECT_EQ(Sub(Point{INT32_MAX, 0}, Point{INT32_MIN, 1}), (Point{INT32_MAX, -1}));
  EXPECT_EQ(Add(Point{INT32_MIN, 5}, Point{-1, 6}), (Point{INT32_MIN, 11}));
}

}  // namespace
}  // namespace quadrel::mino
