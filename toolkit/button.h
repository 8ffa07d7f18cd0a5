#pragma once
// A one-line label that runs a function when selected with Enter or a mouse click.

#include <functional>
#include <string>

#include "toolkit/box.h"

namespace quadrel::toolkit {

class Button : public Box {
 public:
  // The label may hold colour tags; the button is one row high and four cells wider than it.
  explicit Button(std::string label = "");

  Button& SetLabel(std::string label);
  const std::string& GetLabel() const { return label_; }
  Button& SetLabelColor(term::Color c);
  Button& SetLabelColorActivated(term::Color c);
  Button& SetBackgroundColorActivated(term::Color c);
  Button& SetSelectedFunc(std::function<void()> fn);
  // Called with Tab, Escape or Backtab while focused.
  Button& SetBlurFunc(std::function<void(term::Key)> fn);

  void Draw(term::Screen& screen) override;
  InputHandlerFn InputHandler() override;
  MouseHandlerFn MouseHandler() override;

 private:
  std::string label_;
  term::Color label_color_;
  term::Color label_color_activated_;
  term::Color background_activated_;
  std::function<void()> selected_;
  std::function<void(term::Key)> blur_;
};

}  // namespace quadrel::toolkit
