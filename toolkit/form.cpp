/*
 * Lays out a row of buttons and moves the focus along it. Each button holds callbacks that know
 * its index; arrow keys, Tab and Backtab all end in moveFocus, which hands the neighbour to the
 * delegate saved by Focus. Until Focus has run there is no delegate, and a step does nothing. Draw
 * places the buttons afresh each time from their label widths and the alignment.
 */
#include "toolkit/form.h"

#include <algorithm>

#include "toolkit/markup.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {

constexpr int kButtonGap = 2;

Form::Form()
    : button_background_(Styles().ContrastBackgroundColor),
      button_text_color_(Styles().PrimaryTextColor) {}

namespace {

// A button of the row: the arrow keys move along the row as Tab and Backtab do.
class RowButton : public Button {
 public:
  RowButton(std::string label, std::function<void(int)> step)
      : Button(std::move(label)), step_(std::move(step)) {}

  InputHandlerFn InputHandler() override {
    InputHandlerFn own = Button::InputHandler();
    return [this, own](const term::KeyEvent& ev, const SetFocusFn& set_focus) {
      switch (ev.key) {
        case term::kKeyRight:
        case term::kKeyDown:
          step_(1);
          break;
        case term::kKeyLeft:
        case term::kKeyUp:
          step_(-1);
          break;
        default:
          own(ev, set_focus);
      }
    };
  }

 private:
  std::function<void(int)> step_;
};

}  // namespace

Form& Form::AddButton(std::string label, std::function<void()> selected) {
  // The index stays right for the button's lifetime in the row, because buttons are added at the
  // end and removed all together.
  std::size_t index = buttons_.size();
  auto button = std::make_shared<RowButton>(std::move(label),
                                            [this, index](int step) { moveFocus(index, step); });
  button->SetLabelColor(button_text_color_);
  button->SetBackgroundColor(button_background_);
  button->SetSelectedFunc(std::move(selected));
  button->SetBlurFunc([this, index](term::Key key) {
    if (key == term::kKeyTab)
      moveFocus(index, 1);
    else if (key == term::kKeyBacktab)
      moveFocus(index, -1);
  });
  buttons_.push_back(std::move(button));
  return *this;
}

Form& Form::ClearButtons() {
  buttons_.clear();
  return *this;
}

Form& Form::SetButtonsAlign(int align) {
  buttons_align_ = align;
  return *this;
}

Form& Form::SetButtonBackgroundColor(term::Color c) {
  // Kept for buttons added later; the loop recolours those already in the row.
  button_background_ = c;
  for (auto& b : buttons_) b->SetBackgroundColor(c);
  return *this;
}

Form& Form::SetButtonTextColor(term::Color c) {
  button_text_color_ = c;
  for (auto& b : buttons_) b->SetLabelColor(c);
  return *this;
}

void Form::moveFocus(std::size_t from, int step) {
  if (buttons_.empty() || !delegate_) return;
  std::size_t n = buttons_.size();
  // Adding n first lets a step of -1 wrap: from 0 of 3 buttons, (0 + 3 - 1) % 3 = 2.
  delegate_(buttons_[(from + n + step) % n]);
}

void Form::Draw(term::Screen& screen) {
  Box::Draw(screen);
  const Rect inner = GetInnerRect();
  if (buttons_.empty() || inner.width <= 0 || inner.height <= 0) return;
  // Starts one gap below zero since n buttons have n - 1 gaps: three labels of one cell give -2 +
  // 3 * (1 + 4 + 2) = 19.
  int total = -kButtonGap;
  for (const auto& b : buttons_) total += TextWidth(b->GetLabel()) + 4 + kButtonGap;
  int x = inner.x;
  if (buttons_align_ == kAlignCenter)
    x += (inner.width - total) / 2;
  else if (buttons_align_ == kAlignRight)
    x += inner.width - total;
  // A row wider than the form starts at the left edge and is cut on the right.
  x = std::max(x, inner.x);
  const int right = inner.x + inner.width;
  for (const auto& b : buttons_) {
    int w = TextWidth(b->GetLabel()) + 4;
    if (x >= right) break;
    b->SetRect(x, inner.y, std::min(w, right - x), 1);
    b->Draw(screen);
    x += w + kButtonGap;
  }
}

void Form::Focus(const SetFocusFn& delegate) {
  delegate_ = delegate;
  if (buttons_.empty()) {
    Box::Focus(delegate);
    return;
  }
  delegate(buttons_.front());
}

bool Form::HasFocus() const {
  for (const auto& b : buttons_)
    if (b->HasFocus()) return true;
  return Box::HasFocus();
}

std::vector<PrimitivePtr> Form::GetChildren() const { return {buttons_.begin(), buttons_.end()}; }

}  // namespace quadrel::toolkit
