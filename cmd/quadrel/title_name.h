#pragma once
// The title playfields: the program's name in block letters on a decoration playfield, its
// colour cycle, and the two side playfields the falling title pieces are shown on.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "pkg/base/error.h"
#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"

namespace quadrel::client {

// Sizes of the title playfields. The name view is 34 columns wide and cuts off the last two
// columns of the name playfield, so every letter lies in columns 0 to 33.
inline constexpr std::int32_t kTitleSideWidth = 21;
inline constexpr std::int32_t kTitleSideHeight = 48;
inline constexpr std::int32_t kTitleNameWidth = 36;
inline constexpr std::int32_t kTitleNameHeight = 6;
inline constexpr std::int32_t kTitleNameViewWidth = 34;

// One cell of a letter: x relative to the name's centre column minus 17, y from the bottom.
struct TitleNameCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  mino::Block block = mino::BlockEmpty;
};

// The letters, 5 cells high with two empty columns between letters; each letter one solid
// colour (never orange), neighbours in different colours.
std::span<const TitleNameCell> TitleNameTable();

// The colour that follows b in the name's cycle (blue, cyan, green, yellow, red, magenta,
// blue again); any other code stays.
mino::Block NextTitleColor(mino::Block b);
// Applies NextTitleColor to every cell (not the overlay). The caller holds the lock or owns
// the playfield alone.
void CycleTitleColorsL(mino::Matrix& m);

// A side playfield (21 x 48), empty. No sinks, no clock: nothing it does is timed or reported.
std::shared_ptr<mino::Matrix> newTitleMatrixSide();
// The name playfield (36 x 6) with the letters written into its cells at column
// x + width/2 - 17. Fails with "failed to set title block %s" (the entry's point) for an
// entry that lies outside or on a filled cell.
std::expected<std::shared_ptr<mino::Matrix>, Error> newTitleMatrixName();
// The same for any table (tests check the refusal).
std::expected<std::shared_ptr<mino::Matrix>, Error> newTitleMatrixName(
    std::span<const TitleNameCell> table);

}  // namespace quadrel::client
