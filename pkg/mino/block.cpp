/*
 * Turns cell codes into printable text; String switches on the result of Rune, so the ranges of
 * codes are decided in one place.
 */
#include "pkg/mino/block.h"

#include <ostream>

namespace quadrel::mino {

char32_t Rune(Block b) {
  if (b == BlockEmpty) return U' ';
  if (b == BlockGarbage || IsSolid(b)) return U'\u2588';
  if (IsGhost(b)) return U'\u2593';
  return U'?';
}

std::string String(Block b) {
  switch (Rune(b)) {
    case U' ':
      return " ";
    case U'\u2588':
      return "\xE2\x96\x88";
    case U'\u2593':
      return "\xE2\x96\x93";
    default:
      return "?";
  }
}

// Prints the number, not the character, so that codes sharing a character stay distinct.
std::ostream& operator<<(std::ostream& os, Block b) {
  return os << "Block(" << static_cast<std::int32_t>(b) << ")";
}

}  // namespace quadrel::mino
