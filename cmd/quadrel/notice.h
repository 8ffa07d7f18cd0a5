#pragma once
// A notice over the title screens: why the player is back (the link was lost, the join was
// refused, the server put the player out), in a box with an OK button over the screen the
// player is taken to. Enter, Escape or OK closes it. Application thread.

#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "toolkit/modal.h"
#include "toolkit/overlay.h"
#include "toolkit/primitive.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;

class NoticeBox {
 public:
  // The title menu and the game list must exist: the notice stands over one of them.
  explicit NoticeBox(Gui& gui);

  // Shows text over the application's current root, the title menu's frame or the game
  // list's (replacing a notice already shown).
  void Show(std::string text);
  bool Showing() const { return showing_; }
  const std::string& Text() const { return text_; }
  // Closes the notice: the screen under it is the root again, its focus restored.
  void Dismiss();
  // The title is hidden: the notice goes without touching the root.
  void Forget();
  // While showing: Enter, Escape and Space close it, every other key is used up.
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev);

  const std::shared_ptr<toolkit::Modal>& Box() const { return modal_; }

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::Modal> modal_;
  // Made once: the screens a notice can stand on, each with its overlay; the one shown now.
  struct Layer {
    toolkit::PrimitivePtr base;
    std::shared_ptr<toolkit::Overlay> overlay;
  };
  std::vector<Layer> layers_;
  std::size_t shown_ = 0;
  bool showing_ = false;
  std::string text_;
};

}  // namespace quadrel::client
