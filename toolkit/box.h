#pragma once
// The base of every widget: a rectangle with a background, an optional border and title, an
// inner rectangle for the content, focus, and key and mouse filters.

#include <functional>
#include <string>

#include "toolkit/primitive.h"
#include "toolkit/term/style.h"

namespace quadrel::toolkit {

// Draws after the box with (screen, x, y, width, height); gives the inner rectangle.
using DrawFunc = std::function<Rect(term::Screen&, int, int, int, int)>;

class Box : public Primitive {
 public:
  Box();

  Box& SetBackgroundColor(term::Color c);
  Box& SetBorder(bool on);
  Box& SetBorderColor(term::Color c);
  Box& SetBorderAttributes(term::AttrMask a);
  Box& SetBorderPadding(int top, int bottom, int left, int right);
  Box& SetTitle(std::string title);
  Box& SetTitleColor(term::Color c);
  Box& SetTitleAlign(int align);
  Box& SetDrawFunc(DrawFunc fn);
  Box& SetInputCapture(KeyFilter filter);
  Box& SetMouseCapture(MouseFilter filter);

  // The content rectangle of the last draw, or as the box would give it now.
  Rect GetInnerRect() const;
  term::Color GetBackgroundColor() const { return background_; }
  const std::string& GetTitle() const { return title_; }

  void Blur() override;
  void Draw(term::Screen& screen) override;
  void Focus(const SetFocusFn& delegate) override;
  std::vector<PrimitivePtr> GetChildren() const override { return {}; }
  Focusable* GetFocusable() override { return focus_; }
  Rect GetRect() const override { return {x_, y_, width_, height_}; }
  InputHandlerFn InputHandler() override;
  MouseHandlerFn MouseHandler() override;
  void SetRect(int x, int y, int width, int height) override;
  bool HasFocus() const override { return has_focus_; }

 protected:
  // A handler that runs the box's key filter and then, if the key survives, handler.
  InputHandlerFn WrapInputHandler(InputHandlerFn handler);
  // A handler that runs the box's mouse filter and then, if the event survives, handler.
  MouseHandlerFn WrapMouseHandler(MouseHandlerFn handler);
  // Another object answers HasFocus for the border (a container's children).
  void SetFocusable(Focusable* f) { focus_ = f; }

  int x_ = 0, y_ = 0, width_ = 15, height_ = 10;
  int inner_x_ = -1, inner_y_ = 0, inner_width_ = 0, inner_height_ = 0;
  int padding_top_ = 0, padding_bottom_ = 0, padding_left_ = 0, padding_right_ = 0;
  term::Color background_;
  bool border_ = false;
  term::Color border_color_;
  term::AttrMask border_attributes_ = term::kAttrNone;
  std::string title_;
  term::Color title_color_;
  int title_align_ = kAlignCenter;
  Focusable* focus_;
  bool has_focus_ = false;
  KeyFilter input_capture_;
  DrawFunc draw_;
  MouseFilter mouse_capture_;

 private:
  Rect ComputeInner() const;
};

}  // namespace quadrel::toolkit
