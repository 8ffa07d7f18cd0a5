#pragma once
// The game settings form: the ghost piece, and each piece action with the keys bound to it.
// Selecting an action's row asks for a key; the key is confirmed before it is added to the
// action (taken from another action that had it), and pressing one of the action's own keys
// offers to remove it. "Defaults" puts the default bindings back. All of it is a draft until
// "Save", which binds the draft in the live key-binding table, puts it in the configuration
// record and writes the file. Application thread.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/settings_save.h"
#include "cmd/quadrel/title.h"
#include "pkg/event/action.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/modal.h"
#include "toolkit/term/event.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

// Key names by action, as in the configuration record.
using BindingDraft = std::map<event::GameAction, std::vector<std::string>>;

// The action of the row at a game settings index (1 to 6), else nothing.
std::optional<event::GameAction> SetButtonAction(int selected_index);

// The action whose list holds a name of this key (names compare as the keys they stand for:
// "PgUp" and "PageUp" are one key), first in action order; else nothing.
std::optional<event::GameAction> ActionOfKey(const BindingDraft& draft, const std::string& name);
// Binds the key named name to action: every name of that key leaves every list, then name is
// appended to action's.
void BindKey(BindingDraft& draft, const event::GameAction& action, const std::string& name);
// Removes every name of that key from action's list.
void UnbindKey(BindingDraft& draft, const event::GameAction& action, const std::string& name);
// The list as a row shows it: the names, ", " between them, cut with "…" to width cells.
std::string KeyList(const std::vector<std::string>& names, int width);

// Items: 0 the ghost-piece button, 1 to 6 the action rows in the order of event::PieceActions,
// 7 Cancel, 8 Defaults, 9 Save. The draft survives leaving the form by Escape (the form shows
// it as not saved); Cancel and Save end it.
class GameSettingsForm : public TitleScreen {
 public:
  static constexpr int kCancel = 7, kDefaults = 8, kSave = 9;

  // Builds the rows, the buttons, the grid and the frame (the backdrop must exist).
  explicit GameSettingsForm(Gui& gui);

  // From the settings menu: the form with the live ghost-piece setting and the draft (the
  // record's bindings unless a draft was left by Escape).
  void Open();

  // The key-binding capture: true while it waits for a key; the key handler then gives it
  // every key, which it uses up. A key the client keeps for itself, or one without a name the
  // file can hold, is refused in the box and the capture goes on; any other key is asked about
  // (add it, or remove it when the action has it). Escape ends the capture.
  bool Capturing() const { return mode_ == Mode::kCapture; }
  void Capture(const term::KeyEvent& key);
  // The question after a capture is being shown.
  bool Confirming() const { return mode_ == Mode::kConfirm; }

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  // The bindings as the form shows them.
  const BindingDraft& Draft() const { return draft_; }

  // Its widgets, for tests.
  const std::shared_ptr<toolkit::Button>& GhostButton() const { return ghost_button_; }
  const std::shared_ptr<toolkit::Button>& SetButton(std::size_t i) const { return set_[i]; }
  const std::shared_ptr<toolkit::Button>& CancelButton() const { return cancel_; }
  const std::shared_ptr<toolkit::Button>& DefaultsButton() const { return defaults_; }
  const std::shared_ptr<toolkit::Button>& SaveButton() const { return save_; }
  const std::shared_ptr<toolkit::Grid>& Grid() const { return grid_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  const std::shared_ptr<toolkit::Modal>& CaptureBox() const { return modal_; }
  const std::string& CaptureText() const { return modal_text_; }
  const SettingsSave& Saving() const { return saving_; }

 private:
  enum class Mode { kForm, kCapture, kConfirm };

  void StartCapture(int row);
  void ShowBox(std::string text, std::vector<std::string> buttons);
  void Confirmed(bool yes);
  void BackToForm();
  void ApplyAndSave();

  Gui& gui_;
  bool pending_ghost_piece_ = false;  // being edited
  BindingDraft draft_;
  bool has_draft_ = false;  // a draft differing from the record may be waiting
  Mode mode_ = Mode::kForm;
  int capture_row_ = 0;           // 1 to 6 while capturing or confirming
  std::string captured_;          // the captured key's name while confirming
  bool captured_is_own_ = false;  // the action has it: the question is its removal
  std::string modal_text_;

  std::shared_ptr<toolkit::Button> ghost_button_;
  std::array<std::shared_ptr<toolkit::Button>, 6> set_;  // in the order of the rows
  std::shared_ptr<toolkit::Button> cancel_, defaults_, save_;
  std::shared_ptr<toolkit::TextView> bindings_caption_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
  std::shared_ptr<toolkit::Modal> modal_;
  SettingsSave saving_;
};

}  // namespace quadrel::client
