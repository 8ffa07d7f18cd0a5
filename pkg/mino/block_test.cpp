/*
 * Pins the character of each class of cell code and the step from a solid code to its ghost, using
 * the numeric codes as well as the names, so renumbering the enum shows up here.
 */
#include "pkg/mino/block.h"

#include <gtest/gtest.h>

namespace quadrel::mino {
namespace {

TEST(BlockTest, Characters) {
  const std::string full = "\u2588", shade = "\u2593";
  struct Case {
    std::int32_t code;
    char32_t rune;
    std::string text;
  };
  // The codes sit at the edges of the ranges: 8 is the last ghost, 9 the first solid, 15 the last
  // solid and 16 the first unknown.
  const Case cases[] = {
      {0, U' ', " "},        {1, U'\u2588', full}, {2, U'\u2593', shade},  {5, U'\u2593', shade},
      {8, U'\u2593', shade}, {9, U'\u2588', full}, {12, U'\u2588', full},  {15, U'\u2588', full},
      {16, U'?', "?"},       {-1, U'?', "?"},      {INT32_MIN, U'?', "?"}, {INT32_MAX, U'?', "?"},
  };
  for (const Case& c : cases) {
    const auto b = static_cast<Block>(c.code);
    EXPECT_EQ(Rune(b), c.rune) << c.code;
    EXPECT_EQ(String(b), c.text) << c.code;
  }
}

TEST(BlockTest, GhostIsSolidMinusSeven) {
  const std::pair<Block, Block> pairs[] = {
      {BlockSolidBlue, BlockGhostBlue},       {BlockSolidCyan, BlockGhostCyan},
      {BlockSolidRed, BlockGhostRed},         {BlockSolidYellow, BlockGhostYellow},
      {BlockSolidMagenta, BlockGhostMagenta}, {BlockSolidGreen, BlockGhostGreen},
      {BlockSolidOrange, BlockGhostOrange},
  };
  for (auto [solid, ghost] : pairs) EXPECT_EQ(GhostOf(solid), ghost) << solid;
  // Codes that are not solid must give BlockEmpty; plain subtraction would turn 16 into 9, a solid
  // code.
  for (Block b : {BlockEmpty, BlockGarbage, BlockGhostRed, static_cast<Block>(16)}) {
    EXPECT_EQ(GhostOf(b), BlockEmpty) << b;
  }
}

}  // namespace
}  // namespace quadrel::mino
