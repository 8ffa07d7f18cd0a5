#pragma once
// Turns frames of cells into the bytes that update a terminal: only the cells that changed
// since the previous frame, with short cursor moves and style changes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/term/screen.h"
#include "toolkit/term/terminal_screen.h"

namespace quadrel::term {

// The colour to send at a depth: at 24-bit, RGB and named colours as RGB; at 256, the nearest
// palette entry 16 to 255 for those; at 16, the nearest of the sixteen basic colours for
// anything beyond them. Palette colours the depth can show stay as they are.
Color Downgrade(Color c, ColorDepth depth);

// Appends the SGR sequence that sets exactly this style from the terminal's reset state.
void AppendStyle(std::string& out, const Style& style, ColorDepth depth);

class FrameWriter {
 public:
  explicit FrameWriter(ColorDepth depth) : depth_(depth) {}

  // Forgets what the terminal shows: the next Render clears it and paints every cell.
  void Invalidate() { valid_ = false; }

  // Appends to out the bytes that make the terminal show cells (width * height, row by row)
  // and the cursor (hidden when nullopt). Appends nothing when nothing changed.
  void Render(const std::vector<Cell>& cells, int width, int height,
              std::optional<std::pair<int, int>> cursor, std::string& out);

 private:
  struct Shown {
    Cell cell;
    bool known = false;    // false: the terminal's content there is not known
    bool covered = false;  // the right part of the wide cluster to its left
    int width = 1;         // cells the shown cluster takes
  };

  void MoveTo(int x, int y, const std::vector<Cell>& cells, std::string& out);
  void SetStyle(const Style& s, std::string& out);
  // Downgrade for this depth, remembered (the nearest-colour searches are not cheap).
  Color ShownColor(Color c);

  ColorDepth depth_;
  // Scratch space of MoveTo, kept to avoid allocating per move.
  std::string move_best_, move_cand_;

  bool valid_ = false;
  int width_ = 0, height_ = 0;
  std::vector<Shown> shown_;
  // Terminal state after the last bytes produced.
  int cx_ = -1, cy_ = -1;  // cursor; -1 when not known
  Style style_;
  Color shown_fg_, shown_bg_;  // style_'s colours as sent
  bool style_known_ = false;
  static constexpr int kDowngradeBits = 6;
  std::array<std::pair<uint32_t, Color>, 1 << kDowngradeBits> downgraded_{};
  bool cursor_visible_ = false;
  bool cursor_state_known_ = false;
};

}  // namespace quadrel::term
