#pragma once
// The interface of every widget, and the handler types that connect widgets to the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "toolkit/term/event.h"
#include "toolkit/term/screen.h"

namespace quadrel::toolkit {

class Application;
class Primitive;
using PrimitivePtr = std::shared_ptr<Primitive>;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool operator==(const Rect&) const = default;
};

// Alignment codes.
enum Align : int { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

// Gives the focus to another primitive (nullptr: to none).
using SetFocusFn = std::function<void(PrimitivePtr)>;

// Sees a key first; gives it back (possibly changed) or nothing to swallow it.
using KeyFilter = std::function<std::optional<term::KeyEvent>(const term::KeyEvent&)>;
using InputHandlerFn = std::function<void(const term::KeyEvent&, const SetFocusFn&)>;

// Bits of a mouse action.
enum MouseAction : unsigned {
  kMouseDown = 1,  // a button went down
  kMouseUp = 2,    // a button went up
  kMouseClick = 4,
  kMouseMove = 8,
};

// A mouse event as widgets see it: the terminal's report, what it is aimed at, and what it means.
struct MouseEvent {
  term::MouseEvent raw;
  Primitive* target = nullptr;
  Application* app = nullptr;
  unsigned action = 0;
  SetFocusFn set_focus;  // gives the focus through the application
  bool Is(MouseAction a) const { return (action & a) != 0; }
};

using MouseFilter = std::function<std::optional<MouseEvent>(const MouseEvent&)>;
using MouseHandlerFn = std::function<void(const MouseEvent&)>;
using PasteHandlerFn = std::function<void(std::string_view text)>;

class Focusable {
 public:
  virtual ~Focusable() = default;
  virtual bool HasFocus() const = 0;
};

class Primitive : public Focusable, public std::enable_shared_from_this<Primitive> {
 public:
  virtual void Blur() = 0;
  virtual void Draw(term::Screen& screen) = 0;
  // May pass the focus on through delegate (a container to one of its items).
  virtual void Focus(const SetFocusFn& delegate) = 0;
  // The primitives inside, for mouse hit tests.
  virtual std::vector<PrimitivePtr> GetChildren() const = 0;
  virtual Focusable* GetFocusable() = 0;
  virtual Rect GetRect() const = 0;
  // Empty when the primitive takes no keys.
  virtual InputHandlerFn InputHandler() = 0;
  // Empty when the primitive takes no mouse events.
  virtual MouseHandlerFn MouseHandler() = 0;
  // Takes pasted text while focused; empty (the default) when the primitive takes none.
  // Pasted text never goes through the key filters: its characters are text, not keys.
  virtual PasteHandlerFn PasteHandler() { return {}; }
  virtual void SetRect(int x, int y, int width, int height) = 0;
};

}  // namespace quadrel::toolkit
