#pragma once
// Printing marked-up text into a row of cells, and turning a markup style state into cell styles.

#include <cstddef>
#include <span>
#include <string_view>

#include "toolkit/markup.h"
#include "toolkit/primitive.h"
#include "toolkit/term/screen.h"

namespace quadrel::toolkit {

// A style state resolved against a widget's default style, ready to combine with the background
// of each cell it is drawn over.
class ResolvedStyle {
 public:
  ResolvedStyle(const StyleState& state, term::Style def);
  term::Style Over(term::Color cell_background) const;

 private:
  term::Style style_;
  bool keep_background_;  // no background of its own: the cell's shows through
};

struct PrintResult {
  std::size_t bytes = 0;  // bytes of the text used up to the last cluster drawn
  int width = 0;          // cells drawn
};

// Prints one line of marked-up text at x, y within max_width cells, aligned left, centred or
// right; text wider than the space is cut (at the end, evenly at both ends, or at the start).
PrintResult Print(term::Screen& screen, std::string_view text, int x, int y, int max_width,
                  int align, term::Color color);

// Draws tokens[begin, end) from x on in at most max_width cells, applying tags to state as
// they come; the first skip cells of clusters are left out. Stops before the first cluster that
// does not fit. Gives the index of the first token not drawn and the cells drawn.
struct DrawnTokens {
  std::size_t next = 0;
  int width = 0;
};
DrawnTokens PrintTokens(term::Screen& screen, std::span<const Token> tokens, std::size_t begin,
                        std::size_t end, int x, int y, int max_width, StyleState& state,
                        term::Style def, int skip = 0);

}  // namespace quadrel::toolkit
