// Pending garbage, adding garbage rows, and game over with its fade.

#include <algorithm>
#include <limits>

#include "pkg/mino/matrix.h"

namespace quadrel::mino {

void Matrix::AddPendingGarbage(std::int64_t rows) {
  // A count below 1 from a peer would otherwise swallow later garbage.
  if (rows < 1) return;
  std::lock_guard lock(mu_);
  if (PendingGarbage == 0) PendingGarbageTime = Now() + kGarbageGrace;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  PendingGarbage = PendingGarbage > kMax - rows ? kMax : PendingGarbage + rows;
}

void Matrix::HandleReceiveGarbage() {
  std::lock_guard lock(mu_);
  if (!clock_ || terminated_ || garbageTimer_ != clock::kNoTimer) return;
  std::weak_ptr<Matrix> self = weak_from_this();
  garbageTimer_ = clock_->RunEvery(kGarbageTick, [self] {
    if (auto m = self.lock()) m->ReceiveGarbage();
  });
}

void Matrix::ReceiveGarbage() {
  std::lock_guard lock(mu_);
  if (PendingGarbage <= 0 || GameOver || Now() < PendingGarbageTime) return;
  --PendingGarbage;
  if (!addGarbage(1)) SendEventL(event::GameOverEvent{});
}

bool Matrix::addGarbage(std::int64_t n) {
  QUADREL_ASSERT_HELD(mu_);
  if (n <= 0) return true;
  const std::int64_t rows = std::int64_t{H} + B;
  // Shifting by n needs the top n+1 rows free; more rows than that can never fit.
  if (n > rows - 1 || M.size() != CellCount()) return false;
  const auto w = static_cast<std::size_t>(W);
  // The rows that must be free are checked before anything moves, so a refusal leaves
  // the cells as they were.
  for (std::int64_t y = rows - 1; y >= rows - 1 - n; --y) {
    for (std::int64_t x = 0; x < W; ++x) {
      if (M[static_cast<std::size_t>(x + y * W)] != BlockEmpty) return false;
    }
  }
  for (std::int64_t y = rows - 2 - n; y >= 0; --y) {
    std::copy_n(M.begin() + static_cast<std::ptrdiff_t>(y * W), w,
                M.begin() + static_cast<std::ptrdiff_t>((y + n) * W));
  }
  for (std::int64_t i = 0; i < n; ++i) {
    // Only a player's playfield adds garbage, and it always has a bag; without one the
    // hole goes to column 0.
    const std::int64_t hole = Bag ? Bag->GarbageHole() : 0;
    for (std::int64_t x = 0; x < W; ++x) {
      M[static_cast<std::size_t>(x + i * W)] = x == hole ? BlockEmpty : BlockGarbage;
    }
  }
  if (!P) return true;
  const std::int64_t x = P->Position.X;
  for (std::int64_t y = std::max<std::int64_t>(P->Position.Y, 0); y < rows; ++y) {
    if (canAddAt(*P, x, y)) {
      P->SetLocation(P->Position.X, static_cast<std::int32_t>(y));
      Draw();
      return true;
    }
  }
  return false;
}

void Matrix::SetGameOver() {
  std::lock_guard lock(mu_);
  if (GameOver) return;
  GameOver = true;
  Combo = 0;
  ComboStart = ComboEnd = clock::TimePoint{};
  // A landing piece no longer locks; its timer has nothing left to do.
  if (clock_ && lockTimer_ != clock::kNoTimer) {
    clock_->Cancel(std::exchange(lockTimer_, clock::kNoTimer));
  }
  if (!clock_ || terminated_) return;
  const std::uint64_t generation = ++fadeGeneration_;
  std::weak_ptr<Matrix> self = weak_from_this();
  fadeTimer_ = clock_->Post([self, generation] {
    if (auto m = self.lock()) m->FadeStep(generation, 0);
  });
}

void Matrix::FadeStep(std::uint64_t generation, std::int64_t row) {
  std::lock_guard lock(mu_);
  // A Reset (or a later game over) since this step was scheduled ends this fade.
  if (!GameOver || generation != fadeGeneration_) return;
  fadeTimer_ = clock::kNoTimer;
  const std::int64_t last = std::int64_t{H} + B - 2;  // the top row does not fade
  if (row > last) return;
  for (std::int64_t x = 0; x < W; ++x) {
    const auto i = static_cast<std::size_t>(x + row * W);
    if (i < M.size() && IsSolid(M[i])) M[i] = GhostOf(M[i]);
  }
  Draw();
  if (row == last || terminated_) return;
  std::weak_ptr<Matrix> self = weak_from_this();
  fadeTimer_ = clock_->RunAfter(kFadeStep, [self, generation, row] {
    if (auto m = self.lock()) m->FadeStep(generation, row + 1);
  });
}

}  // namespace quadrel::mino
