/*
 * Stacks one primitive over the middle of another and sends focus and keys to the upper one while
 * it is shown, else to the lower. Only Draw() hands out rectangles, so a new size or visibility
 * reaches the screen with the next draw.
 */
#include "toolkit/overlay.h"

#include <algorithm>
#include <utility>

namespace quadrel::toolkit {

Overlay::Overlay(PrimitivePtr base, PrimitivePtr top)
    : base_(std::move(base)), top_(std::move(top)) {}

Overlay& Overlay::SetTopSize(int width, int height) {
  top_width_ = width;
  top_height_ = height;
  return *this;
}

Overlay& Overlay::ShowTop(bool shown) {
  shown_ = shown;
  return *this;
}

Rect Overlay::TopRect() const { return shown_ && top_ ? top_->GetRect() : Rect{}; }

void Overlay::Draw(term::Screen& screen) {
  if (base_) {
    base_->SetRect(x_, y_, width_, height_);
    base_->Draw(screen);
  }
  if (!shown_ || !top_) return;
  const int w = top_width_ > 0 ? std::min(top_width_, width_) : width_;
  const int h = top_height_ > 0 ? std::min(top_height_, height_) : height_;
  // Halves round down: with 3 cells to spare, 1 goes before the top and 2 after.
  top_->SetRect(x_ + (width_ - w) / 2, y_ + (height_ - h) / 2, w, h);
  top_->Draw(screen);
}

void Overlay::Focus(const SetFocusFn& delegate) {
  if (shown_ && top_)
    delegate(top_);
  else if (base_)
    delegate(base_);
  else
    Box::Focus(delegate);
}

bool Overlay::HasFocus() const {
  // A hidden top still counts, as ShowTop() moves no focus.
  return (base_ && base_->HasFocus()) || (top_ && top_->HasFocus()) || Box::HasFocus();
}

std::vector<PrimitivePtr> Overlay::GetChildren() const {
  std::vector<PrimitivePtr> out;
  if (base_) out.push_back(base_);
  if (shown_ && top_) out.push_back(top_);
  return out;
}

InputHandlerFn Overlay::InputHandler() {
  return WrapInputHandler([this](const term::KeyEvent& ev, const SetFocusFn& set_focus) {
    // Chosen as each key arrives, so a handler fetched earlier follows ShowTop().
    const PrimitivePtr& to = shown_ && top_ ? top_ : base_;
    if (!to) return;
    if (InputHandlerFn handler = to->InputHandler()) handler(ev, set_focus);
  });
}

}  // namespace quadrel::toolkit
