#include "pkg/mino/rng.h"

#include <vector>

#include <gtest/gtest.h>

namespace quadrel::mino {
namespace {

// The first outputs of the published reference for initstate 42, initseq 54.
TEST(Pcg32Test, ReferenceVectors) {
  Pcg32 rng(42, 54);
  const std::uint32_t want[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                                0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (std::uint32_t w : want) EXPECT_EQ(rng.Next(), w);
}

// The mapping of a game seed to a generator is shared by every peer; these outputs were
// checked against a separate implementation of the algorithm.
TEST(Pcg32Test, FromSeedIsPinned) {
  EXPECT_EQ(Pcg32::FromSeed(-1), Pcg32(UINT64_MAX, Pcg32::kSeedStream));
  Pcg32 zero = Pcg32::FromSeed(0);
  EXPECT_EQ(zero.Next(), 0xb369dcc2u);
  EXPECT_EQ(zero.Next(), 0xbf69846fu);
  Pcg32 minus = Pcg32::FromSeed(-1);
  EXPECT_EQ(minus.Next(), 0x44a65150u);
  EXPECT_EQ(minus.Next(), 0x477d386au);
}

// Outputs below 2^32 mod bound are rejected so that every residue is equally likely.
TEST(BoundedDrawTest, RejectsBelowThreshold) {
  struct Case {
    std::uint32_t bound;
    std::vector<std::uint32_t> outputs;
    std::uint32_t want;
    std::size_t used;
  };
  const Case cases[] = {
      {3, {0, 5}, 2, 2},      // threshold 1
      {10, {5, 3, 6}, 6, 3},  // threshold 6
      {10, {0xffffffffu}, 5, 1},
      {8, {0}, 0, 1},                                   // powers of two never reject
      {0x80000001u, {0x7ffffffeu, 0x80000002u}, 1, 2},  // threshold 0x7fffffff
  };
  for (const Case& c : cases) {
    std::size_t used = 0;
    auto next = [&] { return c.outputs.at(used++); };
    EXPECT_EQ(BoundedDraw(next, c.bound), c.want) << c.bound;
    EXPECT_EQ(used, c.used) << c.bound;
  }
}

TEST(Pcg32Test, EmptyRangesDrawNothing) {
  Pcg32 rng = Pcg32::FromSeed(7);
  const Pcg32 before = rng;
  EXPECT_EQ(rng.Bounded(0), 0u);
  EXPECT_EQ(rng.Intn(0), 0);
  EXPECT_EQ(rng.Intn(-3), 0);
  EXPECT_EQ(rng, before);
  EXPECT_EQ(rng.Intn(1), 0);
  EXPECT_NE(rng, before);
}

}  // namespace
}  // namespace quadrel::mino
