#pragma once
// Playfields as text with colour markup, at the three scales: the cells in half or
// full blocks, the frame, the line under each playfield, the preview's indent. The game
// screen renders its views with it, the title backdrop its decoration playfields. No widgets
// here: the text goes into a string the caller hands in.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"

namespace quadrel::client {

// The colour a cell code is painted in ("#rrggbb"); empty for a code outside 0 to 15.
std::string_view BlockColor(mino::Block b);

// How playfields are rendered.
struct RenderOptions {
  int scale = 1;         // 1, 2 or 3 (decorations are always rendered at 1)
  bool ghost = true;     // show the ghost piece of playfields
  bool details = false;  // figures instead of names under playfields
};

// Replaces out with the matrices side by side, all of the kind of the first. Takes every
// matrix's lock, in list order, for the whole rendering; the caller holds the render lock
// when out is the shared render buffer. A cell code outside 0 to 15 is shown as a "?" and a
// piece that does not fit the overlay is left out; neither stops the rendering.
void renderMatrixes(std::string& out, std::span<const std::shared_ptr<mino::Matrix>> matrices,
                    const RenderOptions& options);
// Replaces out with the playfield as renderMatrixes draws it, but with its cells hidden and the
// lines centred in their place (a paused game). Takes the matrix's lock.
void renderPausedPlayfield(std::string& out, const std::shared_ptr<mino::Matrix>& matrix,
                           const RenderOptions& options, std::span<const std::string_view> lines);
// Appends the line under one playfield (matrix lock held by the caller).
void renderPlayerDetails(std::string& out, const mino::Matrix& m, int scale, bool details);

}  // namespace quadrel::client
