#pragma once
// A row of buttons, as the bottom of a modal dialog shows them. Tab, Right and Down move the
// focus to the next button, Backtab, Left and Up to the one before (round the row).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/box.h"
#include "toolkit/button.h"

namespace quadrel::toolkit {

class Form : public Box {
 public:
  Form();

  Form& AddButton(std::string label, std::function<void()> selected);
  Form& ClearButtons();
  Form& SetButtonsAlign(int align);
  Form& SetButtonBackgroundColor(term::Color c);
  Form& SetButtonTextColor(term::Color c);
  const std::vector<std::shared_ptr<Button>>& Buttons() const { return buttons_; }

  void Draw(term::Screen& screen) override;
  // Passes the focus to the first button; without buttons the form keeps it and ignores keys.
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  std::vector<PrimitivePtr> GetChildren() const override;

 private:
  void moveFocus(std::size_t from, int step);

  std::vector<std::shared_ptr<Button>> buttons_;
  int buttons_align_ = kAlignLeft;
  term::Color button_background_;
  term::Color button_text_color_;
  SetFocusFn delegate_;
};

}  // namespace quadrel::toolkit
