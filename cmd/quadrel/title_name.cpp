/*
 * Turns letter drawings into a table of coloured cells, and that table into the playfield showing
 * the name. The table is built once and laid out so that the letters and their gaps fill the view
 * exactly. Colour changes are made in place on the finished playfield, cell by cell, so the
 * letters are not written again.
 */
#include "cmd/quadrel/title_name.h"

#include <array>
#include <string_view>
#include <vector>

#include "pkg/mino/point.h"

namespace quadrel::client {

namespace {

struct TitleLetter {
  std::array<std::string_view, 5> rows;  // top row first; '#' is a cell
  mino::Block block;
};

// Colours follow the cycle, so neighbours differ now and after every step of it.
constexpr std::array<TitleLetter, 7> kTitleLetters{{
    {{" ## ", "#  #", "#  #", "# # ", " # #"}, mino::BlockSolidBlue},
    {{"# #", "# #", "# #", "# #", "###"}, mino::BlockSolidCyan},
    {{" # ", "# #", "###", "# #", "# #"}, mino::BlockSolidGreen},
    {{"## ", "# #", "# #", "# #", "## "}, mino::BlockSolidYellow},
    {{"## ", "# #", "## ", "# #", "# #"}, mino::BlockSolidRed},
    {{"###", "#  ", "## ", "#  ", "###"}, mino::BlockSolidMagenta},
    {{"#  ", "#  ", "#  ", "#  ", "###"}, mino::BlockSolidBlue},
}};

// Table x of view column 0: the name playfield puts x at column x + 36/2 - 17.
constexpr std::int32_t kTitleFirstX = -1;
// Widths 4 + 6 * 3 = 22 and six gaps of 2 make 34, the width of the view; a wider letter or gap
// would push the last letter out of it.
constexpr std::int32_t kTitleLetterGap = 2;

std::vector<TitleNameCell> BuildTitleNameTable() {
  std::vector<TitleNameCell> cells;
  std::int32_t left = kTitleFirstX;
  for (const TitleLetter& letter : kTitleLetters) {
    std::int32_t width = 0;
    for (std::size_t r = 0; r < letter.rows.size(); ++r) {
      // Drawings start at the top but y counts from the bottom: r = 0 gives y = 4 and r = 4 gives
      // y = 0.
      const std::int32_t y = static_cast<std::int32_t>(letter.rows.size() - 1 - r);
      const std::string_view row = letter.rows[r];
      width = std::max(width, static_cast<std::int32_t>(row.size()));
      for (std::size_t c = 0; c < row.size(); ++c)
        if (row[c] == '#') cells.push_back({left + static_cast<std::int32_t>(c), y, letter.block});
    }
    // The first letter starts at -1 and is 4 wide, so the second starts at -1 + 4 + 2 = 5.
    left += width + kTitleLetterGap;
  }
  return cells;
}

}  // namespace

std::span<const TitleNameCell> TitleNameTable() {
  // Built on the first call and kept, so the returned span stays valid.
  static const std::vector<TitleNameCell> table = BuildTitleNameTable();
  return table;
}

mino::Block NextTitleColor(mino::Block b) {
  switch (b) {
    case mino::BlockSolidBlue:
      return mino::BlockSolidCyan;
    case mino::BlockSolidCyan:
      return mino::BlockSolidGreen;
    case mino::BlockSolidGreen:
      return mino::BlockSolidYellow;
    case mino::BlockSolidYellow:
      return mino::BlockSolidRed;
    case mino::BlockSolidRed:
      return mino::BlockSolidMagenta;
    case mino::BlockSolidMagenta:
      return mino::BlockSolidBlue;
    // Empty cells fall here too, which lets CycleTitleColorsL run over the whole playfield without
    // filling its background.
    default:
      return b;
  }
}

void CycleTitleColorsL(mino::Matrix& m) {
  for (mino::Block& b : m.M) b = NextTitleColor(b);
}

std::shared_ptr<mino::Matrix> newTitleMatrixSide() {
  return mino::NewMatrix(kTitleSideWidth, kTitleSideHeight, 0, nullptr, nullptr,
                         mino::MatrixDecoration, nullptr);
}

std::expected<std::shared_ptr<mino::Matrix>, Error> newTitleMatrixName(
    std::span<const TitleNameCell> table) {
  auto m = mino::NewMatrix(kTitleNameWidth, kTitleNameHeight, 0, nullptr, nullptr,
                           mino::MatrixDecoration, nullptr);
  // 36 / 2 - 17 = 1, so table x -1 lands in column 0 and the last letter's x 32 in column 33.
  const std::int64_t shift = std::int64_t{kTitleNameWidth} / 2 - 17;
  for (const TitleNameCell& c : table) {
    // The first refused cell ends the build, and no partly written playfield is returned. The
    // message gives the table's x, before the shift.
    if (!m->SetBlock(c.x + shift, c.y, c.block, false))
      return std::unexpected(Error{"failed to set title block " + mino::Point{c.x, c.y}.String()});
  }
  return m;
}

std::expected<std::shared_ptr<mino::Matrix>, Error> newTitleMatrixName() {
  return newTitleMatrixName(TitleNameTable());
}

}  // namespace quadrel::client
