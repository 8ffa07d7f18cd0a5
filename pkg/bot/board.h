#pragma once
// The bot's view of a playfield: which cells are filled, and a small evaluation that picks
// where the falling piece should go (aggregate height, holes, bumpiness, cleared rows).
// Pure functions on copies: nothing here locks or schedules.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/mino/mino.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {
class Matrix;
class Piece;
}  // namespace quadrel::mino

namespace quadrel::bot {

// Filled cells of a W x Rows grid (W at most 32), row 0 at the bottom (as the playfield's
// cells). A row is a bit mask, bit x for column x: the search tries every placement of
// every piece, so it has to be cheap.
struct Board {
  static constexpr std::int32_t kMaxWidth = 32;
  std::int32_t W = 0;
  std::int32_t Rows = 0;
  std::vector<std::uint32_t> Bits;  // one mask per row

  Board() = default;
  Board(std::int32_t w, std::int32_t rows)
      : W(std::min(w, kMaxWidth)), Rows(std::max(rows, 0)), Bits(std::size_t(Rows)) {}
  void Set(std::int32_t x, std::int32_t y);
  // Rows from the top, 'X' filled and '.' empty, one text per row; the bottom row last.
  static Board FromRows(const std::vector<const char*>& rows_top_first);

  bool At(std::int32_t x, std::int32_t y) const;
  // The shape at (x, y) lies inside and on empty cells.
  bool Fits(const mino::Mino& shape, mino::Point at) const;
  // Fills the shape's cells and removes full rows; gives how many were removed.
  int Place(const mino::Mino& shape, mino::Point at);
};

struct Features {
  std::int64_t aggregate_height = 0;
  std::int64_t holes = 0;  // empty cells below a filled cell of their column
  std::int64_t bumpiness = 0;
  std::int64_t cleared = 0;
};
Features Measure(const Board& board, int cleared);

struct Weights {
  double height = -0.51;
  double holes = -0.36;
  double bumpiness = -0.18;
  double cleared = 0.76;
};
double Score(const Features& f, const Weights& w);

// One way to put the piece down: turns from its current state (1 clockwise, 2 two
// clockwise, 3 one counter-clockwise), then a sideways shift, then a hard drop.
struct Placement {
  int turns = 0;
  std::int32_t shift = 0;
  mino::Point at;  // where the piece comes to rest
  double score = 0;
  bool operator==(const Placement& o) const { return turns == o.turns && shift == o.shift; }
};

// The piece as the bot plans with it: its shape in each of the four turn counts (from the
// engine's own rotation, so plans match what the actions do) and its position.
struct PlanPiece {
  mino::Point position;
  mino::Mino shapes[4];  // indexed by turns
};
PlanPiece PlanPieceOf(mino::Piece& piece);

// The best reachable placement: every turn count and shift whose path (turn in place, then
// sideways one column at a time) stays free; ties keep the first in turn then shift order.
// None when the piece cannot move anywhere.
std::optional<Placement> ChoosePlacement(const Board& board, const PlanPiece& piece,
                                         const Weights& weights = {});
// Every reachable placement in that order, each scored on its own.
std::vector<Placement> Placements(const Board& board, const PlanPiece& piece,
                                  const Weights& weights = {});
// With the next piece in view: each placement of the current piece is scored by the best
// placement of the next one on the board it leaves (rows both clear counted together); a
// placement after which the next piece has no room scores below every other.
std::optional<Placement> ChoosePlacement(const Board& board, const PlanPiece& piece,
                                         const PlanPiece& next, const Weights& weights = {});

// The playfield's cells as a board (the caller holds the matrix's lock).
Board BoardOfL(const mino::Matrix& m);

}  // namespace quadrel::bot
