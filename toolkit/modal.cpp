/*
 * Lays out a message box anew on each draw: the screen width and the button labels give the box
 * width, the width gives the wrapped lines, and their number gives the height. The frame wraps the
 * form and takes the message lines, so drawing the frame is enough to show both.
 */
#include "toolkit/modal.h"

#include <algorithm>

#include "toolkit/markup.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {

Modal::Modal()
    : form_(std::make_shared<Form>()),
      frame_(std::make_shared<Frame>(form_)),
      text_color_(Styles().PrimaryTextColor) {
  form_->SetBackgroundColor(Styles().ContrastBackgroundColor);
  form_->SetBorderPadding(0, 0, 0, 0);
  form_->SetButtonsAlign(kAlignCenter);
  form_->SetButtonBackgroundColor(Styles().PrimitiveBackgroundColor);
  form_->SetButtonTextColor(Styles().PrimaryTextColor);
  frame_->SetBorders(0, 0, 1, 0, 0, 0);
  frame_->SetBorder(true);
  frame_->SetBackgroundColor(Styles().ContrastBackgroundColor);
  frame_->SetBorderPadding(1, 1, 1, 1);
}

Modal& Modal::SetText(std::string text) {
  text_ = std::move(text);
  return *this;
}

Modal& Modal::SetTextColor(term::Color c) {
  text_color_ = c;
  return *this;
}

Modal& Modal::ClearButtons() {
  form_->ClearButtons();
  return *this;
}

Modal& Modal::AddButtons(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    int index = static_cast<int>(form_->Buttons().size());
    // The index is the button's position when added, counting buttons already there. done_ is
    // looked up at the press, so SetDoneFunc may be called after AddButtons; the Modal must still
    // exist then.
    form_->AddButton(label, [this, index, label] {
      if (done_) done_(index, label);
    });
  }
  return *this;
}

Modal& Modal::SetDoneFunc(std::function<void(int, const std::string&)> fn) {
  done_ = std::move(fn);
  return *this;
}

void Modal::Draw(term::Screen& screen) {
  const term::Size size = screen.GetSize();
  // Each button takes its label, 4 cells of its own and a gap of 2. The start at -2 removes the
  // gap after the last one.
  int buttons = -2;
  for (const auto& b : form_->Buttons()) buttons += TextWidth(b->GetLabel()) + 6;
  const int width = std::max(size.width / 3, buttons);
  std::vector<std::string> lines = WordWrap(text_, width);
  // Lines are added again on every draw and would pile up otherwise.
  frame_->ClearText();
  for (std::string& line : lines) frame_->AddText(std::move(line), true, kAlignCenter, text_color_);
  // Moving the strings out empties the elements but leaves the vector's size as it was.
  const int n = static_cast<int>(lines.size());
  const int x = (size.width - width - 4) / 2, y = (size.height - (n + 6)) / 2;
  SetRect(x, y, width + 4, n + 6);
  frame_->SetRect(x, y, width + 4, n + 6);
  frame_->Draw(screen);
}

void Modal::Focus(const SetFocusFn& delegate) { delegate(form_); }

bool Modal::HasFocus() const { return form_->HasFocus() || Box::HasFocus(); }

std::vector<PrimitivePtr> Modal::GetChildren() const { return {frame_}; }

}  // namespace quadrel::toolkit
