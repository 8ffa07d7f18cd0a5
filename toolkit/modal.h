#pragma once
// A message box: a centred, bordered box with a word-wrapped message and a row of buttons,
// drawn over the screen whatever rectangle it is given.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/box.h"
#include "toolkit/form.h"
#include "toolkit/frame.h"

namespace quadrel::toolkit {

class Modal : public Box {
 public:
  Modal();

  Modal& SetText(std::string text);
  Modal& SetTextColor(term::Color c);
  Modal& ClearButtons();
  Modal& AddButtons(const std::vector<std::string>& labels);
  // Called with the index and label of a selected button.
  Modal& SetDoneFunc(std::function<void(int, const std::string&)> fn);
  const std::shared_ptr<Frame>& GetFrame() const { return frame_; }
  const std::shared_ptr<Form>& GetForm() const { return form_; }

  void Draw(term::Screen& screen) override;
  void Focus(const SetFocusFn& delegate) override;
  bool HasFocus() const override;
  std::vector<PrimitivePtr> GetChildren() const override;

 private:
  std::shared_ptr<Form> form_;
  std::shared_ptr<Frame> frame_;
  std::string text_;
  term::Color text_color_;
  std::function<void(int, const std::string&)> done_;
};

}  // namespace quadrel::toolkit
