#pragma once
// A box around one primitive, with lines of text above (headers) and below (footers) it.

#include <string>
#include <vector>

#include "toolkit/box.h"

namespace quadrel::toolkit {

class Frame : public Box {
 public:
  struct Text {
    std::string text;
    bool header = true;  // true at the top, false at the bottom
    int align = kAlignLeft;
    term::Color color;
  };

  explicit Frame(PrimitivePtr inner);

  Frame& AddText(std::string text, bool header, int align, term::Color color);
  Frame& ClearText();
  // Rows above the headers and below the footers, between headers and content and between
  // content and footers, and columns left and right of everything.
  Frame& SetBorders(int top, int bottom, int header, int footer, int left, int right);
  const std::vector<Text>& Texts() const { return texts_; }
  const PrimitivePtr& GetPrimitive() const { return inner_; }

  void Draw(term::Screen& screen) override;
  void Focus(const SetFocusFn& delegate) override;
  std::vector<PrimitivePtr> GetChildren() const override;

 private:
  PrimitivePtr inner_;
  std::vector<Text> texts_;
  int top_ = 1, bottom_ = 1, header_ = 1, footer_ = 1, left_ = 1, right_ = 1;
};

}  // namespace quadrel::toolkit
