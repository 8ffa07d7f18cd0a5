#pragma once
// The game screen's layout from the terminal size: rendering scale, margins, chat rows, side
// panel width, how many opponents fit, and the height of the message view.
//
// What every layout keeps, from 60x20 up: the whole own playfield (frames, the 20 rows and
// the line under it) with the side panel beside it, room for the count of opponents that do
// not fit, a chat row and at least two message lines. A scale whose playfield would not fit,
// whether chosen from the size or asked for with --scale, steps down to the largest that does
// (scale 1 is the floor: below 32x16 even it is cut).

#include <vector>

namespace quadrel::client {

struct Layout {
  int scale = 1;             // 1, 2 or 3
  int cell_width = 1;        // columns per playfield cell: 1, 2 or 4
  int top_margin = 0;        // 0 or 1 (also the left margin, less one column)
  int playfield_rows = 13;   // text lines of the playfield row of the grid
  int chat_rows = 1;         // 1 or 2: the chat line, and a blank line under it when there is room
  int side_width = 11;       // side panel columns
  int opponents_width = 0;   // columns left of the screen for the opponents' playfields
  int capacity = 0;          // opponents that fit across, at least 0
  int log_height = 2;        // visible message lines
  std::vector<int> rows;     // game screen grid rows: margin, playfields, chat, messages
  std::vector<int> columns;  // margin, own playfield, side panel, opponents

  bool operator==(const Layout&) const = default;
};

// Message lines every layout keeps where the terminal has the rows.
inline constexpr int kMinLogLines = 2;

// The scale a terminal of this size gets: 3 from 106x46, 2 from 56x26, else 1.
int ScaleForSize(int width, int height);
// Columns per cell at a scale (1, 2 or 4; scales outside 1..3 count as 1).
int CellWidth(int scale);
// A playfield's text width at a scale, frame included: 10 cells plus 4 columns.
int PlayfieldWidth(int scale);
// A playfield's text height at a scale: 20 rows in 10, 20 or 40 lines, two frame lines and
// the line under it.
int PlayfieldLines(int scale);
// The side panel's width at a scale.
int SideWidth(int scale);
// Whether a terminal of this size holds the layout of a scale without cutting anything.
bool ScaleFits(int scale, int width, int height);

// The layout at a size. fixed_scale 1 to 3 is the scale --scale asked for, kept when it fits
// and else stepped down; 0 chooses the scale from the size (ScaleForSize).
Layout ComputeLayout(int width, int height, int fixed_scale);

// How many of count opponents are drawn in a layout, leaving room for a "+N" after them
// when not all are: the shown playfields, two columns of separation and the text "+N"
// together fit the opponents' width. Never more than count, never below 0.
int OpponentsShown(const Layout& layout, int count);

}  // namespace quadrel::client
