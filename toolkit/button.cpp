/*
 * A one-line label that runs a callback on Enter or a mouse click and reports the keys that leave
 * it. Drawing reuses the box with its colours swapped while focused, then prints the label into
 * the inner rectangle the box has just stored. Both handlers go through the box's filters first.
 */
#include "toolkit/button.h"

#include "toolkit/markup.h"
#include "toolkit/print.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {

Button::Button(std::string label)
    : label_(std::move(label)),
      label_color_(Styles().PrimaryTextColor),
      label_color_activated_(Styles().InverseTextColor),
      background_activated_(Styles().PrimaryTextColor) {
  background_ = Styles().ContrastBackgroundColor;
  // Two spare cells on each side of the label: "OK" gives a width of 6.
  SetRect(0, 0, TextWidth(label_) + 4, 1);
}

// The rectangle keeps its old width; only the constructor sizes it from the label.
Button& Button::SetLabel(std::string label) {
  label_ = std::move(label);
  return *this;
}
Button& Button::SetLabelColor(term::Color c) {
  label_color_ = c;
  return *this;
}
Button& Button::SetLabelColorActivated(term::Color c) {
  label_color_activated_ = c;
  return *this;
}
Button& Button::SetBackgroundColorActivated(term::Color c) {
  background_activated_ = c;
  return *this;
}
Button& Button::SetSelectedFunc(std::function<void()> fn) {
  selected_ = std::move(fn);
  return *this;
}
Button& Button::SetBlurFunc(std::function<void(term::Key)> fn) {
  blur_ = std::move(fn);
  return *this;
}

void Button::Draw(term::Screen& screen) {
  bool focused = HasFocus();
  if (focused) {
    // The box paints from its members, so the focused colours are put there for one draw and the
    // normal ones restored afterwards.
    term::Color background = background_, border = border_color_;
    background_ = background_activated_;
    border_color_ = label_color_activated_;
    Box::Draw(screen);
    background_ = background;
    border_color_ = border;
  } else {
    Box::Draw(screen);
  }
  Rect inner = GetInnerRect();
  if (inner.width <= 0 || inner.height <= 0) return;
  // The middle row, or the lower of the two middle ones: height 4 gives row 2.
  Print(screen, label_, inner.x, inner.y + inner.height / 2, inner.width, kAlignCenter,
        focused ? label_color_activated_ : label_color_);
}

InputHandlerFn Button::InputHandler() {
  return WrapInputHandler([this](const term::KeyEvent& ev, const SetFocusFn&) {
    switch (ev.key) {
      case term::kKeyEnter:
        if (selected_) selected_();
        break;
      case term::kKeyTab:
      case term::kKeyEsc:
      case term::kKeyBacktab:
        // Passes the key on, so the owner can tell forward, back and cancel apart.
        if (blur_) blur_(ev.key);
        break;
      default:
        break;
    }
  });
}

MouseHandlerFn Button::MouseHandler() {
  return WrapMouseHandler([this](const MouseEvent& ev) {
    if (ev.Is(kMouseClick) && selected_) selected_();
  });
}

}  // namespace quadrel::toolkit
