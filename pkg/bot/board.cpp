#include "pkg/bot/board.h"

#include <cstdlib>
#include <cstring>

#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace quadrel::bot {

Board Board::FromRows(const std::vector<const char*>& rows_top_first) {
  const auto rows = static_cast<std::int32_t>(rows_top_first.size());
  const auto w = rows ? static_cast<std::int32_t>(std::strlen(rows_top_first[0])) : 0;
  Board b(w, rows);
  for (std::int32_t i = 0; i < rows; ++i) {
    const std::int32_t y = rows - 1 - i;
    for (std::int32_t x = 0; x < w && rows_top_first[i][x]; ++x) {
      b.Filled[std::size_t(x) + std::size_t(y) * w] = rows_top_first[i][x] == 'X';
    }
  }
  return b;
}

bool Board::At(std::int32_t x, std::int32_t y) const {
  if (x < 0 || x >= W || y < 0 || y >= Rows) return true;  // walls and floor
  return Filled[std::size_t(x) + std::size_t(y) * W];
}

bool Board::Fits(const mino::Mino& shape, mino::Point at) const {
  for (const auto& p : shape) {
    const std::int64_t x = std::int64_t{at.X} + p.X, y = std::int64_t{at.Y} + p.Y;
    if (x < 0 || x >= W || y < 0 || y >= Rows) return false;
    if (Filled[std::size_t(x) + std::size_t(y) * W]) return false;
  }
  return true;
}

int Board::Place(const mino::Mino& shape, mino::Point at) {
  for (const auto& p : shape) {
    const std::int32_t x = at.X + p.X, y = at.Y + p.Y;
    if (x >= 0 && x < W && y >= 0 && y < Rows) Filled[std::size_t(x) + std::size_t(y) * W] = true;
  }
  int cleared = 0;
  std::int32_t to = 0;
  for (std::int32_t y = 0; y < Rows; ++y) {
    bool full = true;
    for (std::int32_t x = 0; x < W && full; ++x) full = Filled[std::size_t(x) + std::size_t(y) * W];
    if (full) {
      ++cleared;
      continue;
    }
    if (to != y) {
      for (std::int32_t x = 0; x < W; ++x) {
        Filled[std::size_t(x) + std::size_t(to) * W] = Filled[std::size_t(x) + std::size_t(y) * W];
      }
    }
    ++to;
  }
  for (std::int32_t y = to; y < Rows; ++y) {
    for (std::int32_t x = 0; x < W; ++x) Filled[std::size_t(x) + std::size_t(y) * W] = false;
  }
  return cleared;
}

Features Measure(const Board& board, int cleared) {
  Features f;
  f.cleared = cleared;
  std::int64_t previous = -1;
  for (std::int32_t x = 0; x < board.W; ++x) {
    std::int64_t height = 0;
    for (std::int32_t y = board.Rows - 1; y >= 0; --y) {
      if (board.At(x, y)) {
        if (height == 0) height = y + 1;
      } else if (height > 0) {
        ++f.holes;
      }
    }
    f.aggregate_height += height;
    if (previous >= 0) f.bumpiness += std::llabs(height - previous);
    previous = height;
  }
  return f;
}

double Score(const Features& f, const Weights& w) {
  return w.height * double(f.aggregate_height) + w.holes * double(f.holes) +
         w.bumpiness * double(f.bumpiness) + w.cleared * double(f.cleared);
}

PlanPiece PlanPieceOf(mino::Piece& piece) {
  PlanPiece p;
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
  for (int turns = 0; turns < 4; ++turns) {
    const mino::Mino& shape = piece.shapes[turns];
    if (!board.Fits(shape, start)) continue;
    // Two turns pass through one: that state must fit in place too, or a kick would move it.
    if (turns == 2 && !board.Fits(piece.shapes[1], start)) continue;
    for (int direction : {0, -1, 1}) {
      for (std::int32_t shift = direction == 0 ? 0 : direction;; shift += direction) {
        const mino::Point at{start.X + shift, start.Y};
        if (!board.Fits(shape, at)) break;
        mino::Point rest = at;
        while (board.Fits(shape, {rest.X, rest.Y - 1})) --rest.Y;
        Board after = board;
        const int cleared = after.Place(shape, rest);
        const double score = Score(Measure(after, cleared), weights);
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
    if (!best || p.score > best->score) best = p;
  });
  return best;
}

std::optional<Placement> ChoosePlacement(const Board& board, const PlanPiece& piece,
                                         const PlanPiece& next, const Weights& weights) {
  std::optional<Placement> best;
  ForEachPlacement(board, piece, weights, [&](Placement p, const Board& after, int cleared) {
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
  Board b(m.W, m.H + m.B);
  const std::size_t n = std::min(b.Filled.size(), m.M.size());
  for (std::size_t i = 0; i < n; ++i) b.Filled[i] = m.M[i] != mino::BlockEmpty;
  return b;
}

}  // namespace quadrel::bot
