/*
 * Sizes rows and columns, scrolls them and places primitives in the resulting cells. Draw picks
 * one placement per primitive, then runs each axis through AxisSizes, Starts and AxisOffset, and
 * finally clips, draws and frames the items. Key presses and SetOffset only store a wanted first
 * row or column, which Draw corrects and writes back. Draw also sets the visible flags that
 * HasFocus reads, so the answer of HasFocus is as old as the last draw.
 */
#include "toolkit/grid.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "toolkit/theme.h"

namespace quadrel::toolkit {
namespace {

// Cell sizes along one axis: fixed entries first, then proportional shares of what is left.
std::vector<int> AxisSizes(const std::vector<int>& spec, int count, int total, int min,
                           int separators) {
  std::vector<int> sizes(count, 0);
  std::int64_t remaining = total;
  std::int64_t weights = 0;
  // A fixed or collapsed entry weighs 0, so the second pass skips it. kCollapsed is tested before
  // the negative sizes because it is itself negative and would otherwise count as an enormous
  // share.
  auto weight = [&](int i) -> std::int64_t {
    if (i >= static_cast<int>(spec.size()) || spec[i] == 0) return 1;
    if (spec[i] == Grid::kCollapsed) return 0;
    return spec[i] < 0 ? -std::int64_t{spec[i]} : 0;
  };
  for (int i = 0; i < count; ++i) {
    if (i < static_cast<int>(spec.size()) && spec[i] > 0) {
      sizes[i] = std::max(spec[i], min);
      remaining -= sizes[i];
    } else {
      weights += weight(i);
    }
  }
  remaining -= separators;
  for (int i = 0; i < count; ++i) {
    std::int64_t w = weight(i);
    if (w == 0) continue;
    // Dividing by the weights still open spreads the rounding: 20 cells over three equal rows give
    // 20 / 3 = 6, 14 / 2 = 7 and 7 / 1 = 7. The divisor cannot be 0 here, since it still includes
    // w.
    std::int64_t share = remaining * w / weights;  // toward zero; the last share takes the rest
    sizes[i] = static_cast<int>(std::max<std::int64_t>(share, min));
    // The share is taken off, not the size after the minimum was applied. Three equal rows in 20
    // cells with a minimum of 8 therefore become 8 each, 24 in all, and the grid overflows and can
    // scroll.
    remaining -= share;
    weights -= w;
  }
  return sizes;
}

// With borders a line comes before the first cell and after each one, and the gap is ignored:
// sizes 8 and 9 start at 1 and 10. A collapsed entry still has its separators.
std::vector<int> Starts(const std::vector<int>& sizes, bool borders, int gap) {
  std::vector<int> starts(sizes.size());
  int pos = borders ? 1 : 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    starts[i] = pos;
    pos += sizes[i] + (borders ? 1 : gap);
  }
  return starts;
}

// The visible offset in cells along one axis, and the corrected first row or column.
int AxisOffset(const std::vector<int>& sizes, const std::vector<int>& starts, bool borders, int gap,
               int inner, int focus_start, int focus_size, bool has_focus, int* first) {
  // The caller must pass at least one size, because the last entry is read below.
  int n = static_cast<int>(sizes.size());
  int sep = borders ? 1 : gap;
  std::int64_t off = 0;
  for (int i = 0; i < n && i < *first; ++i) off += sizes[i] + sep;
  // The last row lines up with the bottom edge (content smaller than the grid sits there too).
  std::int64_t last = std::int64_t{starts[n - 1]} + sizes[n - 1] + (borders ? 1 : 0);
  // Six rows of 5 in 10 cells end at 30, so the offset is at most 20 without a focused item. Rows
  // of 4 and 6 in 20 cells give -10, which moves them down to 10 and 14.
  if (last - off < inner) off = last - inner;
  if (has_focus) {
    // The end of the focused item is brought into view first and its start second, so an item
    // larger than the view shows its start. An item at 20 with size 5 in 10 cells moves the offset
    // from 0 to 15.
    if (focus_start + focus_size - off >= inner) off = focus_start + focus_size - inner;
    if (focus_start - off < 0) off = focus_start;
  }
  // The stored index is kept between the first entry that starts inside the view and the last one
  // that does. This turns a negative or huge request into a real index, so the next key press
  // counts from there.
  int from = 0, to = 0;
  for (int i = 0; i < n; ++i) {
    if (starts[i] - off < 0) from = i + 1;
    if (starts[i] - off < inner) to = i;
  }
  *first = std::min(std::max(*first, from), to);
  return static_cast<int>(off);
}

// Box-drawing characters by the directions their lines take.
enum : unsigned { kUp = 1, kDown = 2, kLeft = 4, kRight = 8 };

std::string_view LineChar(unsigned mask) {
  switch (mask) {
    case kUp | kDown:
      return kBorder.Vertical;
    case kDown | kRight:
      return kBorder.TopLeft;
    case kDown | kLeft:
      return kBorder.TopRight;
    case kUp | kRight:
      return kBorder.BottomLeft;
    case kUp | kLeft:
      return kBorder.BottomRight;
    case kUp | kDown | kRight:
      return kBorderJoins.LeftT;
    case kUp | kDown | kLeft:
      return kBorderJoins.RightT;
    case kDown | kLeft | kRight:
      return kBorderJoins.TopT;
    case kUp | kLeft | kRight:
      return kBorderJoins.BottomT;
    case kUp | kDown | kLeft | kRight:
      return kBorderJoins.Cross;
    case kUp:
    case kDown:
      return kBorder.Vertical;
    default:
      return kBorder.Horizontal;
  }
}

// The inverse of LineChar. Single directions are skipped because they share a character with the
// full line: a vertical line has to come back as up and down, or a join would lose one half. Text
// that is no line gives 0 and is simply replaced.
unsigned LineMask(std::string_view c) {
  for (unsigned m = 1; m < 16; ++m)
    if (LineChar(m) == c && !(m == kUp || m == kDown || m == kLeft || m == kRight)) return m;
  return 0;
}

// Adds line directions to a cell, joining with a line already there.
void JoinLine(term::Screen& screen, const Rect& clip, int x, int y, unsigned mask,
              term::Style style) {
  // Clipping drops the lines of items that touch the edge of the view, so none is drawn outside
  // the grid.
  if (!clip.Contains(x, y)) return;
  term::Cell cell = screen.GetContent(x, y);
  // A top right corner (down, left) that meets the next cell's top left corner (down, right)
  // becomes a T with all three directions. The background already in the cell is kept.
  screen.SetContent(x, y, LineChar(mask | LineMask(cell.cluster)), style.Background(cell.style.bg));
}

}  // namespace

Grid::Grid() : borders_color_(Styles().GraphicsColor) { background_ = term::Color::Default(); }

Grid& Grid::SetRows(std::vector<int> rows) {
  rows_ = std::move(rows);
  return *this;
}

Grid& Grid::SetColumns(std::vector<int> columns) {
  columns_ = std::move(columns);
  return *this;
}

Grid& Grid::SetSize(int num_rows, int num_columns, int row_size, int column_size) {
  // A negative count is raised to 0, since assign would take it as a huge unsigned one.
  rows_.assign(std::max(num_rows, 0), row_size);
  columns_.assign(std::max(num_columns, 0), column_size);
  return *this;
}

Grid& Grid::SetMinSize(int row, int column) {
  // The check comes before both assignments, so a rejected call leaves the old values. The layout
  // relies on sizes that are never negative.
  if (row < 0 || column < 0) throw std::invalid_argument("Invalid minimum row/column size");
  min_height_ = row;
  min_width_ = column;
  return *this;
}

Grid& Grid::SetGap(int row, int column) {
  if (row < 0 || column < 0) throw std::invalid_argument("Invalid gap size");
  gap_rows_ = row;
  gap_columns_ = column;
  return *this;
}

Grid& Grid::SetBorders(bool on) {
  borders_ = on;
  return *this;
}

Grid& Grid::SetBordersColor(term::Color c) {
  borders_color_ = c;
  return *this;
}

// Nothing is checked here: a null primitive or a span below 1 stays in the list and is passed over
// by Draw.
Grid& Grid::AddItem(PrimitivePtr p, int row, int column, int row_span, int column_span,
                    int min_grid_height, int min_grid_width, bool focus) {
  Item item;
  item.item = std::move(p);
  item.row = row;
  item.column = column;
  item.height = row_span;
  item.width = column_span;
  item.min_grid_height = min_grid_height;
  item.min_grid_width = min_grid_width;
  item.focus = focus;
  items_.push_back(std::move(item));
  return *this;
}

Grid& Grid::SetOffset(int row, int column) {
  row_offset_ = row;
  column_offset_ = column;
  return *this;
}

void Grid::Draw(term::Screen& screen) {
  Box::Draw(screen);
  const Rect inner = GetInnerRect();

  // One placement per primitive.
  std::unordered_map<Primitive*, Item*> chosen;
  // The map and the lists below point into items_, so no item may be added while Draw runs.
  for (Item& it : items_) {
    it.visible = false;
    if (it.width < 1 || it.height < 1 || !it.item) continue;
    if (it.min_grid_width > inner.width || it.min_grid_height > inner.height) continue;
    // The reference is null the first time a primitive is seen. A later placement loses only if
    // both its minimums are smaller: after one of 2 rows by 50 columns, one of 1 by 40 is ignored.
    Item*& prev = chosen[it.item.get()];
    if (prev && it.min_grid_width < prev->min_grid_width &&
        it.min_grid_height < prev->min_grid_height)
      continue;
    prev = &it;
  }
  std::vector<Item*> shown;
  int num_rows = static_cast<int>(rows_.size()), num_columns = static_cast<int>(columns_.size());
  for (Item& it : items_) {
    auto found = chosen.find(it.item.get());
    if (found == chosen.end() || found->second != &it) continue;
    // Placements far outside any sensible grid are not shown rather than sized.
    if (it.row < 0 || it.column < 0 || it.row > INT_MAX / 4 - it.height ||
        it.column > INT_MAX / 4 - it.width)
      continue;
    shown.push_back(&it);
    num_rows = std::max(num_rows, it.row + it.height);
    num_columns = std::max(num_columns, it.column + it.width);
  }
  if (num_rows == 0 || num_columns == 0) return;
  // Every row and column takes at least a cell once drawn; more than the screen can show is
  // never needed, and the bound keeps the arithmetic below in range.
  if (num_rows > 65536 || num_columns > 65536) return;

  int sep_rows = borders_ ? num_rows + 1 : gap_rows_ * (num_rows - 1);
  int sep_columns = borders_ ? num_columns + 1 : gap_columns_ * (num_columns - 1);
  std::vector<int> heights = AxisSizes(rows_, num_rows, inner.height, min_height_, sep_rows);
  std::vector<int> widths = AxisSizes(columns_, num_columns, inner.width, min_width_, sep_columns);
  std::vector<int> row_starts = Starts(heights, borders_, gap_rows_);
  std::vector<int> column_starts = Starts(widths, borders_, gap_columns_);

  Item* focused = nullptr;
  for (Item* it : shown) {
    it->x = column_starts[it->column];
    it->y = row_starts[it->row];
    // A span also covers the separators it crosses: columns of 10 and 21 with a gap of 1 give 32.
    it->w = (it->width - 1) * (borders_ ? 1 : gap_columns_);
    for (int c = it->column; c < it->column + it->width; ++c) it->w += widths[c];
    it->h = (it->height - 1) * (borders_ ? 1 : gap_rows_);
    for (int r = it->row; r < it->row + it->height; ++r) it->h += heights[r];
    it->visible = true;
    // The item itself is asked, whatever its old visible flag, so a focused item that was scrolled
    // away can be found and brought back.
    if (it->item->HasFocus()) focused = it;
  }

  int off_y =
      AxisOffset(heights, row_starts, borders_, gap_rows_, inner.height, focused ? focused->y : 0,
                 focused ? focused->h : 0, focused != nullptr, &row_offset_);
  int off_x = AxisOffset(widths, column_starts, borders_, gap_columns_, inner.width,
                         focused ? focused->x : 0, focused ? focused->w : 0, focused != nullptr,
                         &column_offset_);

  std::vector<Item*> drawn;
  for (Item* it : shown) {
    int x = it->x - off_x, y = it->y - off_y, w = it->w, h = it->h;
    if (x >= inner.width || y >= inner.height || x + w <= 0 || y + h <= 0) {
      it->visible = false;
      continue;
    }
    // A cut item gets a smaller rectangle and not a shifted one: x = -3 with w = 10 becomes x = 0
    // with w = 7.
    if (x < 0) {
      w += x;
      x = 0;
    }
    if (y < 0) {
      h += y;
      y = 0;
    }
    w = std::min(w, inner.width - x);
    h = std::min(h, inner.height - y);
    // Catches items in collapsed rows or columns, which have no cells even inside the view.
    if (w < 1 || h < 1) {
      it->visible = false;
      continue;
    }
    it->item->SetRect(inner.x + x, inner.y + y, w, h);
    drawn.push_back(it);
  }
  // The focused item last, so that nothing covers it.
  std::stable_partition(drawn.begin(), drawn.end(), [&](Item* it) { return it != focused; });
  for (Item* it : drawn) it->item->Draw(screen);

  // The lines come after all items so that no item paints over them, and they follow the clipped
  // rectangles.
  if (!borders_) return;
  const term::Style style = term::Style().Foreground(borders_color_);
  for (Item* it : drawn) {
    Rect r = it->item->GetRect();
    int left = r.x - 1, right = r.x + r.width, top = r.y - 1, bottom = r.y + r.height;
    for (int x = r.x; x < right; ++x) {
      JoinLine(screen, inner, x, top, kLeft | kRight, style);
      JoinLine(screen, inner, x, bottom, kLeft | kRight, style);
    }
    for (int y = r.y; y < bottom; ++y) {
      JoinLine(screen, inner, left, y, kUp | kDown, style);
      JoinLine(screen, inner, right, y, kUp | kDown, style);
    }
    JoinLine(screen, inner, left, top, kDown | kRight, style);
    JoinLine(screen, inner, right, top, kDown | kLeft, style);
    JoinLine(screen, inner, left, bottom, kUp | kRight, style);
    JoinLine(screen, inner, right, bottom, kUp | kLeft, style);
  }
}

// The first item marked for focus gets it, visible or not. Without one the grid keeps the focus
// itself, and its keys scroll.
void Grid::Focus(const SetFocusFn& delegate) {
  for (const Item& it : items_) {
    if (it.focus && it.item) {
      delegate(it.item);
      return;
    }
  }
  Box::Focus(delegate);
}

bool Grid::HasFocus() const {
  for (const Item& it : items_)
    if (it.visible && it.item->HasFocus()) return true;
  return Box::HasFocus();
}

std::vector<PrimitivePtr> Grid::GetChildren() const {
  std::vector<PrimitivePtr> out;
  out.reserve(items_.size());
  for (const Item& it : items_) out.push_back(it.item);
  return out;
}

InputHandlerFn Grid::InputHandler() {
  return WrapInputHandler([this](const term::KeyEvent& ev, const SetFocusFn&) {
    // Other keys get 0 here, so a rune value they may carry is not taken for a letter.
    char32_t r = ev.key == term::kKeyRune ? ev.rune : 0;
    if (r == U'g' || ev.key == term::kKeyHome) {
      row_offset_ = 0;
      column_offset_ = 0;
    } else if (r == U'G' || ev.key == term::kKeyEnd) {
      row_offset_ = INT_MAX / 2;  // the next draw pulls it back to the last row
    } else if (r == U'j' || ev.key == term::kKeyDown) {
      // The limits keep the counter from overflowing when many keys arrive before a draw corrects
      // it.
      if (row_offset_ < INT_MAX / 2) ++row_offset_;
    } else if (r == U'k' || ev.key == term::kKeyUp) {
      if (row_offset_ > -INT_MAX / 2) --row_offset_;
    } else if (r == U'h' || ev.key == term::kKeyLeft) {
      if (column_offset_ > -INT_MAX / 2) --column_offset_;
    } else if (r == U'l' || ev.key == term::kKeyRight) {
      if (column_offset_ < INT_MAX / 2) ++column_offset_;
    }
  });
}

}  // namespace quadrel::toolkit
