/*
 * Turns marked-up text into screen cells. Print splits the text into tokens, picks the token range
 * and start column that the alignment asks for, and hands both to PrintTokens, which draws cluster
 * by cluster. A StyleState runs through both steps: tags cut off at the left are applied to it
 * first, so the visible part begins in the right style. Each tag met while drawing resolves the
 * state again against the default style.
 */
#include "toolkit/print.h"

#include "toolkit/term/color.h"

namespace quadrel::toolkit {
namespace {

// Starts from no attributes, so the result replaces the default's attributes instead of adding to
// them. Letters may repeat and come in any order; unknown ones are ignored.
term::AttrMask ParseAttrs(std::string_view letters) {
  term::AttrMask a = term::kAttrNone;
  for (char c : letters) {
    switch (c) {
      case 'l':
        a |= term::kAttrBlink;
        break;
      case 'b':
        a |= term::kAttrBold;
        break;
      case 'd':
        a |= term::kAttrDim;
        break;
      case 'r':
        a |= term::kAttrReverse;
        break;
      case 'u':
        a |= term::kAttrUnderline;
        break;
      default:
        break;
    }
  }
  return a;
}

}  // namespace

ResolvedStyle::ResolvedStyle(const StyleState& state, term::Style def) : style_(def) {
  if (!state.fg.empty() && state.fg != "-") style_.fg = term::ColorOrDefault(state.fg);
  keep_background_ = false;
  // "-" takes the default's background as it is, even if that is the terminal's default, and so
  // covers what is on the screen. An unset background lets the cell show through, but only if the
  // default style has none of its own.
  if (state.bg == "-") {
    style_.bg = def.bg;
  } else if (!state.bg.empty()) {
    style_.bg = term::ColorOrDefault(state.bg);
  } else {
    keep_background_ = def.bg.IsDefault();
  }
  if (!state.attrs.empty() && state.attrs != "-") style_.attrs = ParseAttrs(state.attrs);
}

term::Style ResolvedStyle::Over(term::Color cell_background) const {
  if (!keep_background_) return style_;
  return style_.Background(cell_background);
}

DrawnTokens PrintTokens(term::Screen& screen, std::span<const Token> toks, std::size_t begin,
                        std::size_t end, int x, int y, int max_width, StyleState& state,
                        term::Style def, int skip) {
  // The state is the caller's and is updated in place. Tags before the first cluster that does not
  // fit are already in it, so drawing can go on from the returned index with the same state.
  ResolvedStyle resolved(state, def);
  int w = 0;
  std::size_t i = begin;
  for (; i < end; ++i) {
    const Token& t = toks[i];
    if (t.is_tag) {
      state.Apply(t.tag);
      resolved = ResolvedStyle(state, def);
      continue;
    }
    if (t.width == 0) continue;  // a lone combining mark has no cell of its own
    if (skip > 0) {
      // With skip 3 and two wide clusters, the first leaves 1 and the second gives -1: one cell of
      // it is visible and becomes a blank.
      skip -= t.width;
      if (skip < 0) {
        // A wide cluster cut by the left edge: its visible half is blank.
        int blanks = -skip;
        if (w + blanks > max_width) break;
        for (int k = 0; k < blanks; ++k) {
          auto cell = screen.GetContent(x + w + k, y);
          screen.SetContent(x + w + k, y, " ", resolved.Over(cell.style.bg));
        }
        w += blanks;
        skip = 0;
      }
      continue;
    }
    if (w + t.width > max_width) break;
    // The background must be read before the cell is overwritten. A wide cluster uses its first
    // cell's background for all its cells.
    term::Style style = resolved.Over(screen.GetContent(x + w, y).style.bg);
    screen.SetContent(x + w, y, t.shown, style);
    for (int k = 1; k < t.width; ++k) screen.SetContent(x + w + k, y, " ", style);
    w += t.width;
  }
  return {i, w};
}

PrintResult Print(term::Screen& screen, std::string_view text, int x, int y, int max_width,
                  int align, term::Color color) {
  if (max_width <= 0 || text.empty()) return {};
  std::vector<Token> toks = Tokenize(text, true);
  const term::Style def = term::Style().Foreground(color);
  int total = 0;
  for (const Token& t : toks) total += t.width;

  std::size_t begin = 0, end = toks.size();
  StyleState state;
  if (align == kAlignCenter && total > max_width) {
    // Trim the end first, then whichever side has lost less so far (the end on a tie).
    int lost_start = 0, lost_end = 0, width = total;
    while (width > max_width && begin < end) {
      // "abcdefg" in 4 cells loses g, a and f, leaving bcde. Tags passed at the start are applied,
      // since they style what remains; those at the end affect nothing visible and are just
      // dropped.
      if (lost_end <= lost_start) {
        while (end > begin && toks[end - 1].is_tag) --end;
        if (end == begin) break;
        --end;
        lost_end += toks[end].width;
        width -= toks[end].width;
      } else {
        while (begin < end && toks[begin].is_tag) state.Apply(toks[begin++].tag);
        if (begin == end) break;
        lost_start += toks[begin].width;
        width -= toks[begin].width;
        ++begin;
      }
    }
  } else if (align == kAlignCenter && total < max_width) {
    // An odd spare cell goes to the right: 3 cells in 6 start at offset 1. Taking the offset off
    // max_width keeps the right edge in place.
    int off = (max_width - total) / 2;
    x += off;
    max_width -= off;
  } else if (align == kAlignRight && total <= max_width) {
    x += max_width - total;
  } else if (align == kAlignRight) {
    // From the first cluster at whose start less than the maximum width remains.
    int remaining = total;
    // Stays at the end, so that nothing is drawn, if no cluster qualifies, such as a single wide
    // one in 1 cell.
    std::size_t start = toks.size();
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (toks[i].is_tag) continue;
      // For "abcdef" in 4 cells, 6, 5 and 4 remain at a, b and c; at d it is 3, so "def" is drawn.
      if (remaining < max_width) {
        start = i;
        break;
      }
      remaining -= toks[i].width;
    }
    for (; begin < start; ++begin)
      if (toks[begin].is_tag) state.Apply(toks[begin].tag);
  }
  DrawnTokens drawn = PrintTokens(screen, toks, begin, end, x, y, max_width, state, def);
  // Counts from the start of the text, so clusters trimmed at the left are included, as are tags
  // passed after the last drawn cluster.
  std::size_t bytes = drawn.next < toks.size() ? toks[drawn.next].begin : text.size();
  return {bytes, drawn.width};
}

}  // namespace quadrel::toolkit
