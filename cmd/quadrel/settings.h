#pragma once
// The player settings and game settings forms: the name, the ghost piece, and keys added to
// the six piece actions by capture ("Set", then the key) and applied by "Save" to the live
// key-binding table and to the configuration record written at exit.
//
// Everything here runs on the terminal application's thread.

#include <optional>
#include <string_view>
#include <vector>

#include "keybinding/table.h"
#include "pkg/event/action.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;
class ClientState;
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
                     keybinding::Configuration& table,
                     const keybinding::ActionHandlers& handlers, AppConfig& config);

// --- The forms, on the application's thread.

// The name field takes the nickname (cursor at its end, change handler called).
void resetPlayerSettingsForm(Gui& gui, ClientState& state);
// Items of the two forms (selectTitleButton dispatches here).
void selectPlayerSettingsItem(Gui& gui, ClientState& state);
void selectGameSettingsItem(Gui& gui, ClientState& state);

// The key-binding capture: true while it waits for a key; handleKeypress then gives it
// every key, which it uses up.
bool capturingKeyBinding(const Gui& gui);
void captureKeyBinding(Gui& gui, ClientState& state, const term::KeyEvent& key);

}  // namespace quadrel::client
