#pragma once
// The help drawn over the game screen (F1 or ?): the piece actions with the keys bound to
// them now, the keys the client keeps for itself, and the chat commands. While it is open the
// key handler gives it every key: Escape, F1, ?, q and Enter close it, the others scroll it;
// the game goes on underneath. Application thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/event/action.h"
#include "toolkit/overlay.h"
#include "toolkit/primitive.h"
#include "toolkit/term/event.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

struct Gui;

// The help's lines: each piece action with the names of its keys from bindings (action to key
// names, as the configuration holds them; "-" for an action without one), then the fixed keys
// and the commands.
std::vector<std::string> HelpLines(
    const std::map<event::GameAction, std::vector<std::string>>& bindings);

class HelpOverlay {
 public:
  // base: the game screen's grid, drawn under the help.
  HelpOverlay(Gui& gui, toolkit::PrimitivePtr base);
  HelpOverlay(const HelpOverlay&) = delete;
  HelpOverlay& operator=(const HelpOverlay&) = delete;

  // Fills the help from the bindings of the moment and shows it; Close hides it.
  void Open();
  void Close();
  bool IsOpen() const { return root_->TopShown(); }
  // A key while open (see the header comment); it is always used.
  void HandleKey(const term::KeyEvent& ev);

  // The game screen's root: its grid with the help over it.
  const std::shared_ptr<toolkit::Overlay>& Root() const { return root_; }
  const std::shared_ptr<toolkit::TextView>& View() const { return view_; }

 private:
  Gui& gui_;
  std::shared_ptr<toolkit::TextView> view_;
  std::shared_ptr<toolkit::Overlay> root_;
};

}  // namespace quadrel::client
