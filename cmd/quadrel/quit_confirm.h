#pragma once
// The question Escape on the title menu asks before it ends the program: a message box over
// the title, "Quit" or "Cancel" (Cancel first, so that a second Escape or a stray Enter does
// not end anything). Enter takes the focused button, y quits, Escape and n go back to the
// menu, Tab and the arrow keys move between the buttons. Application thread.

#include <memory>
#include <optional>

#include "toolkit/modal.h"
#include "toolkit/overlay.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;

inline constexpr std::string_view kQuitQuestion = "Quit quadrel?";

class QuitConfirm {
 public:
  // base: the title menu's frame, drawn under the question.
  QuitConfirm(Gui& gui, toolkit::PrimitivePtr base);

  void Open();
  // Open and still shown (another screen may have taken its place meanwhile).
  bool IsOpen() const;
  // The menu's keys while the question is open: nothing when used, else the key (perhaps
  // changed) for the focused button.
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev);

  const std::shared_ptr<toolkit::Modal>& Box() const { return modal_; }

 private:
  void Answer(bool quit);

  Gui& gui_;
  toolkit::PrimitivePtr base_;
  std::shared_ptr<toolkit::Modal> modal_;
  std::shared_ptr<toolkit::Overlay> root_;
  bool open_ = false;
};

}  // namespace quadrel::client
