#include "pkg/mino/piece.h"

#include <string_view>

namespace quadrel::mino {

const Pivots kPivotsDefault = {{{0, 0}, {0, 0}, {0, 0}, {0, 0}}};

namespace {

const Pivots kPivotsICW = {{{1, -2}, {-1, 0}, {1, -1}, {0, 0}}};
const Pivots kPivotsICCW = {{{2, 1}, {-1, 0}, {2, 2}, {1, 3}}};
const Pivots kPivotsOCW = {{{1, 0}, {1, 0}, {1, 0}, {1, 0}}};
const Pivots kPivotsOCCW = {{{0, 1}, {0, 1}, {0, 1}, {0, 1}}};
// J, L, S and Z share one set; T differs in its counter-clockwise pivot of state 1.
const Pivots kPivotsJLSZCW = {{{1, -1}, {0, 0}, {1, 0}, {1, 0}}};
const Pivots kPivotsJLSZCCW = {{{1, 1}, {0, 0}, {1, 2}, {1, 2}}};
const Pivots kPivotsTCCW = {{{1, 1}, {0, 2}, {1, 2}, {1, 2}}};

struct Look {
  std::string_view text;  // String of the normal form
  Block solid;
  const Pivots* cw;
  const Pivots* ccw;
};

constexpr Look kLooks[] = {
    {"(0,0),(1,0),(2,0),(3,0)", BlockSolidCyan, &kPivotsICW, &kPivotsICCW},          // I
    {"(0,0),(1,0),(0,1),(1,1)", BlockSolidYellow, &kPivotsOCW, &kPivotsOCCW},        // O
    {"(0,0),(1,0),(2,0),(0,1)", BlockSolidBlue, &kPivotsJLSZCW, &kPivotsJLSZCCW},    // J
    {"(0,0),(1,0),(2,0),(2,1)", BlockSolidOrange, &kPivotsJLSZCW, &kPivotsJLSZCCW},  // L
    {"(0,0),(1,0),(1,1),(2,1)", BlockSolidGreen, &kPivotsJLSZCW, &kPivotsJLSZCCW},   // S
    {"(0,0),(1,0),(2,0),(1,1)", BlockSolidMagenta, &kPivotsJLSZCW, &kPivotsTCCW},    // T
    {"(1,0),(2,0),(0,1),(1,1)", BlockSolidRed, &kPivotsJLSZCW, &kPivotsJLSZCCW},     // Z
};

int NormalState(std::int64_t r) { return static_cast<int>(((r % 4) + 4) % 4); }

}  // namespace

Mino Piece::Rotate(int n, int direction) {
  std::lock_guard lock(mu_);
  return RotateL(n, direction);
}

Mino Piece::RotateL(int n, int direction) const {
  QUADREL_ASSERT_HELD(mu_);
  if (n == 0) return Shape;
  const bool ccw = direction == kRotateCCW;
  // Every run of four turns passes state 0 and restarts from the dealt shape, so beyond
  // eight turns only n mod 4 matters; this bounds the work for any n.
  if (n > 8) n = 4 + n % 4;
  Mino b = Shape.Origin();
  int s = NormalState(Rotation);
  for (int turn = 0; turn < n; ++turn) {
    if ((!ccw && s == 3) || (ccw && s == 1)) {
      // Back to state 0: the dealt cells exactly, with no pivot arithmetic to drift.
      b = original;
    } else {
      const Point pivot = ccw ? (*pivotsCCW)[s] : (*pivotsCW)[s];
      const std::int64_t px = pivot.X, py = pivot.Y;
      for (Point& p : b.Points) {
        const std::int64_t x = p.X, y = p.Y;
        p = ccw ? Point{ClampToInt32(py - y), ClampToInt32(x - px)}
                : Point{ClampToInt32(y - py), ClampToInt32(px - x)};
      }
    }
    s = ccw ? (s + 3) % 4 : (s + 1) % 4;
  }
  return b;
}

void Piece::ApplyRotation(int n, int direction) {
  std::lock_guard lock(mu_);
  ApplyRotationL(n, direction);
}

void Piece::ApplyRotationL(int n, int direction) {
  QUADREL_ASSERT_HELD(mu_);
  const std::int64_t delta = direction == kRotateCCW ? -std::int64_t{n} : std::int64_t{n};
  Rotation = NormalState(std::int64_t{Rotation} + delta);
}

void Piece::ApplyReset(clock::TimePoint now) {
  std::lock_guard lock(mu_);
  ApplyResetL(now);
}

void Piece::ApplyResetL(clock::TimePoint now) {
  QUADREL_ASSERT_HELD(mu_);
  if (!landing || resets >= kMaxLockResets) return;
  ++resets;
  lastReset = now;
}

void Piece::SetLocation(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  SetLocationL(x, y);
}

void Piece::SetLocationL(std::int32_t x, std::int32_t y) {
  QUADREL_ASSERT_HELD(mu_);
  Position = {x, y};
}

std::shared_ptr<Piece> NewPiece(const Mino& points, std::int32_t x, std::int32_t y) {
  auto p = std::make_shared<Piece>();
  p->Position = {x, y};
  p->Shape = points;
  p->original = points;
  p->Solid = BlockSolidYellow;
  const std::string text = points.Canonical().String();
  for (const Look& look : kLooks) {
    if (look.text == text) {
      p->Solid = look.solid;
      p->pivotsCW = look.cw;
      p->pivotsCCW = look.ccw;
      break;
    }
  }
  p->Ghost = GhostOf(p->Solid);
  return p;
}

}  // namespace quadrel::mino
