#pragma once
// The falling, turning pieces of the title's side playfields, and the title task that moves
// them one row per 850 ms while the title is shown.
//
// The task runs on the injected clock (a strand of it): tests step it in virtual time. It
// owns no thread. Wake restarts the period and runs the frame function at once, as showing
// the title does; the frame function is not called while `visible` gives false.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/mino/rng.h"

namespace quadrel::client {

inline constexpr clock::Duration kTitlePeriod = std::chrono::milliseconds(850);
// Pieces per side.
inline constexpr std::size_t kTitlePiecesPerSide = 22;

struct TitlePieces {
  std::vector<std::shared_ptr<mino::Piece>> left;
  std::vector<std::shared_ptr<mino::Piece>> right;
};

// The 44 pieces: k = 0..43 in rows of four, shape k mod 7 of Generate(4) at row 5*(k/4);
// columns 3 and 13 go left, 7 and 17 right. Fails with
// "failed to render title: failed to generate minos: %s".
std::expected<TitlePieces, Error> MakeTitlePieces();

// One frame of one side, under the playfield's lock: the overlay is cleared, then each piece
// falls one row (below -3 it starts again at the side's height plus 2), turns clockwise with
// chance 1/4, and is put into the overlay where the cell is inside and still empty.
void StepTitleSide(mino::Matrix& side, const std::vector<std::shared_ptr<mino::Piece>>& pieces,
                   mino::Pcg32& rng);

class TitleTask : public std::enable_shared_from_this<TitleTask> {
 public:
  // frame runs on a strand of clock; visible may be read from any thread.
  TitleTask(std::shared_ptr<clock::Clock> clock, std::function<bool()> visible,
            std::function<void()> frame);
  ~TitleTask();
  TitleTask(const TitleTask&) = delete;
  TitleTask& operator=(const TitleTask&) = delete;

  // The first pass: starts the ticker and runs the frame function (if visible) at once.
  void Start();
  // A wake-up from any thread: the period starts again from now and a frame follows at once.
  // Wake-ups that arrive before the task has taken the last one count as one.
  void Wake();
  // No frame runs after the strand has taken the stop; safe from any thread.
  void Stop();

 private:
  void Restart();
  void Tick();

  std::shared_ptr<clock::Clock> strand_;
  std::function<bool()> visible_;
  std::function<void()> frame_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stopped_{false};
  clock::TimerId ticker_ = clock::kNoTimer;  // strand only
};

}  // namespace quadrel::client
