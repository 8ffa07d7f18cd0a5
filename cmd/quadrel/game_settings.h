#pragma once
// The game settings form: the ghost piece, and keys added to the six piece actions by
// capture ("Set", then the key) and applied by "Save" to the live key-binding table and to
// the configuration record written at exit. Application thread.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/quadrel/title.h"
#include "keybinding/table.h"
#include "pkg/event/action.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/modal.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct AppConfig;

inline constexpr std::string_view kCaptureText =
    "Press desired key(s) to set keybinding or press Escape to cancel.";

// The action of the "Set" button at a game settings index (1 to 6), else nothing.
std::optional<event::GameAction> SetButtonAction(int selected_index);

// One captured key: the first pending binding the key matches (a zero code, character or
// modifier set matches anything) is dropped, then the key is appended for action.
void AddPendingBinding(std::vector<keybinding::Keybinding>& pending, const term::KeyEvent& key,
                       const event::GameAction& action);

// "Save" of the bindings, in capture order: each key is bound in the table to its action's
// handler (replacing what it did before), and, when its name reads back to the same key, the
// name moves to the end of its action's list in config.Input (dropped from any other list).
// A key without such a name works for this run only.
void SaveKeyBindings(const std::vector<keybinding::Keybinding>& pending,
                     keybinding::Configuration& table, const keybinding::ActionHandlers& handlers,
                     AppConfig& config);

// Items: 0 the ghost-piece button, 1 to 6 the "Set" buttons in the order of their rows,
// 7 Cancel, 8 Save. The pending bindings survive leaving the form by Escape; Cancel, Save
// and Escape during a capture empty them.
class GameSettingsForm : public TitleScreen {
 public:
  // Builds the rows, the buttons, the grid and the frame (the backdrop must exist).
  explicit GameSettingsForm(Gui& gui);

  // From the settings menu: the form with the live ghost-piece setting to edit.
  void Open();

  // The key-binding capture: true while it waits for a key; the key handler then gives it
  // every key, which it uses up.
  bool Capturing() const { return capturing_; }
  void Capture(const term::KeyEvent& key);

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // Its widgets, for tests.
  const std::shared_ptr<toolkit::Button>& GhostButton() const { return ghost_button_; }
  const std::shared_ptr<toolkit::Button>& SetButton(std::size_t i) const { return set_[i]; }
  const std::shared_ptr<toolkit::Button>& CancelButton() const { return cancel_; }
  const std::shared_ptr<toolkit::Grid>& Grid() const { return grid_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  const std::shared_ptr<toolkit::Modal>& CaptureBox() const { return modal_; }

 private:
  Gui& gui_;
  bool pending_ghost_piece_ = false;  // being edited
  bool capturing_ = false;
  std::vector<keybinding::Keybinding> pending_bindings_;

  std::shared_ptr<toolkit::Button> ghost_button_;
  std::array<std::shared_ptr<toolkit::Button>, 6> set_;  // in the order of the rows
  std::shared_ptr<toolkit::Button> cancel_, save_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
  std::shared_ptr<toolkit::Modal> modal_;
};

}  // namespace quadrel::client
