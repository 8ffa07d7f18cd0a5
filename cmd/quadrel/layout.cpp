#include "cmd/quadrel/layout.h"

#include <algorithm>

namespace quadrel::client {

int ScaleForSize(int width, int height) {
  if (width >= 106 && height >= 46) return 3;
  if (width >= 56 && height >= 24) return 2;
  return 1;
}

int CellWidth(int scale) { return scale == 3 ? 4 : scale == 2 ? 2 : 1; }

int PlayfieldWidth(int scale) { return 10 * CellWidth(scale) + 4; }

Layout ComputeLayout(int width, int height, int scale) {
  Layout l;
  l.scale = std::clamp(scale, 1, 3);
  l.cell_width = CellWidth(l.scale);
  // 20 rows take 10, 20 or 40 lines, plus the frames and the line under the playfield.
  int p = l.scale == 3 ? 43 : l.scale == 2 ? 23 : 13;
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
  }
  l.playfield_rows = p;
  l.side_width = l.scale == 3 ? 18 : l.scale == 2 ? 10 : 9;
  // A playfield takes its width plus 2 columns of separation; C++ division rounds towards 0.
  int slot = PlayfieldWidth(l.scale) + 2;
  l.capacity = (width - l.top_margin - l.side_width - slot) / slot;
  l.log_height = std::max(1, height - p - l.chat_rows - l.top_margin);
  l.rows = {l.top_margin, p, l.chat_rows, -1};
  l.columns = {l.top_margin + 1, 10 * l.cell_width + 5, l.side_width, -1};
  return l;
}

}  // namespace quadrel::client
