/*
 * Builds the title's falling pieces, moves them a frame at a time, and times those frames.
 * TitleTask keeps its ticker on one strand: Wake and Stop set an atomic flag and post the timer
 * work there, so ticker_ needs no lock while the task lives. The task must be owned by a
 * shared_ptr, because the posted work reaches it through weak_from_this and does nothing once it
 * is gone.
 */
#include "cmd/quadrel/title_animation.h"

#include <mutex>

#include "pkg/mino/mino.h"

namespace quadrel::client {

std::expected<TitlePieces, Error> MakeTitlePieces() {
  auto shapes = mino::Generate(4);
  if (!shapes)
    return std::unexpected(
        Error{"failed to render title: failed to generate minos: " + shapes.error().What()});
  // An empty list would make the modulo below divide by zero.
  if (shapes->empty())
    return std::unexpected(Error{"failed to render title: failed to generate minos: no shapes"});
  TitlePieces pieces;
  for (std::int32_t k = 0; k < 44; ++k) {
    const std::int32_t i = k / 4, j = k % 4;
    const mino::Mino& shape = (*shapes)[static_cast<std::size_t>(k) % shapes->size()];
    // k = 6 gives i = 1 and j = 2: left side, column 5 * 2 + 3 = 13, row 5, shape 6.
    if (j % 2 == 0)
      pieces.left.push_back(mino::NewPiece(shape, 5 * j + 3, 5 * i));
    else
      pieces.right.push_back(mino::NewPiece(shape, 5 * j + 2, 5 * i));
  }
  return pieces;
}

void StepTitleSide(mino::Matrix& side, const std::vector<std::shared_ptr<mino::Piece>>& pieces,
                   mino::Pcg32& rng) {
  // The side is locked first, then one piece at a time; code that takes both must keep this order.
  std::lock_guard lock(side);
  side.ClearOverlayL();
  for (const auto& piece : pieces) {
    std::lock_guard piece_lock(piece->Mutex());
    piece->Position.Y -= 1;
    // A piece at -3 moves to -4 and starts again at H + 2; one that has just reached -3 stays.
    if (piece->Position.Y < -3) piece->Position.Y = side.H + 2;
    if (rng.Intn(4) == 0) {
      piece->Shape = piece->RotateL(1, mino::kRotateCW);
      piece->ApplyRotationL(1, mino::kRotateCW);
    }
    for (const mino::Point& p : piece->Shape.Points) {
      const std::int64_t x = std::int64_t{piece->Position.X} + p.X;
      const std::int64_t y = std::int64_t{piece->Position.Y} + p.Y;
      // Earlier pieces in the list keep a cell that several cover.
      if (side.ValidPoint(x, y) && side.Block(x, y) == mino::BlockEmpty)
        side.SetBlock(x, y, piece->Solid, true);
    }
  }
}

TitleTask::TitleTask(std::shared_ptr<clock::Clock> clock, std::function<bool()> visible,
                     std::function<void()> frame)
    : strand_(clock->MakeStrand()), visible_(std::move(visible)), frame_(std::move(frame)) {}

TitleTask::~TitleTask() {
  if (ticker_ != clock::kNoTimer) strand_->Cancel(ticker_);
}

void TitleTask::Start() { Wake(); }

void TitleTask::Wake() {
  if (wake_pending_.exchange(true)) return;
  std::weak_ptr<TitleTask> weak = weak_from_this();
  strand_->Post([weak] {
    if (auto self = weak.lock()) self->Restart();
  });
}

void TitleTask::Stop() {
  // Set before the post, so a tick already waiting on the strand draws nothing.
  stopped_.store(true);
  std::weak_ptr<TitleTask> weak = weak_from_this();
  strand_->Post([weak] {
    auto self = weak.lock();
    if (self && self->ticker_ != clock::kNoTimer)
      self->strand_->Cancel(std::exchange(self->ticker_, clock::kNoTimer));
  });
}

void TitleTask::Restart() {
  // Cleared first, so a wake-up arriving from here on posts a new restart instead of being lost.
  wake_pending_.store(false);
  if (stopped_.load()) return;
  // Without this the old ticker would run on beside the new one. A wake-up at 2000 ms puts the
  // next tick at 2850 ms, not at the old 2550.
  if (ticker_ != clock::kNoTimer) strand_->Cancel(ticker_);
  std::weak_ptr<TitleTask> weak = weak_from_this();
  ticker_ = strand_->RunEvery(kTitlePeriod, [weak] {
    if (auto self = weak.lock()) self->Tick();
  });
  Tick();
}

void TitleTask::Tick() {
  // The ticker keeps running while the title is hidden; only the frame is skipped.
  if (stopped_.load() || !visible_()) return;
  frame_();
}

}  // namespace quadrel::client
