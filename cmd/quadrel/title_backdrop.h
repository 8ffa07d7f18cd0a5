#pragma once
// What every title screen shows around its own middle column: the program's name in block
// letters changing colour, the version line under it, and two columns of falling, turning
// pieces. Each title screen's grid is built here (ScreenGrid), so the backdrop's views sit
// in all of them; only one title screen is shown at a time.
//
// Threads. The views and the name playfield change on the terminal application's thread
// (renderTitle). The title task moves the side pieces on the client's clock, under each
// side playfield's lock, and asks the application for a frame: never while the previous one
// is still waiting, and not while the title is hidden.

#include <atomic>
#include <expected>
#include <memory>
#include <vector>

#include "cmd/quadrel/title_animation.h"
#include "pkg/base/error.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/rng.h"
#include "toolkit/grid.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

struct Gui;

class TitleBackdrop {
 public:
  // The title playfields, the 44 side pieces and the views. Fails with "failed to set title
  // block %s" or "failed to render title: failed to generate minos: %s" (fatal at start-up).
  static std::expected<std::unique_ptr<TitleBackdrop>, Error> Make(Gui& gui);
  // Stops the title task.
  ~TitleBackdrop();
  TitleBackdrop(const TitleBackdrop&) = delete;
  TitleBackdrop& operator=(const TitleBackdrop&) = delete;

  // Starts the title task on the client's clock: a frame at once when the title is shown,
  // then one per 850 ms. StopTask ends it (no frame is asked for after the task's strand has
  // taken the stop).
  void StartTask();
  void StopTask();
  // The title is shown again: the period starts anew and a frame follows at once.
  void Wake();

  // A title screen's grid: columns -1, 34, -1, the side views over all rows (span: the rows
  // the items reach, which may be one more than the sizes list), the header on top.
  std::shared_ptr<toolkit::Grid> ScreenGrid(std::vector<int> rows, int span = 0) const;

  // One frame: the name's colours move on, and the three views are rendered again.
  void renderTitle();

  // The views every title screen grid holds (tests look at their places).
  const std::shared_ptr<toolkit::TextView>& LeftView() const { return left_view_; }
  const std::shared_ptr<toolkit::TextView>& RightView() const { return right_view_; }
  const std::shared_ptr<toolkit::TextView>& VersionLine() const { return version_line_; }

 private:
  explicit TitleBackdrop(Gui& gui);
  // Queues one frame on the application unless one is already waiting there.
  void RequestFrame();

  Gui& gui_;
  // The three title playfields and the 44 side pieces.
  std::shared_ptr<mino::Matrix> left_matrix_;
  std::shared_ptr<mino::Matrix> name_matrix_;
  std::shared_ptr<mino::Matrix> right_matrix_;
  TitlePieces pieces_;
  // Turns of the side pieces (seeded anew each run); used only by the title task.
  mino::Pcg32 rng_{0x7469746c65ULL, 1};
  std::shared_ptr<TitleTask> task_;
  // Set while a frame is queued on the application and not drawn yet.
  std::shared_ptr<std::atomic<bool>> frame_queued_ = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<toolkit::TextView> name_view_;   // block letters
  std::shared_ptr<toolkit::TextView> left_view_;   // falling pieces
  std::shared_ptr<toolkit::TextView> right_view_;  // falling pieces
  std::shared_ptr<toolkit::TextView> version_line_;
  std::shared_ptr<toolkit::Grid> header_;
};

}  // namespace quadrel::client
