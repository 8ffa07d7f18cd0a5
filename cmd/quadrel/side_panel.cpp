#include "cmd/quadrel/side_panel.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace quadrel::client {

int PreviewLines(int scale) {
  // One blank line (two at scale 3), then the preview's two rows in 1, 2 or 4 lines.
  return scale == 3 ? 2 + 4 : scale == 2 ? 1 + 2 : 1 + 1;
}

std::string SidePanelFigures(int scale, const SideFigures& f) {
  const std::string timer = fmt::format("{:.0f}", f.timer);
  const std::array<std::pair<std::string_view, std::string>, 6> figures = {{
      {"Combo", fmt::format("{}", f.combo)},
      {"Timer", timer},
      {"Pending", fmt::format("{}", f.pending)},
      {"Speed", fmt::format("{}", f.speed)},
      {"Lines", fmt::format("{}", f.lines)},
      {"Pieces", fmt::format("{}", f.pieces)},
  }};
  std::string out;
  if (scale == 1) {
    // 10 of 13 lines with the preview's 2: a blank, four figures, a blank, the match counts.
    for (std::size_t i = 0; i < figures.size(); ++i) {
      out += i == 0 || i == 4 ? "\n" : "";
      fmt::format_to(std::back_inserter(out), "{:<7}{:>4}", figures[i].first, figures[i].second);
      if (i + 1 < figures.size()) out += '\n';
    }
    return out;
  }
  // Scale 2: label, value, a blank line between figures (21 of 23 lines with the preview).
  // Scale 3: the same with a blank line inside each figure and three between (42 of 43).
  const bool big = scale == 3;
  const std::string_view indent = big ? "    " : " ";
  const std::string_view value_indent = big ? "      " : "   ";
  out += big ? "\n\n\n" : "\n";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (i > 0) out += big ? "\n\n\n\n" : "\n\n";
    // "Pending" is one column wider than the others: it starts a column further left.
    std::string_view label_indent = indent.substr(figures[i].first.size() > 6 ? 1 : 0);
    fmt::format_to(std::back_inserter(out), "{}{}\n{}{}{}", label_indent, figures[i].first,
                   big ? "\n" : "", value_indent, figures[i].second);
  }
  return out;
}

}  // namespace quadrel::client
