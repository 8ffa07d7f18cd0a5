#pragma once
// The game screen's text: playfields at three scales as colour markup, the line under each
// playfield, the side panel, and the own and opponents' views. The title screens render
// their decoration playfields with the same renderMatrixes.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"

namespace quadrel::client {

struct Gui;

// The colour a cell code is painted in ("#rrggbb"); empty for a code outside 0 to 15.
std::string_view BlockColor(mino::Block b);

// How playfields are drawn.
struct RenderOptions {
  int scale = 1;       // 1, 2 or 3 (decorations are always drawn at 1)
  bool ghost = true;   // draw the ghost piece of playfields
  bool details = false;  // figures instead of names under playfields
};

// Appends to out the matrices side by side, all of the kind of the first. Takes every
// matrix's lock, in list order, for the whole rendering; the caller holds the render lock
// when out is the shared buffer. A cell code outside 0 to 15 is drawn as a "?" and a piece
// that cannot be drawn is left out; neither stops the drawing.
void RenderMatrixes(std::string& out, std::span<const std::shared_ptr<mino::Matrix>> matrices,
                    const RenderOptions& options);
// The line under one playfield (matrix lock held by the caller).
void RenderPlayerDetails(std::string& out, const mino::Matrix& m, int scale, bool details);

// renderMatrixes as the screens use it: empties the shared render buffer and renders into
// it with the game screen's scale, ghost setting and details flag. Caller holds
// gui.render_mu.
void renderMatrixes(Gui& gui, std::span<const std::shared_ptr<mino::Matrix>> matrices);

// The own playfield and side panel; the opponents. Application thread. Each gives whether
// a view's text changed.
bool renderPlayerGUI(Gui& gui);
bool renderMultiplayerGUI(Gui& gui);

}  // namespace quadrel::client
