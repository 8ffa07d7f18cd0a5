#pragma once
// The game settings form: the ghost piece, the held keys' delay (DAS), repeat period (ARR) and
// soft-drop factor with the line saying whether the terminal reports releases (without them
// the three do nothing: the terminal's own repeat moves), and each piece action with the keys
// bound to it. Selecting an action's row asks for a key; the key is confirmed before it is
// added to the action (taken from another action that had it), and pressing one of the
// action's own keys offers to remove it. "Defaults" puts the default bindings and held-key
// values back. All of it is a draft until "Save", which checks the numbers (as the
// configuration file's are checked; a wrong one is said in a box and nothing is saved), binds
// the draft in the live key-binding table, gives the held keys their new values, puts it all in
// the configuration record and writes the file. Application thread.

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
#include "toolkit/input_field.h"
#include "toolkit/modal.h"
#include "toolkit/term/event.h"
#include "toolkit/term/screen.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

struct AppConfig;

// Key names by action, as in the configuration record.
using BindingDraft = std::map<event::GameAction, std::vector<std::string>>;

// The action of a key-binding row (1 to 6, in the order of event::PieceActions), else nothing.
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

// The settings' line about held keys: "held keys: from the terminal" where the terminal
// reports presses and releases, else "held keys: terminal repeat".
std::string_view HeldKeysStatus(term::KeyEventSupport support);

// Items: 0 the ghost-piece button, 1 DAS, 2 ARR, 3 the soft-drop factor, 4 to 9 the action
// rows in the order of event::PieceActions, 10 Cancel, 11 Defaults, 12 Save. The draft
// survives leaving the form by Escape (the form shows it as not saved); Cancel and Save end it.
class GameSettingsForm : public TitleScreen {
 public:
  static constexpr int kDas = 1, kArr = 2, kSoftDropFactor = 3, kFirstBinding = 4;
  static constexpr int kCancel = 10, kDefaults = 11, kSave = 12;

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
  // The box saying which number Save refused is being shown.
  bool Refusing() const { return mode_ == Mode::kRefused; }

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
  // The held-key fields by item (kDas, kArr, kSoftDropFactor) and the status line.
  const std::shared_ptr<toolkit::InputField>& NumberField(int item) const {
    return numbers_[static_cast<std::size_t>(item - kDas)];
  }
  const std::shared_ptr<toolkit::TextView>& HeldKeysLine() const { return held_status_; }
  const std::shared_ptr<toolkit::Grid>& Grid() const { return grid_; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }
  const std::shared_ptr<toolkit::Modal>& CaptureBox() const { return modal_; }
  const std::string& CaptureText() const { return modal_text_; }
  const SettingsSave& Saving() const { return saving_; }

 private:
  enum class Mode { kForm, kCapture, kConfirm, kRefused };

  void StartCapture(int row);
  void ShowBox(std::string text, std::vector<std::string> buttons);
  void Confirmed(bool yes);
  void BackToForm();
  void ApplyAndSave();
  void FillNumbers(const AppConfig* config);  // the record's values, or the defaults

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
  std::array<std::shared_ptr<toolkit::Button>, 6> set_;          // in the order of the rows
  std::array<std::shared_ptr<toolkit::InputField>, 3> numbers_;  // DAS, ARR, soft-drop factor
  int refused_item_ = kDas;                                      // while refusing
  std::shared_ptr<toolkit::TextView> options_caption_, held_status_;
  std::shared_ptr<toolkit::Button> cancel_, defaults_, save_;
  std::shared_ptr<toolkit::TextView> bindings_caption_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
  std::shared_ptr<toolkit::Modal> modal_;
  SettingsSave saving_;
};

}  // namespace quadrel::client
