/*
 * Owns the matrixes, views and pieces around the title screens and draws them. The work is split
 * between two threads: the task's strand moves the pieces and calls RequestFrame, which queues
 * renderTitle on the application, where the name's colours step on and the three matrixes become
 * text. StartTask must have run before Wake has an effect.
 */
#include "cmd/quadrel/title_backdrop.h"

#include <array>
#include <mutex>
#include <random>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/matrix_text.h"
#include "cmd/quadrel/title_name.h"
#include "cmd/quadrel/widget_kinds.h"
#include "toolkit/application.h"

namespace quadrel::client {

TitleBackdrop::TitleBackdrop(Gui& gui) : gui_(gui) {}

// When the name or the pieces fail, the half-built object is destroyed on return; its destructor
// copes, as there is no task yet.
std::expected<std::unique_ptr<TitleBackdrop>, Error> TitleBackdrop::Make(Gui& gui) {
  std::unique_ptr<TitleBackdrop> b(new TitleBackdrop(gui));
  // Only the look of the title depends on it: a new sequence every run.
  std::random_device seed;
  // The first draw is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  b->rng_ = mino::Pcg32((std::uint64_t{seed()} << 32) | seed(), seed());
  b->left_matrix_ = newTitleMatrixSide();
  auto name = newTitleMatrixName();
  if (!name) return std::unexpected(name.error());
  b->name_matrix_ = *name;
  b->right_matrix_ = newTitleMatrixSide();
  auto pieces = MakeTitlePieces();
  if (!pieces) return std::unexpected(pieces.error());
  b->pieces_ = std::move(*pieces);

  b->name_view_ = MatrixView();
  b->left_view_ = MatrixView();
  b->right_view_ = MatrixView();
  // "v" stands in the 28th column.
  b->version_line_ = PlainText(fmt::format("{:<27}v{}", " ", gui.state.Version()));
  b->header_ = std::make_shared<toolkit::Grid>();
  b->header_->SetRows({3, 2});
  b->header_->AddItem(b->name_view_, 0, 0, 1, 1, 0, 0, false);
  b->header_->AddItem(b->version_line_, 1, 0, 1, 1, 0, 0, false);
  return b;
}

TitleBackdrop::~TitleBackdrop() { StopTask(); }

void TitleBackdrop::StartTask() {
  // task_ stays set after StopTask, so a backdrop starts its task at most once.
  if (task_) return;
  task_ = std::make_shared<TitleTask>(
      gui_.clock, [this] { return gui_.title.title_visible.load(); },
      [this] {
        // One generator serves both sides in turn. After Make, it and the pieces are used only in
        // this function on the strand, so they have no lock of their own here.
        StepTitleSide(*left_matrix_, pieces_.left, rng_);
        StepTitleSide(*right_matrix_, pieces_.right, rng_);
        RequestFrame();
      });
  task_->Start();
}

void TitleBackdrop::StopTask() {
  if (task_) task_->Stop();
}

void TitleBackdrop::Wake() {
  if (task_) task_->Wake();
}

// Each grid gets the same views and header, so one renderTitle serves whichever screen is shown.
// With five rows and span 0 the side views cover all five; a positive span sets the number itself.
std::shared_ptr<toolkit::Grid> TitleBackdrop::ScreenGrid(std::vector<int> rows, int span) const {
  auto g = std::make_shared<toolkit::Grid>();
  // Must be read before rows is moved from in the next statement.
  int n = span > 0 ? span : static_cast<int>(rows.size());
  g->SetColumns({-1, 34, -1}).SetRows(std::move(rows));
  g->AddItem(left_view_, 0, 0, n, 1, 0, 0, false);
  g->AddItem(right_view_, 0, 2, n, 1, 0, 0, false);
  g->AddItem(header_, 0, 1, 1, 1, 0, 0, false);
  return g;
}

void TitleBackdrop::RequestFrame() {
  // Frames asked for while one is still queued merge into it, so a slow application doesn't pile
  // up draws.
  if (frame_queued_->exchange(true)) return;
  gui_.app->QueueUpdateDraw([this] { renderTitle(); });
}

void TitleBackdrop::renderTitle() {
  // Cleared before drawing: a side that moves during the drawing can then queue another frame,
  // where clearing at the end could lose it.
  frame_queued_->store(false);
  {
    std::lock_guard lock(*name_matrix_);
    CycleTitleColorsL(*name_matrix_);
  }
  // Held over the whole loop, because gui_.render.text is one buffer reused for all three views;
  // each view is written before the next matrix is rendered.
  std::lock_guard render(gui_.render.mu);
  const RenderOptions options = gui_.game_screen->Options();
  const std::array<std::pair<std::shared_ptr<mino::Matrix>, std::shared_ptr<toolkit::TextView>>, 3>
      views{{{name_matrix_, name_view_}, {left_matrix_, left_view_}, {right_matrix_, right_view_}}};
  for (const auto& [matrix, view] : views) {
    renderMatrixes(gui_.render.text, std::span<const std::shared_ptr<mino::Matrix>>(&matrix, 1),
                   options);
    view->Clear();
    view->Write(gui_.render.text);
  }
}

}  // namespace quadrel::client
