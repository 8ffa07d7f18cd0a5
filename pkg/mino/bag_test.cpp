/*
 * Checks the bag against pinned sequences and against the properties its peers depend on: full
 * cycles, a truthful preview, and pieces and holes that do not disturb each other. Every bag here
 * has a fixed seed, so a failure repeats on each run. Deal and Holes advance the bag they are
 * given, so the order of calls on one bag matters; tests that compare sequences start from fresh
 * bags.
 */
#include "pkg/mino/bag.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quadrel::mino {
namespace {

std::vector<Mino> RankFour() {
  auto four = Generate(4);
  EXPECT_TRUE(four.has_value());
  return *four;
}

// Shapes as letters in the order Generate gives them.
char Letter(const Mino& m) {
  // Built once, on the first call. The letters depend on this order: index 0 is T, 3 is O and 6 is
  // I, so another order from Generate would change every pinned string.
  static const std::vector<Mino> shapes = RankFour();
  auto it = std::find(shapes.begin(), shapes.end(), m);
  return it == shapes.end() ? '?' : "TSJOZLI"[it - shapes.begin()];
}

std::string Deal(Bag& bag, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(Letter(bag.Take()));
  return out;
}

std::vector<std::int32_t> Holes(Bag& bag, int n) {
  std::vector<std::int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(bag.GarbageHole());
  return out;
}

// Every peer must deal exactly these from these seeds; the sequences were checked against a
// separate implementation of the generator and the shuffle.
TEST(BagTest, PinnedSequences) {
  struct Case {
    std::int64_t seed;
    std::string pieces;
    std::vector<std::int32_t> holes;
  };
  const Case cases[] = {
      {1984, "JTZILOSSILJOZTILTOZSJ", {6, 9, 8, 3, 8, 2, 4, 0, 8, 4, 5, 8}},
      {-7, "IJLOSZTZSLOJTIOZTJSLI", {4, 8, 1, 9, 3, 1, 8, 6, 7, 3, 5, 7}},
  };
  for (const Case& c : cases) {
    auto bag = NewBag(c.seed, RankFour(), 10);
    // Twenty-one shapes are three cycles of seven, so two reshuffles are pinned as well as the
    // first shuffle.
    EXPECT_EQ(Deal(*bag, 21), c.pieces) << c.seed;
    EXPECT_EQ(Holes(*bag, 12), c.holes) << c.seed;
  }
}

TEST(BagTest, EachCycleDealsEveryShapeOnce) {
  auto bag = NewBag(123456789, RankFour(), 10);
  for (int cycle = 0; cycle < 5; ++cycle) {
    std::string dealt = Deal(*bag, 7);
    std::sort(dealt.begin(), dealt.end());
    // Sorting drops the order within the cycle; a repeated, missing or unknown shape still changes
    // the string.
    EXPECT_EQ(dealt, "IJLOSTZ") << cycle;
  }
  // Shuffling permutes indices only, so the starting list must come out unchanged.
  EXPECT_EQ(bag->Original(), RankFour());
}

TEST(BagTest, SameSeedSameDealsOtherSeedOther) {
  auto a = NewBag(42, RankFour(), 10), b = NewBag(42, RankFour(), 10);
  auto c = NewBag(43, RankFour(), 10);
  const std::string da = Deal(*a, 28), db = Deal(*b, 28), dc = Deal(*c, 28);
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  const auto ha = Holes(*a, 20), hb = Holes(*b, 20), hc = Holes(*c, 20);
  EXPECT_EQ(ha, hb);
  EXPECT_NE(ha, hc);
}

TEST(BagTest, NextShowsTheFollowingTakeAcrossCycles) {
  auto bag = NewBag(5, RankFour(), 10);
  // The takes at i = 6, 13 and 20 end a cycle, so the following Next has to read from the new one.
  for (int i = 0; i < 22; ++i) {
    const Mino next = bag->Next();
    EXPECT_EQ(bag->Take(), next) << i;
  }
}

// Garbage never changes the pieces and pieces never change the garbage.
TEST(BagTest, PiecesAndHolesAreIndependent) {
  auto plain = NewBag(77, RankFour(), 10);
  const std::string pieces = Deal(*plain, 14);
  const auto holes = Holes(*plain, 10);

  auto mixed = NewBag(77, RankFour(), 10);
  std::string mixedPieces;
  std::vector<std::int32_t> mixedHoles;
  for (int i = 0; i < 14; ++i) {
    mixedPieces.push_back(Letter(mixed->Take()));
    // Runs at i = 0, 3, 6, 9 and 12 with two holes each, which spreads all ten holes among the
    // takes.
    if (i % 3 == 0 && mixedHoles.size() < holes.size()) {
      mixedHoles.push_back(mixed->GarbageHole());
      mixedHoles.push_back(mixed->GarbageHole());
    }
  }
  while (mixedHoles.size() < holes.size()) mixedHoles.push_back(mixed->GarbageHole());
  EXPECT_EQ(mixedPieces, pieces);
  EXPECT_EQ(mixedHoles, holes);
}

TEST(BagTest, HolesCoverTheWidthOnly) {
  auto bag = NewBag(9, RankFour(), 10);
  std::set<std::int32_t> seen;
  for (std::int32_t h : Holes(*bag, 500)) {
    ASSERT_GE(h, 0);
    ASSERT_LT(h, 10);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 10u);
}

// Contract edges: nothing to deal, no columns.
TEST(BagTest, EmptyListAndNoWidth) {
  auto bag = NewBag(1, {}, 0);
  EXPECT_TRUE(bag->Next().empty());
  EXPECT_TRUE(bag->Take().empty());
  EXPECT_EQ(bag->GarbageHole(), 0);
  auto negative = NewBag(1, RankFour(), -4);
  EXPECT_EQ(negative->GarbageHole(), 0);

  // With one shape every Take ends a cycle, so this covers the reshuffle of a single entry.
  auto one = NewBag(1, {Mino{{0, 0}}}, 1);
  EXPECT_EQ(one->Take(), (Mino{{0, 0}}));
  EXPECT_EQ(one->Take(), (Mino{{0, 0}}));
  EXPECT_EQ(one->GarbageHole(), 0);
}

}  // namespace
}  // namespace quadrel::mino
