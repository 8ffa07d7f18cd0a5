#pragma once
// The side panel's figures under the next piece: combo, combo timer, pending garbage, speed,
// and this match's lines cleared and pieces placed, laid out for each scale so that the
// whole panel (preview included) stays within the playfield's rows and the panel's columns.

#include <cstdint>
#include <string>

namespace quadrel::client {

struct SideFigures {
  std::int64_t combo = 0;
  double timer = 0;  // seconds left of the combo window plus one, or 0
  std::int64_t pending = 0;
  std::int64_t speed = 0;  // pieces per minute
  std::int64_t lines = 0;
  std::int64_t pieces = 0;

  bool operator==(const SideFigures&) const = default;
};

// The lines the preview's text takes at a scale, blank lines above it included.
int PreviewLines(int scale);

// The figures' text, to append to the preview's (which ends with a line feed). At scale 1 one
// line per figure ("Pending   3"), at the larger scales the label over its value.
std::string SidePanelFigures(int scale, const SideFigures& figures);

}  // namespace quadrel::client
