#include "pkg/mino/mino.h"

#include <gtest/gtest.h>

namespace quadrel::mino {
namespace {

std::vector<std::string> Texts(const std::vector<Mino>& minos) {
  std::vector<std::string> out;
  for (const Mino& m : minos) out.push_back(m.String());
  return out;
}

TEST(GenerateTest, SmallRanks) {
  auto negative = Generate(-1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().What(), "invalid rank");

  auto zero = Generate(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());

  auto one = Generate(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<Mino>{Mino{{0, 0}}}));
}

// The order is the starting order of every bag: peers that generate it differently deal
// different pieces from the same seed.
TEST(GenerateTest, RankFourOrder) {
  auto four = Generate(4);
  ASSERT_TRUE(four.has_value());
  const std::vector<std::string> want = {
      "(0,0),(1,0),(2,0),(1,1)",  // T
      "(0,0),(1,0),(1,1),(2,1)",  // S
      "(0,0),(1,0),(2,0),(0,1)",  // J
      "(0,0),(1,0),(0,1),(1,1)",  // O
      "(1,0),(2,0),(0,1),(1,1)",  // Z
      "(0,0),(1,0),(2,0),(2,1)",  // L
      "(0,0),(1,0),(2,0),(3,0)",  // I
  };
  EXPECT_EQ(Texts(*four), want);
  // The point order inside each shape is kept too: it is what pieces are dealt with.
  const std::vector<Mino> exact = {
      {{1, 0}, {2, 0}, {1, 1}, {0, 0}}, {{1, 1}, {1, 0}, {2, 1}, {0, 0}},
      {{0, 0}, {1, 0}, {0, 1}, {2, 0}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
      {{1, 0}, {2, 0}, {1, 1}, {0, 1}}, {{2, 0}, {2, 1}, {1, 0}, {0, 0}},
      {{2, 0}, {1, 0}, {3, 0}, {0, 0}},
  };
  EXPECT_EQ(*four, exact);
}

// The point order of the result follows the chosen turn; a turn whose text only ties with
// the unturned shape is not taken, so a symmetric shape keeps its order.
TEST(CanonicalTest, PointOrder) {
  const Mino o{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  EXPECT_EQ(o.Canonical(), o);
  // The upright turn has the smaller text; flattened again it runs right to left.
  const Mino bar{{3, 7}, {1, 7}, {2, 7}};
  EXPECT_EQ(bar.Canonical(), (Mino{{2, 0}, {0, 0}, {1, 0}}));
}

TEST(GenerateTest, CountsAndNormalForms) {
  const std::size_t want[] = {1, 1, 2, 7, 18, 60};
  for (int rank = 1; rank <= 6; ++rank) {
    auto minos = Generate(rank);
    ASSERT_TRUE(minos.has_value()) << rank;
    EXPECT_EQ(minos->size(), want[rank - 1]) << rank;
    for (const Mino& m : *minos) {
      EXPECT_EQ(m.size(), static_cast<std::size_t>(rank)) << m;
      EXPECT_EQ(m.Canonical().String(), m.String()) << m;
      EXPECT_EQ(m.minCoords(), (Point{0, 0})) << m;
    }
  }
}

// Every rotation of a shape, at any position, has one normal form; mirror images differ.
TEST(CanonicalTest, RotationsAndPositionsShareOneForm) {
  auto four = Generate(4);
  ASSERT_TRUE(four.has_value());
  const Point offsets[] = {{0, 0}, {5, -3}, {-7, 11}};
  for (const Mino& shape : *four) {
    const std::string want = shape.String();
    std::vector<Mino> turned = {shape};
    for (const Mino& v : shape.Variations()) turned.push_back(v);
    for (const Mino& t : turned) {
      for (Point off : offsets) {
        Mino moved;
        for (Point p : t) moved.Points.push_back(Add(p, off));
        EXPECT_EQ(moved.Canonical().String(), want) << moved;
      }
    }
  }
  const Mino s{{0, 0}, {1, 0}, {1, 1}, {2, 1}}, z{{1, 0}, {2, 0}, {0, 1}, {1, 1}};
  const Mino j{{0, 0}, {1, 0}, {2, 0}, {0, 1}}, l{{0, 0}, {1, 0}, {2, 0}, {2, 1}};
  EXPECT_NE(s.Canonical().String(), z.Canonical().String());
  EXPECT_NE(j.Canonical().String(), l.Canonical().String());
  EXPECT_EQ((Mino{{0, 0}, {0, 1}, {0, 2}, {0, 3}}).Canonical().String(), "(0,0),(1,0),(2,0),(3,0)");
}

TEST(FlattenTest, FullestSideGoesToTheBottom) {
  struct Case {
    const char* name;
    Mino in, want;
  };
  const Case cases[] = {
      // bottom 2, left 2, top 1, right 1: ties keep the shape as it is
      {"tie keeps bottom", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}},
      // left wins, turned by Rotate270 and not moved back to the origin
      {"left", {{0, 0}, {0, 1}}, {{0, 0}, {-1, 0}}},
      {"top", {{0, 0}, {0, 1}, {1, 1}, {2, 1}}, {{0, 0}, {0, -1}, {-1, -1}, {-2, -1}}},
      {"right", {{1, 0}, {1, 1}, {1, 2}, {0, 2}}, {{0, -1}, {1, -1}, {2, -1}, {2, 0}}},
      // the single row counts as bottom only, the single column as left only
      {"one cell", {{0, 0}}, {{0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.Flatten(), c.want) << c.name;
}

TEST(MinoTest, NewPointsKeepsOrderAndDuplicates) {
  EXPECT_EQ((Mino{{0, 0}}).NewPoints(), (std::vector<Point>{{-1, 0}, {0, -1}, {1, 0}, {0, 1}}));
  EXPECT_EQ((Mino{{0, 0}, {1, 0}}).NewPoints(),
            (std::vector<Point>{{-1, 0}, {0, -1}, {0, 1}, {1, -1}, {2, 0}, {1, 1}}));
  // (1,1) sits in the crook and touches two cells.
  EXPECT_EQ(
      (Mino{{0, 0}, {1, 0}, {0, 1}}).NewPoints(),
      (std::vector<Point>{{-1, 0}, {0, -1}, {1, -1}, {2, 0}, {1, 1}, {-1, 1}, {1, 1}, {0, 2}}));
}

TEST(MinoTest, NewMinosAreNormalFormsOfEachGrowth) {
  const Mino domino{{0, 0}, {1, 0}};
  const std::vector<Mino> grown = domino.NewMinos();
  ASSERT_EQ(grown.size(), domino.NewPoints().size());
  // Growths left, below, above, below-right, right, above-right of the domino.
  EXPECT_EQ(Texts(grown), (std::vector<std::string>{"(0,0),(1,0),(2,0)", "(0,0),(1,0),(0,1)",
                                                    "(0,0),(1,0),(0,1)", "(0,0),(1,0),(0,1)",
                                                    "(0,0),(1,0),(2,0)", "(0,0),(1,0),(0,1)"}));
  EXPECT_EQ(domino, (Mino{{0, 0}, {1, 0}}));
}

TEST(MinoTest, StringSortsByRowThenColumn) {
  EXPECT_EQ((Mino{{1, 1}, {0, 0}}).String(), "(0,0),(1,1)");
  EXPECT_EQ((Mino{{2, 0}, {10, 0}, {0, 1}, {-1, 1}}).String(), "(2,0),(10,0),(-1,1),(0,1)");
  EXPECT_EQ(Mino{}.String(), "");
}

TEST(MinoTest, Render) {
  struct Case {
    Mino m;
    const char* want;
  };
  const Case cases[] = {
      {{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, " X\nXXX\n"},
      {{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, "XXXX\n"},
      {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}, "XX\nXX\n"},
      {{{1, 0}, {2, 0}, {0, 1}, {1, 1}}, "XX\n XX\n"},
      {{{0, 0}, {2, 0}, {2, 1}}, "  X\nX X\n"},
      {{{0, 2}}, "X\n\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.Render(), c.want) << c.m;
}

TEST(MinoTest, SizeAndOrigin) {
  EXPECT_EQ(Mino{}.Size(), (Extent{1, 1}));
  EXPECT_EQ((Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}).Size(), (Extent{3, 2}));
  // Maxima start at 0, so cells left of or below the origin do not count.
  EXPECT_EQ((Mino{{-3, -3}, {-1, -2}}).Size(), (Extent{1, 1}));
  EXPECT_EQ((Mino{{INT32_MAX, INT32_MAX}}).Size(), (Extent{2147483648LL, 2147483648LL}));

  EXPECT_EQ((Mino{{2, -1}, {3, -1}, {2, 0}}).Origin(), (Mino{{0, 0}, {1, 0}, {0, 1}}));
  // A peer's far-apart cells saturate rather than overflow.
  EXPECT_EQ((Mino{{INT32_MAX, 0}, {INT32_MIN, 0}}).Origin(), (Mino{{INT32_MAX, 0}, {0, 0}}));
}

// The operations that look for a minimum must not fail on an empty shape.
TEST(MinoTest, EmptyShape) {
  const Mino empty;
  EXPECT_EQ(empty.minCoords(), (Point{0, 0}));
  EXPECT_EQ(empty.Origin(), empty);
  EXPECT_EQ(empty.Flatten(), empty);
  EXPECT_EQ(empty.Canonical(), empty);
  EXPECT_TRUE(empty.NewPoints().empty());
  EXPECT_TRUE(empty.NewMinos().empty());
  EXPECT_EQ(empty.Render(), "\n");
}

}  // namespace
}  // namespace quadrel::mino
