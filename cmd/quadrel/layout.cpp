#include "cmd/quadrel/layout.h"

#include <algorithm>
#include <string>

namespace quadrel::client {

int ScaleForSize(int width, int height) {
  if (width >= 106 && height >= PlayfieldLines(3) + 1 + kMinLogLines) return 3;
  if (width >= 56 && height >= PlayfieldLines(2) + 1 + kMinLogLines) return 2;
  return 1;
}

int CellWidth(int scale) { return scale == 3 ? 4 : scale == 2 ? 2 : 1; }

int PlayfieldWidth(int scale) { return 10 * CellWidth(scale) + 4; }

int PlayfieldLines(int scale) { return scale == 3 ? 43 : scale == 2 ? 23 : 13; }

int SideWidth(int scale) { return scale == 3 ? 18 : scale == 2 ? 10 : 11; }

bool ScaleFits(int scale, int width, int height) {
  // The margins, the own playfield and a column of separation, the side panel, and room for
  // the "+N" of opponents ("+63": a game holds at most 64 players).
  const int columns = 2 + PlayfieldWidth(scale) + 1 + SideWidth(scale) + 4;
  return width >= columns && height >= PlayfieldLines(scale) + 1 + kMinLogLines;
}

Layout ComputeLayout(int width, int height, int fixed_scale) {
  Layout l;
  int scale = fixed_scale >= 1 && fixed_scale <= 3 ? fixed_scale : ScaleForSize(width, height);
  while (scale > 1 && !ScaleFits(scale, width, height)) --scale;
  l.scale = scale;
  l.cell_width = CellWidth(scale);
  int p = PlayfieldLines(scale);
  // The playfield, one chat row and two message lines come first; what the height has
  // beyond them goes to a top margin, a blank line above the chat row, a blank line under
  // it, then to the messages.
  if (height > p + 9) {
    l.top_margin = 1;
    ++p;
    l.chat_rows = 2;
  } else if (height > p + 5) {
    l.top_margin = 1;
    ++p;
    l.chat_rows = 1;
  } else if (height > p + 3) {
    l.top_margin = 1;
    l.chat_rows = 1;
  } else {
    l.top_margin = 0;
    l.chat_rows = 1;
  }
  l.playfield_rows = p;
  l.side_width = SideWidth(scale);
  const int own_columns = l.top_margin + 1 + 10 * l.cell_width + 5;
  l.opponents_width = std::max(0, width - own_columns - l.side_width);
  // A playfield takes its width plus 2 columns of separation.
  l.capacity = l.opponents_width / (PlayfieldWidth(scale) + 2);
  l.log_height = std::max(1, height - p - l.chat_rows - l.top_margin);
  l.rows = {l.top_margin, p, l.chat_rows, -1};
  l.columns = {l.top_margin + 1, 10 * l.cell_width + 5, l.side_width, -1};
  return l;
}

int OpponentsShown(const Layout& layout, int count) {
  if (count <= 0) return 0;
  const int slot = PlayfieldWidth(layout.scale) + 2;
  int shown = std::min(count, layout.capacity);
  // "+N" after the last playfield shown, two columns away (none when no playfield is).
  while (shown > 0 && shown < count &&
         shown * slot + static_cast<int>(std::to_string(count - shown).size()) + 1 >
             layout.opponents_width)
    --shown;
  return shown;
}

}  // namespace quadrel::client
