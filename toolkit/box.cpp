/*
 * Keeps a widget's rectangle and paints its background, border and title in that order, so that
 * each covers the one before. Draw then works out the inner rectangle, clips it to the screen and
 * stores it, and subclasses read it through GetInnerRect to place their content. Setting a new
 * rectangle forgets the stored one. Key and mouse handlers are built through the Wrap functions,
 * which put the box's filters in front of the widget's own handling.
 */
#include "toolkit/box.h"

#include <algorithm>

#include "toolkit/markup.h"
#include "toolkit/print.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {

// Colours are copied from the theme here, so a later theme change leaves this box as it is. The
// box answers for its own focus until SetFocusable names another object.
Box::Box()
    : background_(Styles().PrimitiveBackgroundColor),
      border_color_(Styles().BorderColor),
      title_color_(Styles().TitleColor),
      focus_(this) {}

Box& Box::SetBackgroundColor(term::Color c) {
  background_ = c;
  return *this;
}
Box& Box::SetBorder(bool on) {
  border_ = on;
  return *this;
}
Box& Box::SetBorderColor(term::Color c) {
  border_color_ = c;
  return *this;
}
Box& Box::SetBorderAttributes(term::AttrMask a) {
  border_attributes_ = a;
  return *this;
}
Box& Box::SetBorderPadding(int top, int bottom, int left, int right) {
  padding_top_ = top;
  padding_bottom_ = bottom;
  padding_left_ = left;
  padding_right_ = right;
  return *this;
}
Box& Box::SetTitle(std::string title) {
  title_ = std::move(title);
  return *this;
}
Box& Box::SetTitleColor(term::Color c) {
  title_color_ = c;
  return *this;
}
Box& Box::SetTitleAlign(int align) {
  title_align_ = align;
  return *this;
}
Box& Box::SetDrawFunc(DrawFunc fn) {
  draw_ = std::move(fn);
  return *this;
}
Box& Box::SetInputCapture(KeyFilter filter) {
  input_capture_ = std::move(filter);
  return *this;
}
Box& Box::SetMouseCapture(MouseFilter filter) {
  mouse_capture_ = std::move(filter);
  return *this;
}

void Box::SetRect(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = width;
  height_ = height;
  // -1 marks the stored inner rectangle as stale, so GetInnerRect computes one until the next
  // Draw.
  inner_x_ = -1;
}

// Takes the border and padding off the rectangle without clipping to the screen. A bordered box of
// width 8 at x 0 gives x 1 and width 6; sizes that would go negative become 0.
Rect Box::ComputeInner() const {
  int b = border_ ? 1 : 0;
  Rect r{x_ + b + padding_left_, y_ + b + padding_top_,
         width_ - 2 * b - padding_left_ - padding_right_,
         height_ - 2 * b - padding_top_ - padding_bottom_};
  r.width = std::max(r.width, 0);
  r.height = std::max(r.height, 0);
  return r;
}

Rect Box::GetInnerRect() const {
  // Draw never stores a negative x, so any value from 0 up means a stored rectangle.
  if (inner_x_ >= 0) return {inner_x_, inner_y_, inner_width_, inner_height_};
  return ComputeInner();
}

void Box::Draw(term::Screen& screen) {
  if (width_ <= 0 || height_ <= 0) return;
  const term::Style fill = term::Style().Background(background_);
  screen.FillRect(x_, y_, width_, height_, " ", fill);

  if (border_ && width_ >= 2 && height_ >= 2) {
    const term::Style style = term::Style()
                                  .Foreground(border_color_)
                                  .Background(background_)
                                  .Attributes(border_attributes_);
    // Asks focus_ and not has_focus_, so a container can show the focused border while one of its
    // children has the focus.
    const BorderSet& set = focus_->HasFocus() ? kBorderFocus : kBorder;
    int right = x_ + width_ - 1, bottom = y_ + height_ - 1;
    // The sides leave out the corners, which are set afterwards; at width 2 this loop does not run
    // at all.
    for (int col = x_ + 1; col < right; ++col) {
      screen.SetContent(col, y_, set.Horizontal, style);
      screen.SetContent(col, bottom, set.Horizontal, style);
    }
    for (int row = y_ + 1; row < bottom; ++row) {
      screen.SetContent(x_, row, set.Vertical, style);
      screen.SetContent(right, row, set.Vertical, style);
    }
    screen.SetContent(x_, y_, set.TopLeft, style);
    screen.SetContent(right, y_, set.TopRight, style);
    screen.SetContent(x_, bottom, set.BottomLeft, style);
    screen.SetContent(right, bottom, set.BottomRight, style);

    if (!title_.empty() && width_ > 3) {
      PrintResult printed =
          Print(screen, title_, x_ + 1, y_, width_ - 2, title_align_, title_color_);
      // Fewer cells printed than the title needs means it was cut, so the last cell before the
      // corner becomes an ellipsis. It takes over that cell's colours, which may come from markup
      // in the title.
      if (printed.width < TextWidth(title_)) {
        term::Cell cell = screen.GetContent(right - 1, y_);
        screen.SetContent(right - 1, y_, "\u2026",
                          term::Style().Foreground(cell.style.fg).Background(cell.style.bg));
      }
    }
  }

  // A draw hook runs after the border and title and may paint over them. Its answer replaces the
  // computed rectangle but is clipped just the same.
  Rect inner = draw_ ? draw_(screen, x_, y_, width_, height_) : ComputeInner();
  term::Size size = screen.GetSize();
  if (inner.x < 0) {
    // Cuts off the part left of the screen: x -2 with width 7 becomes x 0 with width 5.
    inner.width += inner.x;
    inner.x = 0;
  }
  if (inner.y < 0) {
    inner.height += inner.y;
    inner.y = 0;
  }
  // A rectangle that starts beyond the right edge would get a negative width here, hence the floor
  // of 0.
  inner.width = std::max(0, std::min(inner.width, size.width - inner.x));
  inner.height = std::max(0, std::min(inner.height, size.height - inner.y));
  inner_x_ = inner.x;
  inner_y_ = inner.y;
  inner_width_ = inner.width;
  inner_height_ = inner.height;
}

void Box::Focus(const SetFocusFn&) { has_focus_ = true; }
void Box::Blur() { has_focus_ = false; }

// The filter is looked up when a key arrives, so one set after the handler was made still applies.
// The handler keeps a bare this and must not outlive the box.
InputHandlerFn Box::WrapInputHandler(InputHandlerFn handler) {
  return [this, handler = std::move(handler)](const term::KeyEvent& ev, const SetFocusFn& set) {
    if (input_capture_) {
      std::optional<term::KeyEvent> passed = input_capture_(ev);
      if (!passed) return;
      if (handler) handler(*passed, set);
      return;
    }
    if (handler) handler(ev, set);
  };
}

MouseHandlerFn Box::WrapMouseHandler(MouseHandlerFn handler) {
  return [this, handler = std::move(handler)](const MouseEvent& ev) {
    if (mouse_capture_) {
      std::optional<MouseEvent> passed = mouse_capture_(ev);
      if (!passed) return;
      if (handler) handler(*passed);
      return;
    }
    if (handler) handler(ev);
  };
}

// A plain box has no handling of its own, but its filter still sees every key passed to this
// handler.
InputHandlerFn Box::InputHandler() { return WrapInputHandler(nullptr); }
MouseHandlerFn Box::MouseHandler() { return WrapMouseHandler(nullptr); }

}  // namespace quadrel::toolkit
