#include "cmd/quadrel/settings.h"

#include <algorithm>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"

namespace quadrel::client {

std::optional<event::GameAction> SetButtonAction(int selected_index) {
  if (selected_index < 1 || selected_index > static_cast<int>(event::PieceActions.size()))
    return std::nullopt;
  return event::GameAction(event::PieceActions[static_cast<std::size_t>(selected_index - 1)]);
}

void AddPendingBinding(std::vector<keybinding::Keybinding>& pending, const term::KeyEvent& key,
                       const event::GameAction& action) {
  auto matches = [&key](const keybinding::Keybinding& b) {
    return (b.k == 0 || b.k == key.key) && (b.r == 0 || b.r == key.rune) &&
           (b.m == term::kModNone || b.m == key.mods);
  };
  if (auto it = std::find_if(pending.begin(), pending.end(), matches); it != pending.end())
    pending.erase(it);
  pending.push_back({key.key, key.rune, key.mods, action});
}

void SaveKeyBindings(const std::vector<keybinding::Keybinding>& pending,
                     keybinding::Configuration& table,
                     const keybinding::ActionHandlers& handlers, AppConfig& config) {
  for (const keybinding::Keybinding& b : pending) {
    keybinding::Handler handler;
    if (auto it = handlers.find(b.a); it != handlers.end()) handler = it->second;
    if (b.k == term::kKeyRune)
      table.SetRune(b.m, b.r, handler);
    else
      table.SetKey(b.m, b.k, handler);

    // Only a name that reads back to this key is written: another would bind a different
    // key, or fail to read, at the next start.
    auto name = savableKeyName(b.m, b.k, b.r);
    if (!name || name->empty()) continue;
    for (auto& [action, names] : config.Input) {
      if (auto it = std::find(names.begin(), names.end(), *name); it != names.end())
        names.erase(it);
    }
    config.Input[b.a].push_back(*name);
  }
}

// The form handlers are filled in with the screen layout.
void resetPlayerSettingsForm(Gui&, ClientState&) {}
void selectPlayerSettingsItem(Gui&, ClientState&) {}
void selectGameSettingsItem(Gui&, ClientState&) {}
bool capturingKeyBinding(const Gui&) { return false; }
void captureKeyBinding(Gui&, ClientState&, const term::KeyEvent&) {}

}  // namespace quadrel::client
