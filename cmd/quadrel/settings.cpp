/*
 * Carries out the items of the two settings forms. In the game settings, a "Set" item opens the
 * modal and raises the capturing flag, captureKeyBinding turns the next key into a pending
 * binding, and the last item hands the pending list to SaveKeyBindings. Until then neither the key
 * table nor the configuration changes. Both forms are left through LeaveSettingsForm, which
 * returns to the settings menu with its first item selected.
 */
#include "cmd/quadrel/settings.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title.h"
#include "pkg/event/event.h"
#include "pkg/game/game.h"

namespace quadrel::client {

std::optional<event::GameAction> SetButtonAction(int selected_index) {
  // Index 0 is the ghost piece item, so the buttons are shifted by one: index 1 is
  // PieceActions[0].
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
  // Capturing the same key for two actions leaves the later one: its first entry is erased before
  // the new one is added.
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
    // Characters share one key code and are told apart by rune; other keys have their own code.
    if (b.k == term::kKeyRune)
      table.SetRune(b.m, b.r, handler);
    else
      table.SetKey(b.m, b.k, handler);

    // Only a name that reads back to this key is written: another would bind a different
    // key, or fail to read, at the next start.
    auto name = SavableKeyName(b.m, b.k, b.r);
    if (!name || name->empty()) continue;
    // The name leaves the lists before it is appended, since the loop would otherwise erase the
    // new entry too. The append creates the list if the action had none.
    for (auto& [action, names] : config.Input) {
      if (auto it = std::find(names.begin(), names.end(), *name); it != names.end())
        names.erase(it);
    }
    config.Input[b.a].push_back(*name);
  }
}

void resetPlayerSettingsForm(Gui& gui, ClientState& state) {
  gui.w.player_name_field->SetText(state.Nickname());
}

namespace {

void LeaveSettingsForm(Gui& gui, ClientState& state) {
  gui.title.current = screenSettings;
  gui.title.selected = 0;
  gui.app->SetRoot(gui.w.title_frame, true);
  updateTitle(gui, state);
}

}  // namespace

void selectPlayerSettingsItem(Gui& gui, ClientState& state) {
  const int s = gui.title.selected;
  // Item 2 takes the name over and item 1 leaves without it. An empty field keeps the old name but
  // still closes the form.
  if (s == 2) {
    const std::string text = gui.w.player_name_field->GetText();
    if (!text.empty()) {
      std::string name = game::Nickname(text);
      // Compared after game::Nickname has processed the text, so a name that comes out the same
      // posts no event.
      if (name != state.Nickname()) {
        state.SetNickname(name);
        if (auto g = state.JoinedGame()) {
          event::NicknameEvent e{};
          e.Nickname = name;
          g->PostEvent(std::move(e));
        }
      }
    }
  }
  if (s == 1 || s == 2) LeaveSettingsForm(gui, state);
}

void selectGameSettingsItem(Gui& gui, ClientState& state) {
  TitleState& t = gui.title;
  TitleAnimation& a = *gui.title_animation;
  const int s = t.selected;
  if (s == 0) {
    t.pending_ghost_piece = !t.pending_ghost_piece;
    updateTitle(gui, state);
  } else if (s >= 1 && s <= 6) {
    gui.w.modal->SetText(std::string(kCaptureText));
    gui.w.modal->ClearButtons();
    gui.app->SetRoot(gui.w.modal, true);
    // The selection stays on the pressed button, and captureKeyBinding reads the action from it.
    a.capturing = true;
  } else if (s == 7 || s == 8) {
    if (s == 8) {
      t.ghost_piece.store(t.pending_ghost_piece);
      if (auto config = state.Config())
        SaveKeyBindings(a.pending_bindings, *state.KeyBindings(), state.ActionHandlers(), *config);
    }
    // Runs for both items and after the save, so no captured key carries over to the next visit.
    a.pending_bindings.clear();
    LeaveSettingsForm(gui, state);
  }
}

bool capturingKeyBinding(const Gui& gui) {
  // False as long as there is no title animation, where the flag lives.
  return gui.title_animation && gui.title_animation->capturing;
}

void captureKeyBinding(Gui& gui, ClientState& state, const term::KeyEvent& key) {
  TitleAnimation& a = *gui.title_animation;
  // Cleared before anything else, so the following key goes to the form again even if the code
  // below throws.
  a.capturing = false;
  if (key.key == term::kKeyEsc) {
    // Escape empties the whole pending list, including keys captured earlier for other buttons.
    a.pending_bindings.clear();
  } else {
    auto action = SetButtonAction(gui.title.selected);
    // Only the six "Set" buttons start a capture; anything else is a fault of this code.
    if (!action) throw std::logic_error("setting keybind for unknown action");
    AddPendingBinding(a.pending_bindings, key, *action);
  }
  gui.app->SetRoot(gui.w.game_settings_frame, true);
  updateTitle(gui, state);
}

}  // namespace quadrel::client
