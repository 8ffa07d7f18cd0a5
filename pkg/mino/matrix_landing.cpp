// Gravity, lock delay, locking a piece, line clears, combos and speed.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "pkg/mino/matrix.h"

namespace quadrel::mino {

std::int64_t fibonacci(std::int64_t n) {
  if (n <= 0) return 0;
  if (n == 1) return 1;
  return fibonacci(n - 2) + fibonacci(n - 1);
}

void Matrix::LowerPiece() {
  std::lock_guard lock(mu_);
  if (GameOver || !P) return;
  if (canAddAt(*P, P->Position.X, std::int64_t{P->Position.Y} - 1)) {
    movePiece(0, -1);
  } else {
    landPiece();
  }
}

void Matrix::HardDropPiece() {
  std::lock_guard lock(mu_);
  if (GameOver || !P) return;
  finishLandingPiece();
}

void Matrix::landPiece() {
  QUADREL_ASSERT_HELD(mu_);
  if (!P) return;
  {
    std::lock_guard piece_lock(P->Mutex());
    if (P->landing || P->landed || GameOver) return;
    P->landing = true;
  }
  if (!clock_ || terminated_) return;
  // Only the active piece has a lock delay; an older timer would end on its next tick anyway.
  if (lockTimer_ != clock::kNoTimer) clock_->Cancel(std::exchange(lockTimer_, clock::kNoTimer));
  const clock::TimePoint start = clock_->Now();
  // The timer learns its own id before it can first run: both sides hold the lock.
  auto id = std::make_shared<clock::TimerId>(clock::kNoTimer);
  std::weak_ptr<Matrix> self = weak_from_this();
  std::shared_ptr<Piece> piece = P;
  *id = clock_->RunEvery(kLockDelayTick, [self, piece, start, id] {
    if (auto m = self.lock()) m->LockDelayTick(piece, start, id);
  });
  lockTimer_ = *id;
}

void Matrix::LockDelayTick(const std::shared_ptr<Piece>& piece, clock::TimePoint start,
                           const std::shared_ptr<clock::TimerId>& id) {
  std::lock_guard lock(mu_);
  const clock::TimePoint now = clock_->Now();
  bool end = false;
  bool finish = false;
  {
    std::lock_guard piece_lock(piece->Mutex());
    if (piece->landed || piece != P) {
      end = true;
    } else if (piece->resets > 0 && now - piece->lastReset < kLockDelay) {
      // A recent reset keeps the piece alive.
    } else if (now - start >= kLockDelay) {
      finish = true;
    }
  }
  if (!end && !finish) return;
  clock_->Cancel(*id);
  if (lockTimer_ == *id) lockTimer_ = clock::kNoTimer;
  if (finish) finishLandingPiece();
}

namespace {

// Adds d to t, stopping at the largest time point instead of overflowing.
clock::TimePoint SaturatingAdd(clock::TimePoint t, clock::Duration d) {
  const auto max = clock::TimePoint::max();
  if (d.count() > 0 && t > max - d) return max;
  return t + d;
}

}  // namespace

void Matrix::finishLandingPiece() {
  QUADREL_ASSERT_HELD(mu_);
  if (GameOver || !P) return;
  {
    std::lock_guard piece_lock(P->Mutex());
    if (P->landed) return;
    P->landed = true;
  }
  // The piece's lock delay has nothing left to do.
  if (clock_ && lockTimer_ != clock::kNoTimer) {
    clock_->Cancel(std::exchange(lockTimer_, clock::kNoTimer));
  }

  const std::int64_t rows = std::int64_t{H} + B;
  const std::int64_t x = P->Position.X;
  // Rows at or above `ceiling` put every cell above the matrix, so the scan may start there.
  std::int64_t lowest_dy = 0;
  for (const Point& d : P->Shape) lowest_dy = std::min<std::int64_t>(lowest_dy, d.Y);
  std::int64_t a = std::min<std::int64_t>({P->Position.Y, rows - lowest_dy, INT32_MAX});
  std::optional<std::int64_t> row;
  while (!row && a >= 0) {
    while (a > 0 && canAddAt(*P, x, a - 1)) --a;
    // Stuck where it does not fit: the nearest row above where it does.
    for (std::int64_t r = std::max<std::int64_t>(a - 1, 0); r < rows - 1; ++r) {
      if (canAddAt(*P, x, r)) {
        row = r;
        break;
      }
    }
    --a;
  }
  if (!row) {
    SendEventL(event::GameOverEvent{});
    Draw();
    return;
  }

  if (auto added = add(*P, P->Solid, Point{P->Position.X, ClampToInt32(*row)}, false); !added) {
    SendEventL(
        event::Event{0, Wrap("failed to add piece when landing piece: {}", added.error()).message});
  }
  const std::int64_t cleared = clearFilled();
  ++MatchPieces;
  MatchLines += cleared;
  Moved();

  const clock::TimePoint now = Now();
  auto recent = std::find_if(lands_.begin(), lands_.end(),
                             [&](clock::TimePoint t) { return now - t <= kSpeedWindow; });
  if (recent != lands_.end()) lands_.erase(lands_.begin(), recent);
  lands_.push_back(now);
  if (lands_.size() >= 2) {
    const std::int64_t n = static_cast<std::int64_t>(lands_.size());
    const std::int64_t per_piece = (now - lands_.front()).count() / n;
    if (per_piece > 0) Speed = std::int64_t{60'000'000'000} / per_piece;
  }

  if (cleared > 0) {
    std::int64_t g = addToCombo(cleared);
    if (g > 0 && PendingGarbage > 0) {
      if (g <= PendingGarbage) {
        PendingGarbage -= g;
        g = 0;
      } else {
        g -= PendingGarbage;
        PendingGarbage = 0;
      }
    }
    if (g > 0) SendEventL(event::SendGarbageEvent{{}, g});
  }

  if (!takePiece()) SendEventL(event::GameOverEvent{});
  Draw();
}

std::int64_t Matrix::clearFilled() {
  QUADREL_ASSERT_HELD(mu_);
  const std::int64_t top = std::int64_t{H} + B - 2;  // the highest row that moves
  if (M.size() != CellCount()) return 0;
  std::int64_t count = 0;
  for (std::int64_t y = 0; y <= top; ++y) {
    while (LineFilled(y)) {
      const auto w = static_cast<std::size_t>(W);
      for (std::int64_t j = y + 1; j <= top; ++j) {
        std::copy_n(M.begin() + static_cast<std::ptrdiff_t>(j * W), w,
                    M.begin() + static_cast<std::ptrdiff_t>((j - 1) * W));
      }
      std::fill_n(M.begin() + static_cast<std::ptrdiff_t>(top * W), w, BlockEmpty);
      ++count;
    }
  }
  return count;
}

std::int64_t Matrix::ClearFilled() {
  std::lock_guard lock(mu_);
  return clearFilled();
}

std::int64_t Matrix::addToCombo(std::int64_t lines) {
  QUADREL_ASSERT_HELD(mu_);
  if (GameOver) return 0;
  const clock::TimePoint now = Now();
  if (Combo == 0 || ComboEnd <= now) {
    Combo = 0;
    ComboStart = ComboEnd = now;
  }
  if (Combo < std::numeric_limits<std::int64_t>::max()) ++Combo;
  const double halving = std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(Combo - 1, 2000)));
  const double ns = 1e9 * 2.4 / halving + 1e9 * (static_cast<double>(lines) * 1.2 / halving);
  // Far beyond any real window; keeps the conversion defined for absurd arguments.
  constexpr double kMaxNs = 1e18;
  const auto extend = static_cast<std::int64_t>(std::clamp(ns, 0.0, kMaxNs));
  ComboEnd = SaturatingAdd(ComboEnd, clock::Duration(extend));
  return CalculateBonusGarbage() + (lines >= 2 ? lines - 1 : 0);
}

std::int64_t Matrix::CalculateBonusGarbage() const {
  if (Combo == 1) return 0;
  if (Combo >= 4) return fibonacci(std::min<std::int64_t>(Combo - 3, 7));
  return 1;
}

}  // namespace quadrel::mino
