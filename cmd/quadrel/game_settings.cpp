#include "cmd/quadrel/game_settings.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "cmd/quadrel/widget_kinds.h"
#include "toolkit/application.h"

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
                     keybinding::Configuration& table, const keybinding::ActionHandlers& handlers,
                     AppConfig& config) {
  for (const keybinding::Keybinding& b : pending) {
    keybinding::Handler handler;
    if (auto it = handlers.find(b.a); it != handlers.end()) handler = it->second;
    if (b.k == term::kKeyRune)
      table.SetRune(b.m, b.r, handler);
    else
      table.SetKey(b.m, b.k, handler);

    // Only a name that reads back to this key is written: another would bind a different
    // key, or fail to read, at the next start.
    auto name = SavableKeyName(b.m, b.k, b.r);
    if (!name || name->empty()) continue;
    for (auto& [action, names] : config.Input) {
      if (auto it = std::find(names.begin(), names.end(), *name); it != names.end())
        names.erase(it);
    }
    config.Input[b.a].push_back(*name);
  }
}

GameSettingsForm::GameSettingsForm(Gui& gui) : gui_(gui) {
  ghost_button_ = MenuButton();
  ghost_button_->SetSelectedFunc(selectTitleFunc(gui, 0));
  auto ghost_row = std::make_shared<toolkit::Grid>();
  ghost_row->SetColumns({19, -1});
  ghost_row->AddItem(PlainText("Ghost Piece"), 0, 0, 1, 1, 0, 0, false);
  ghost_row->AddItem(ghost_button_, 0, 1, 1, 1, 0, 0, false);
  static constexpr std::string_view kBindingLabels[6] = {"Rotate CCW", "Rotate CW", "Move Left",
                                                         "Move Right", "Soft Drop", "Hard Drop"};
  std::array<std::shared_ptr<toolkit::Grid>, 6> binding_rows;
  for (int i = 0; i < 6; ++i) {
    set_[i] = MenuButton("Set");
    set_[i]->SetSelectedFunc(selectTitleFunc(gui, i + 1));
    binding_rows[i] = std::make_shared<toolkit::Grid>();
    binding_rows[i]->SetColumns({27, -1});
    binding_rows[i]->AddItem(PlainText(kBindingLabels[i]), 0, 0, 1, 1, 0, 0, false);
    binding_rows[i]->AddItem(set_[i], 0, 1, 1, 1, 0, 0, false);
  }
  cancel_ = MenuButton("Cancel");
  save_ = MenuButton("Save");
  cancel_->SetSelectedFunc(selectTitleFunc(gui, 7));
  save_->SetSelectedFunc(selectTitleFunc(gui, 8));
  std::vector<int> rows{5, 2};
  rows.insert(rows.end(), 15, 1);
  rows.push_back(-1);
  grid_ = gui.backdrop->ScreenGrid(std::move(rows));
  toolkit::Grid& g = *grid_;
  g.AddItem(Caption("Game Settings"), 1, 1, 1, 1, 0, 0, false);
  g.AddItem(Caption("Options"), 3, 1, 1, 1, 0, 0, false);
  // Added at row 4 and again at row 5: the later placement is the one shown.
  g.AddItem(ghost_row, 4, 1, 1, 1, 0, 0, false);
  g.AddItem(ghost_row, 5, 1, 1, 1, 0, 0, false);
  g.AddItem(Caption("Keybindings"), 7, 1, 1, 1, 0, 0, false);
  for (int i = 0; i < 6; ++i) g.AddItem(binding_rows[i], 9 + i, 1, 1, 1, 0, 0, false);
  g.AddItem(ButtonPair(cancel_, save_), 16, 1, 1, 1, 0, 0, false);
  g.AddItem(Caption("\nPrevious: Shift+Tab - Next: Tab"), 17, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
  modal_ = std::make_shared<toolkit::Modal>();
}

void GameSettingsForm::Open() {
  gui_.title.current = screenGameSettings;
  gui_.title.selected = 0;
  pending_ghost_piece_ = gui_.game_screen->GhostPiece();
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

void GameSettingsForm::Update(int selected) {
  ghost_button_->SetLabel(pending_ghost_piece_ ? "Enabled" : "Disabled");
  if (selected == 0)
    gui_.app->SetFocus(ghost_button_);
  else if (selected >= 1 && selected <= 6)
    gui_.app->SetFocus(set_[static_cast<std::size_t>(selected - 1)]);
  else if (selected == 7)
    gui_.app->SetFocus(cancel_);
  else if (selected == 8)
    gui_.app->SetFocus(save_);
}

void GameSettingsForm::Select(int selected) {
  ClientState& state = gui_.state;
  if (selected == 0) {
    pending_ghost_piece_ = !pending_ghost_piece_;
    updateTitle(gui_);
  } else if (selected >= 1 && selected <= 6) {
    modal_->SetText(std::string(kCaptureText));
    modal_->ClearButtons();
    gui_.app->SetRoot(modal_, true);
    capturing_ = true;
  } else if (selected == 7 || selected == 8) {
    if (selected == 8) {
      gui_.game_screen->SetGhostPiece(pending_ghost_piece_);
      if (auto config = state.Config())
        SaveKeyBindings(pending_bindings_, *state.KeyBindings(), state.ActionHandlers(), *config);
    }
    pending_bindings_.clear();
    gui_.title_menu->ShowSettingsMenu();
  }
}

void GameSettingsForm::Capture(const term::KeyEvent& key) {
  capturing_ = false;
  if (key.key == term::kKeyEsc) {
    pending_bindings_.clear();
  } else {
    auto action = SetButtonAction(gui_.title.selected);
    // Only the six "Set" buttons start a capture; anything else is a fault of this code.
    if (!action) throw std::logic_error("setting keybind for unknown action");
    AddPendingBinding(pending_bindings_, key, *action);
  }
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

std::optional<term::KeyEvent> GameSettingsForm::HandleKey(const term::KeyEvent& ev) {
  return HandleFormKey(gui_, ev, 8, [this] { gui_.title_menu->ShowSettingsMenu(); });
}

}  // namespace quadrel::client
