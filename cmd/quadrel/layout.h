#pragma once
// The game screen's layout from the terminal size: rendering scale, margins, chat rows, side
// panel width, how many opponents fit, and the height of the message view.

#include <vector>

namespace quadrel::client {

struct Layout {
  int scale = 1;             // 1, 2 or 3
  int cell_width = 1;        // columns per playfield cell: 1, 2 or 4
  int top_margin = 0;        // 0 or 1 (also the left margin, less one column)
  int playfield_rows = 13;   // text lines of the playfield row of the grid
  int chat_rows = 0;         // 0, 1 or 2
  int side_width = 9;        // side panel columns
  int capacity = 0;          // opponents that fit across; 0 or less: no limit is applied
  int log_height = 1;        // visible message lines, at least 1
  std::vector<int> rows;     // game screen grid rows: margin, playfields, chat, messages
  std::vector<int> columns;  // margin, own playfield, side panel, opponents

  bool operator==(const Layout&) const = default;
};

// The scale a terminal of this size gets: 3 from 106x46, 2 from 56x24, else 1.
int ScaleForSize(int width, int height);
// Columns per cell at a scale (1, 2 or 4; scales outside 1..3 count as 1).
int CellWidth(int scale);
// A playfield's text width at a scale, frame included: 10 cells plus 4 columns.
int PlayfieldWidth(int scale);

// The layout at a size and scale (the caller picks the scale: ScaleForSize, or a fixed one).
Layout ComputeLayout(int width, int height, int scale);

}  // namespace quadrel::client
