#pragma once
// Cell codes of a playfield and the kinds of playfield.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace quadrel::mino {

// The content of one cell. Any 32-bit value may arrive from a peer; the named ones are
// the only ones drawn in colour, the others print as "?".
enum Block : std::int32_t {
  BlockEmpty = 0,
  BlockGarbage = 1,
  BlockGhostBlue = 2,
  BlockGhostCyan = 3,
  BlockGhostRed = 4,
  BlockGhostYellow = 5,
  BlockGhostMagenta = 6,
  BlockGhostGreen = 7,
  BlockGhostOrange = 8,
  BlockSolidBlue = 9,
  BlockSolidCyan = 10,
  BlockSolidRed = 11,
  BlockSolidYellow = 12,
  BlockSolidMagenta = 13,
  BlockSolidGreen = 14,
  BlockSolidOrange = 15,
};

// Distance between a solid code and its ghost code.
inline constexpr std::int32_t kGhostOffset = 7;

constexpr bool IsSolid(Block b) { return b >= BlockSolidBlue && b <= BlockSolidOrange; }
constexpr bool IsGhost(Block b) { return b >= BlockGhostBlue && b <= BlockGhostOrange; }

// The ghost code of a solid code (solid - 7); BlockEmpty for anything that is not solid.
constexpr Block GhostOf(Block solid) {
  return IsSolid(solid) ? static_cast<Block>(solid - kGhostOffset) : BlockEmpty;
}

// The character a cell prints as: space, U+2588 full block (garbage and solid), U+2593
// dark shade (ghost), '?' for unknown codes.
char32_t Rune(Block b);
// Rune as a UTF-8 text of one character.
std::string String(Block b);

std::ostream& operator<<(std::ostream& os, Block b);

enum MatrixType : std::int32_t {
  MatrixPlayfield = 0,   // a player's playfield; the only kind with an active piece
  MatrixPreview = 1,     // the next-piece preview
  MatrixDecoration = 2,  // title screen
};

}  // namespace quadrel::mino
