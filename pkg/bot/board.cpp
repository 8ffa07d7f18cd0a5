/*
 * Finds where a falling piece should rest by trying its turns and sideways shifts on a bit-mask
 * board and scoring the board each one leaves. ForEachPlacement drives the search: Fits checks
 * every step of the path, Place fills the cells and removes full rows, and Measure and Score turn
 * the result into a number. Placements and both forms of ChoosePlacement are visitors of that
 * search. BoardOfL and PlanPieceOf make the copies it works on, so the search itself needs no
 * lock.
 */
#include "pkg/bot/board.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "pkg/base/owned_mutex.h"
#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace quadrel::bot {

Board Board::FromRows(const std::vector<const char*>& rows_top_first) {
  const auto rows = static_cast<std::int32_t>(rows_top_first.size());
  const auto w = rows ? static_cast<std::int32_t>(std::strlen(rows_top_first[0])) : 0;
  Board b(w, rows);
  for (std::int32_t i = 0; i < rows; ++i) {
    // The first row sets the width. A shorter row ends at its terminating zero and leaves its
    // other columns empty; a longer one is cut off.
    for (std::int32_t x = 0; x < b.W && rows_top_first[i][x]; ++x) {
      if (rows_top_first[i][x] == 'X') b.Set(x, rows - 1 - i);
    }
  }
  return b;
}

void Board::Set(std::int32_t x, std::int32_t y) {
  // Cells outside the grid are ignored, so Place relies on its caller having checked the position
  // with Fits.
  if (x >= 0 && x < W && y >= 0 && y < Rows) Bits[std::size_t(y)] |= std::uint32_t{1} << x;
}

// The space above the top row counts as filled too.
bool Board::At(std::int32_t x, std::int32_t y) const {
  if (x < 0 || x >= W || y < 0 || y >= Rows) return true;  // walls and floor
  return (Bits[std::size_t(y)] >> x) & 1u;
}

bool Board::Fits(const mino::Mino& shape, mino::Point at) const {
  for (const auto& p : shape) {
    const std::int64_t x = std::int64_t{at.X} + p.X, y = std::int64_t{at.Y} + p.Y;
    if (x < 0 || x >= W || y < 0 || y >= Rows) return false;
    if ((Bits[std::size_t(y)] >> x) & 1u) return false;
  }
  return true;
}

int Board::Place(const mino::Mino& shape, mino::Point at) {
  for (const auto& p : shape) Set(at.X + p.X, at.Y + p.Y);
  // Shifting a 32-bit value by 32 is undefined, so the widest board gets its mask directly; a
  // width of 4 gives 16 - 1 = 15.
  const std::uint32_t full = W >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << W) - 1;
  int cleared = 0;
  std::size_t to = 0;
  for (std::size_t y = 0; y < Bits.size(); ++y) {
    // At width 0 the mask is 0 and every empty row would match it, hence the check of W.
    if (W > 0 && Bits[y] == full) {
      ++cleared;
      continue;
    }
    // Rows move down in place; to never passes y, so no row is overwritten before it is read. With
    // rows 1 and 2 of four full, row 3 lands in row 1 and rows 2 and 3 are zeroed below.
    Bits[to++] = Bits[y];
  }
  for (; to < Bits.size(); ++to) Bits[to] = 0;
  return cleared;
}

Features Measure(const Board& board, int cleared) {
  Features f;
  f.cleared = cleared;
  // Going down the rows: a column is covered once a filled cell has been met above.
  std::uint32_t covered = 0;
  std::int32_t heights[Board::kMaxWidth] = {};
  for (std::int32_t y = board.Rows - 1; y >= 0; --y) {
    const std::uint32_t row = board.Bits[std::size_t(y)];
    f.holes += std::popcount(covered & ~row);
    // Columns whose first filled cell from the top is in this row; that cell fixes the height, and
    // columns without one keep 0.
    std::uint32_t fresh = row & ~covered;
    while (fresh) {
      const int x = std::countr_zero(fresh);
      heights[x] = y + 1;
      // Clears the lowest set bit, so the loop runs once for each new column.
      fresh &= fresh - 1;
    }
    covered |= row;
  }
  for (std::int32_t x = 0; x < board.W; ++x) {
    f.aggregate_height += heights[x];
    if (x > 0) f.bumpiness += std::abs(heights[x] - heights[x - 1]);
  }
  return f;
}

double Score(const Features& f, const Weights& w) {
  return w.height * double(f.aggregate_height) + w.holes * double(f.holes) +
         w.bumpiness * double(f.bumpiness) + w.cleared * double(f.cleared);
}

PlanPiece PlanPieceOf(mino::Piece& piece) {
  PlanPiece p;
  // One hold of the lock covers the position and all four shapes, so they describe the same state
  // of the piece.
  std::lock_guard lock(piece.Mutex());
  p.position = piece.Position;
  p.shapes[0] = piece.Shape;
  p.shapes[1] = piece.RotateL(1, mino::kRotateCW);
  p.shapes[2] = piece.RotateL(2, mino::kRotateCW);
  p.shapes[3] = piece.RotateL(1, mino::kRotateCCW);
  return p;
}

namespace {

// Calls visit(placement, board after it, rows cleared) for every reachable placement.
template <typename Visit>
void ForEachPlacement(const Board& board, const PlanPiece& piece, const Weights& weights,
                      Visit&& visit) {
  const mino::Point start = piece.position;
  // One scratch board for every placement: copying into it reuses its rows.
  Board after;
  for (int turns = 0; turns < 4; ++turns) {
    const mino::Mino& shape = piece.shapes[turns];
    if (!board.Fits(shape, start)) continue;
    // Two turns pass through one: that state must fit in place too, or a kick would move it.
    if (turns == 2 && !board.Fits(piece.shapes[1], start)) continue;
    // Direction 0 visits only the unshifted piece; the others walk outwards until the first
    // blocked column or the wall. The order 0, -1, -2, ..., 1, 2, ... also decides ties.
    for (int direction : {0, -1, 1}) {
      for (std::int32_t shift = direction == 0 ? 0 : direction;; shift += direction) {
        const mino::Point at{start.X + shift, start.Y};
        if (!board.Fits(shape, at)) break;
        // The drop ends at the floor at the latest, because Fits refuses cells below row 0.
        mino::Point rest = at;
        while (board.Fits(shape, {rest.X, rest.Y - 1})) --rest.Y;
        after = board;
        const int cleared = after.Place(shape, rest);
        const double score = Score(Measure(after, cleared), weights);
        // The next placement overwrites after, so a visitor must finish with it, or copy it,
        // before returning.
        visit(Placement{turns, shift, rest, score}, after, cleared);
        if (direction == 0) break;
      }
    }
  }
}

}  // namespace

std::vector<Placement> Placements(const Board& board, const PlanPiece& piece,
                                  const Weights& weights) {
  std::vector<Placement> all;
  ForEachPlacement(board, piece, weights,
                   [&](const Placement& p, const Board&, int) { all.push_back(p); });
  return all;
}

std::optional<Placement> ChoosePlacement(const Board& board, const PlanPiece& piece,
                                         const Weights& weights) {
  std::optional<Placement> best;
  ForEachPlacement(board, piece, weights, [&](const Placement& p, const Board&, int) {
    // A strict comparison keeps the first of equal scores.
    if (!best || p.score > best->score) best = p;
  });
  return best;
}

std::optional<Placement> ChoosePlacement(const Board& board, const PlanPiece& piece,
                                         const PlanPiece& next, const Weights& weights) {
  std::optional<Placement> best;
  ForEachPlacement(board, piece, weights, [&](Placement p, const Board& after, int cleared) {
    // Stays empty when the next piece has no placement on this board. The current one then keeps
    // its own score less 1e9, so such placements still rank among themselves.
    std::optional<double> follow;
    ForEachPlacement(after, next, weights, [&](const Placement&, const Board& last, int more) {
      const double s = Score(Measure(last, cleared + more), weights);
      if (!follow || s > *follow) follow = s;
    });
    // No room for the next piece: worse than any placement that leaves room.
    p.score = follow ? *follow : p.score - 1e9;
    if (!best || p.score > best->score) best = p;
  });
  return best;
}

Board BoardOfL(const mino::Matrix& m) {
  QUADREL_ASSERT_HELD(m);
  Board b(m.W, m.H + m.B);
  // Leaves before the remainder and division by the width below.
  if (m.W <= 0) return b;
  for (std::size_t i = 0; i < m.M.size(); ++i) {
    // Cells are stored row by row: with a width of 10, index 23 is column 3 of row 2.
    if (m.M[i] != mino::BlockEmpty) b.Set(std::int32_t(i % m.W), std::int32_t(i / m.W));
  }
  return b;
}

}  // namespace quadrel::bot
