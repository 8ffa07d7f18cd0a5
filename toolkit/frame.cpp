/*
 * Draws lines of text around one primitive and gives it the rows that remain. Draw takes the
 * borders off the inner rectangle, prints the texts in the order they were added, and places the
 * primitive between the last header and the topmost footer. The focus goes straight to the
 * primitive if there is one.
 */
#include "toolkit/frame.h"

#include <algorithm>

#include "toolkit/print.h"

namespace quadrel::toolkit {

Frame::Frame(PrimitivePtr inner) : inner_(std::move(inner)) {}

Frame& Frame::AddText(std::string text, bool header, int align, term::Color color) {
  texts_.push_back({std::move(text), header, align, color});
  return *this;
}

Frame& Frame::ClearText() {
  texts_.clear();
  return *this;
}

Frame& Frame::SetBorders(int top, int bottom, int header, int footer, int left, int right) {
  top_ = top;
  bottom_ = bottom;
  header_ = header;
  footer_ = footer;
  left_ = left;
  right_ = right;
  return *this;
}

void Frame::Draw(term::Screen& screen) {
  Box::Draw(screen);
  const Rect inner = GetInnerRect();
  const int x = inner.x + left_;
  const int width = inner.width - left_ - right_;
  const int top = inner.y + top_;
  const int bottom = inner.y + inner.height - bottom_;  // first row below the area
  if (width < 1 || top >= bottom) return;

  // Each alignment fills its own rows: headers downwards, footers upwards.
  int next_header[3] = {top, top, top};
  int next_footer[3] = {bottom - 1, bottom - 1, bottom - 1};
  bool any_header = false, any_footer = false;
  for (const Text& t : texts_) {
    int a = std::clamp(t.align, 0, 2);
    if (t.header) {
      // Only texts of the same alignment compete for rows. Equal values mean that one row is still
      // free, and the text added first gets it.
      if (next_header[a] > next_footer[a]) continue;  // would run into the footers
      Print(screen, t.text, x, next_header[a]++, width, a, t.color);
      any_header = true;
    } else {
      if (next_footer[a] < next_header[a]) continue;
      Print(screen, t.text, x, next_footer[a]--, width, a, t.color);
      any_footer = true;
    }
  }
  int content_top = top, content_bottom = bottom;
  // The longest column of headers decides, and the gap counts only if a header was printed. With
  // default borders in 10 rows, two left headers and one footer fill rows 1, 2 and 8, so the
  // content gets rows 4 to 6.
  if (any_header)
    content_top = *std::max_element(std::begin(next_header), std::end(next_header)) + header_;
  if (any_footer)
    content_bottom =
        *std::min_element(std::begin(next_footer), std::end(next_footer)) + 1 - footer_;
  if (!inner_ || content_bottom <= content_top) return;
  inner_->SetRect(x, content_top, width, content_bottom - content_top);
  inner_->Draw(screen);
}

void Frame::Focus(const SetFocusFn& delegate) {
  if (inner_)
    delegate(inner_);
  else
    Box::Focus(delegate);
}

std::vector<PrimitivePtr> Frame::GetChildren() const {
  if (!inner_) return {};
  return {inner_};
}

}  // namespace quadrel::toolkit
