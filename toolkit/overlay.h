#pragma once
// A primitive with another drawn over its middle: the base fills the whole rectangle; the top,
// while shown, is drawn after it, centred, at its own size (cut to the rectangle where that is
// smaller). The base keeps being drawn, so what it shows around the top stays current.

#include <memory>
#include <vector>

#include "toolkit/box.h"

namespace quadrel::toolkit {

class Overlay : public Box {
 public:
  Overlay(PrimitivePtr base, PrimitivePtr top);

  // The top's size; 0 or less takes the whole width or height.
  Overlay& SetTopSize(int width, int height);
  Overlay& ShowTop(bool shown);
  bool TopShown() const { return shown_; }
  // Where the top was drawn last (empty while hidden).
  Rect TopRect() const;

  void Draw(term::Screen& screen) override;
  // The focus goes to the top while it is shown, else to the base.
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  // The base, then the top while it is shown: a mouse event over the top goes to it.
  std::vector<PrimitivePtr> GetChildren() const override;
  InputHandlerFn InputHandler() override;

 private:
  PrimitivePtr base_, top_;
  int top_width_ = 0, top_height_ = 0;
  bool shown_ = false;
};

}  // namespace quadrel::toolkit
