/*
 * Turns matrices into terminal text with colour tags, appended to a string the caller owns. Both
 * whole-playfield renderers empty that string, lock what they draw, and build from the top down: a
 * frame line, the cell rows, a frame line, then one line of player details. The live renderer
 * first draws the falling pieces into each matrix's overlay and then reads the cells back, while
 * the paused one shows message lines in place of the blocks. Cell sizes come from the layout
 * functions, so the text has to keep to the widths and line counts the layout reckons with.
 */
#include "cmd/quadrel/matrix_text.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/layout.h"
#include "pkg/mino/piece.h"
#include "toolkit/markup.h"

namespace quadrel::client {

namespace {

// Indexed directly by block code, so its size and the bound in Known must change together.
constexpr std::array<std::string_view, 16> kBlockColors = {
    "#000000", "#999999", "#6e7bc3", "#6bbaba", "#ba6b6b", "#b1b16b", "#a16ba8", "#6bb76b",
    "#c3806c", "#2864ff", "#00eeee", "#ee0000", "#dddd00", "#c000cc", "#00e900", "#ff7308",
};

// Two columns wide: one at each side makes the 4 columns that PlayfieldWidth adds to the cells.
constexpr std::string_view kFrameEdge = "[-:#444444]  [-:-]";
constexpr std::string_view kFrameCell = "[-:#444444] [-:-]";
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFull = "\u2588";

bool Known(mino::Block b) { return b >= 0 && b < 16; }

// A cell with no colour (a code a peer made up): question marks in the default colour.
void AppendUnknown(std::string& out, int width) {
  out.append(static_cast<std::size_t>(width), '?');
}

// At scale 2 a matrix 10 wide gives 2 + 20 + 2 = 24 columns, the same as PlayfieldWidth(2). A
// negative width counts as 0.
void AppendFrameLine(std::string& out, std::span<const std::shared_ptr<mino::Matrix>> ms, int m) {
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out += "  ";
    out += kFrameEdge;
    for (std::int64_t c = 0; c < std::int64_t{m} * std::max(0, ms[i]->W); ++c) out += kFrameCell;
    out += kFrameEdge;
  }
  out += '\n';
}

// One text line of one matrix at scale 1: row r as upper halves, row r-1 as lower halves.
void AppendHalfRow(std::string& out, const mino::Matrix& mx, std::int32_t r) {
  for (std::int32_t x = 0; x < mx.W; ++x) {
    mino::Block u = mx.Block(x, r);
    // With an odd height the last line has r = 0 and no row beneath it, so its lower half counts
    // as empty.
    mino::Block d = r - 1 >= 0 ? mx.Block(x, r - 1) : mino::BlockEmpty;
    // One unknown half turns the whole character into a question mark, even when the other half
    // has a colour.
    if (!Known(u) || !Known(d)) {
      AppendUnknown(out, 1);
    } else if (u == mino::BlockEmpty && d == mino::BlockEmpty) {
      out += ' ';
    } else if (d == mino::BlockEmpty) {
      fmt::format_to(std::back_inserter(out), "[{}]{}[-:-]", kBlockColors[u], kUpperHalf);
    } else if (u == mino::BlockEmpty) {
      fmt::format_to(std::back_inserter(out), "[{}]{}[-:-]", kBlockColors[d], kLowerHalf);
    } else {
      // Two colours share one character: the lower block is the foreground of a lower half block,
      // the upper one its background.
      fmt::format_to(std::back_inserter(out), "[{}:{}]{}[-:-]", kBlockColors[d], kBlockColors[u],
                     kLowerHalf);
    }
  }
}

// One text line of one matrix at scale 2 or 3: row r, each cell m columns wide.
void AppendFullRow(std::string& out, const mino::Matrix& mx, std::int32_t r, int m) {
  for (std::int32_t x = 0; x < mx.W; ++x) {
    mino::Block b = mx.Block(x, r);
    if (!Known(b)) {
      AppendUnknown(out, m);
    } else if (b == mino::BlockEmpty) {
      out.append(static_cast<std::size_t>(m), ' ');
    } else {
      out += '[';
      out += kBlockColors[b];
      out += ']';
      for (int i = 0; i < m; ++i) out += kFull;
      out += "[-]";
    }
  }
}

// The width of the shape the matrix's bag deals next; 0 without a bag. Matrix lock held.
std::int64_t NextWidth(const mino::Matrix& mx) {
  if (!mx.Bag) return 0;
  mino::Mino next = mx.Bag->Next();
  return next.empty() ? 0 : next.Size().W;
}

// The longest prefix of text that takes at most width columns, cut between clusters.
std::string_view CutToWidth(std::string_view text, int width) {
  std::size_t end = 0;
  int used = 0;
  for (const toolkit::Token& t : toolkit::Tokenize(text, false)) {
    // Stops at the first cluster that does not fit, so the result can be narrower than asked:
    // three clusters of 2 columns cut to 5 give 4.
    if (used + t.width > width) break;
    used += t.width;
    end = t.end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string_view BlockColor(mino::Block b) {
  return Known(b) ? kBlockColors[static_cast<std::size_t>(b)] : std::string_view{};
}

// Takes no lock itself; both callers in this file hold the matrix's lock around it. Appends no
// line break.
void renderPlayerDetails(std::string& out, const mino::Matrix& m, int scale, bool details) {
  int w = CellWidth(scale) * std::max(0, m.W);
  std::string text;
  if (details) {
    text = scale == 1 ? fmt::format("{}/{} @ {}", m.GarbageSent, m.GarbageReceived, m.Speed)
                      : fmt::format("{} / {}  @  {}", m.GarbageSent, m.GarbageReceived, m.Speed);
  } else {
    text = m.PlayerName;
  }
  // Cut by columns, not bytes, so that a name in any script keeps whole characters and the
  // line keeps the playfield's width; a peer's name is shown literally, never as markup.
  std::string_view cut = CutToWidth(text, w);
  int len = toolkit::PlainWidth(cut);
  // Pads to the framed width. At scale 1 with 10 cells, a 5 column name gets 2 + 3 = 5 spaces
  // before it and 4 after, 14 in all.
  int before = (w - len) / 2 + 3;
  out.append(static_cast<std::size_t>(before), ' ');
  out += toolkit::Escape(cut);
  out.append(static_cast<std::size_t>(std::max(0, w + 4 - len - before)), ' ');
}

void renderPausedPlayfield(std::string& out, const std::shared_ptr<mino::Matrix>& matrix,
                           const RenderOptions& options, std::span<const std::string_view> lines) {
  // Cleared before the null check, so a null matrix leaves an empty string and not the previous
  // screen.
  out.clear();
  if (!matrix) return;
  std::lock_guard lock(*matrix);
  const int s = std::clamp(options.scale, 1, 3);
  const int m = CellWidth(s);
  const int w = m * std::max(0, matrix->W);
  const int h = std::max(0, matrix->H);
  // Must match the number of cell lines renderMatrixes draws, or the screen would shift on
  // pausing: 20 rows give 10, 20 or 40.
  const int count = s == 1 ? (h + 1) / 2 : s == 2 ? h : 2 * h;
  const std::shared_ptr<mino::Matrix> one[] = {matrix};
  AppendFrameLine(out, one, m);
  const int first = (count - static_cast<int>(lines.size())) / 2;
  for (int i = 0; i < count; ++i) {
    out += kFrameEdge;
    std::string_view text;
    if (i >= first && i - first < static_cast<int>(lines.size()))
      text = CutToWidth(lines[static_cast<std::size_t>(i - first)], w);
    const int len = toolkit::PlainWidth(text);
    const int before = (w - len) / 2;
    out.append(static_cast<std::size_t>(before), ' ');
    out += toolkit::Escape(text);
    out.append(static_cast<std::size_t>(w - len - before), ' ');
    out += kFrameEdge;
    out += '\n';
  }
  AppendFrameLine(out, one, m);
  renderPlayerDetails(out, *matrix, s, options.details);
}

void renderMatrixes(std::string& out, std::span<const std::shared_ptr<mino::Matrix>> ms,
                    const RenderOptions& options) {
  out.clear();
  if (ms.empty()) return;
  // Held until the function returns, since the overlays are written and then read back. Entries
  // must not be null here: each is dereferenced.
  std::vector<std::unique_lock<const mino::Matrix>> locks;
  locks.reserve(ms.size());
  for (const auto& mx : ms) locks.emplace_back(*mx);

  // The first matrix sets type and height for the whole call, so the others should share them;
  // widths are read from each matrix.
  const mino::MatrixType type = ms[0]->Type;
  const std::int32_t h = ms[0]->H;
  const int s = type == mino::MatrixDecoration ? 1 : std::clamp(options.scale, 1, 3);
  const int m = CellWidth(s);
  std::int64_t next_width = 0;
  if (type == mino::MatrixPreview) {
    out += '\n';
    if (s == 3) out += '\n';
    next_width = NextWidth(*ms[0]);
  }
  if (type != mino::MatrixDecoration) {
    for (const auto& mx : ms) {
      // Clears what an earlier rendering left in the overlay, which must happen before the pieces
      // are drawn at their present places.
      mx->ClearOverlayL();
      // A piece that does not fit the overlay (a peer's, partly outside) is left out; the
      // rendering goes on.
      if (options.ghost) (void)mx->DrawGhostPieceL();
      (void)mx->DrawActivePieceL();
    }
  }
  if (type == mino::MatrixPlayfield) AppendFrameLine(out, ms, m);

  // A preview is indented by one column, except at scales 2 and 3 when the next shape is 4 or more
  // wide.
  auto left_edge = [&] {
    if (type == mino::MatrixPlayfield)
      out += kFrameEdge;
    else if (type == mino::MatrixPreview && (s == 1 || next_width < 4))
      out += ' ';
  };
  // Writes one text line across all matrices, with the 2 columns between neighbours that the
  // layout counts per opponent.
  auto line = [&](auto&& cells) {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (i > 0) out += "  ";
      left_edge();
      cells(*ms[i]);
      if (type == mino::MatrixPlayfield) out += kFrameEdge;
    }
    out += '\n';
  };
  if (s == 1) {
    // Each line uses up two rows, starting from the highest: a height of 20 gives r = 19, 17, down
    // to 1, which is 10 lines.
    for (std::int32_t r = h - 1; r >= 0; r -= 2)
      line([&](const mino::Matrix& mx) { AppendHalfRow(out, mx, r); });
  } else {
    for (std::int32_t r = h - 1; r >= 0; --r) {
      line([&](const mino::Matrix& mx) { AppendFullRow(out, mx, r, m); });
      // Cells are 4 columns wide at scale 3, so each row is written twice to keep their
      // proportions.
      if (s == 3) line([&](const mino::Matrix& mx) { AppendFullRow(out, mx, r, m); });
    }
  }
  if (type == mino::MatrixDecoration && !out.empty() && out.back() == '\n') out.pop_back();

  if (type == mino::MatrixPlayfield) {
    AppendFrameLine(out, ms, m);
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (i > 0) out += "  ";
      renderPlayerDetails(out, *ms[i], s, options.details);
    }
  }
}

}  // namespace quadrel::client
