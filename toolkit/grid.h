#pragma once
// A layout grid: divides its inner rectangle into fixed and proportional rows and columns and
// places primitives into cells spanning one or more of them.

#include <limits>
#include <vector>

#include "toolkit/box.h"

namespace quadrel::toolkit {

class Grid : public Box {
 public:
  // One placement of a primitive.
  struct Item {
    PrimitivePtr item;
    int row = 0, column = 0;
    int width = 1, height = 1;  // columns and rows spanned
    int min_grid_width = 0, min_grid_height = 0;
    bool focus = false;
    // From the last draw.
    bool visible = false;
    int x = 0, y = 0, w = 0, h = 0;
  };

  Grid();

  // Sizes above 0 are fixed cells; 0 is a proportional share of weight 1; below 0 a share of
  // weight -size; kCollapsed takes no cells at all (a margin that is switched off). Rows and
  // columns beyond the lists are shares of weight 1.
  static constexpr int kCollapsed = std::numeric_limits<int>::min();
  Grid& SetRows(std::vector<int> rows);
  Grid& SetColumns(std::vector<int> columns);
  Grid& SetSize(int num_rows, int num_columns, int row_size, int column_size);
  // Negative values are programming errors (std::invalid_argument).
  Grid& SetMinSize(int row, int column);
  Grid& SetGap(int row, int column);
  Grid& SetBorders(bool on);
  Grid& SetBordersColor(term::Color c);
  // Places p at row, column spanning row_span rows and column_span columns, used only while
  // the grid's inner rectangle is at least min_grid_width by min_grid_height. Of several
  // placements of one primitive the later wins, unless both its minimums are smaller.
  Grid& AddItem(PrimitivePtr p, int row, int column, int row_span, int column_span,
                int min_grid_height, int min_grid_width, bool focus);
  Grid& SetOffset(int row, int column);
  int GetRowOffset() const { return row_offset_; }
  int GetColumnOffset() const { return column_offset_; }
  const std::vector<Item>& Items() const { return items_; }

  void Draw(term::Screen& screen) override;
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  std::vector<PrimitivePtr> GetChildren() const override;
  InputHandlerFn InputHandler() override;

 private:
  std::vector<Item> items_;
  std::vector<int> rows_, columns_;
  int min_width_ = 0, min_height_ = 0;
  int gap_rows_ = 0, gap_columns_ = 0;
  int row_offset_ = 0, column_offset_ = 0;
  bool borders_ = false;
  term::Color borders_color_;
};

}  // namespace quadrel::toolkit
