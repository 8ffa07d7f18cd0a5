/*
 * Builds the name form and carries out its choices. The buttons and the keys work by item number,
 * which Update turns into focus and Select into an action. Saving cleans the name, passes it to
 * the client state, a joined game and the configuration, then hands over to saving_.
 */
#include "cmd/quadrel/player_settings.h"

#include <string>
#include <string_view>
#include <utility>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "cmd/quadrel/widget_kinds.h"
#include "pkg/event/event.h"
#include "pkg/game/game.h"
#include "toolkit/application.h"

namespace quadrel::client {

namespace {

constexpr std::string_view kTabHint = "Previous: Shift+Tab - Next: Tab";

}  // namespace

PlayerSettingsForm::PlayerSettingsForm(Gui& gui) : gui_(gui), saving_(gui) {
  name_field_ = FormField(11);
  // The limit of 10 is in bytes, so five two-byte letters already fill it.
  name_field_->SetAcceptanceFunc([](std::string_view text, char32_t) { return text.size() <= 10; });
  cancel_ = MenuButton("Cancel");
  save_ = MenuButton("Save");
  // These numbers must match the ones Update and Select test for.
  cancel_->SetSelectedFunc(selectTitleFunc(gui, 1));
  save_->SetSelectedFunc(selectTitleFunc(gui, 2));
  grid_ = gui.backdrop->ScreenGrid({5, 2, 1, 1, -1, 1, 1, 1});
  grid_->AddItem(Caption("Player Settings"), 1, 1, 1, 1, 0, 0, false);
  grid_->AddItem(LabelRow("Name", name_field_), 3, 1, 1, 1, 0, 0, false);
  grid_->AddItem(ButtonPair(cancel_, save_), 5, 1, 1, 1, 0, 0, false);
  grid_->AddItem(Caption(kTabHint), 7, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
}

void PlayerSettingsForm::Open() {
  // Refilling the field on each opening drops text left from a cancelled edit.
  resetPlayerSettingsForm();
  gui_.title.current = screenPlayerSettings;
  gui_.title.selected = 0;
  gui_.app->SetRoot(frame_, true);
  gui_.app->SetFocus(name_field_);
}

void PlayerSettingsForm::resetPlayerSettingsForm() { name_field_->SetText(gui_.state.Nickname()); }

void PlayerSettingsForm::Update(int selected) {
  gui_.app->SetFocus(selected == 1   ? toolkit::PrimitivePtr(cancel_)
                     : selected == 2 ? toolkit::PrimitivePtr(save_)
                                     : toolkit::PrimitivePtr(name_field_));
}

void PlayerSettingsForm::Select(int selected) {
  ClientState& state = gui_.state;
  if (selected == 1) gui_.title_menu->ShowSettingsMenu();
  // Cancel has already gone back to the menu above and ends here, with nothing stored.
  if (selected != 2) return;
  const std::string text = name_field_->GetText();
  // An empty field keeps the old name but still goes through the save below.
  if (!text.empty()) {
    std::string name = game::Nickname(text);
    // Compares the cleaned name, so adding only spaces around the current one sends no event to
    // the game.
    if (name != state.Nickname()) {
      state.SetNickname(name);
      if (auto g = state.JoinedGame()) {
        event::NicknameEvent e{};
        e.Nickname = name;
        g->PostEvent(std::move(e));
      }
    }
    // Saved even when it is this run's name already (one given with --nick): the player
    // asked for it to stay.
    if (auto config = state.Config()) config->Name = name;
  }
  saving_.SaveAndReturn();
}

std::optional<term::KeyEvent> PlayerSettingsForm::HandleKey(const term::KeyEvent& ev) {
  // While the save has something showing it gets the keys, so the form beneath does not react.
  if (saving_.Showing()) return saving_.HandleKey(ev);
  return HandleFormKey(gui_, ev, 2, [this] { gui_.title_menu->ShowSettingsMenu(); });
}

}  // namespace quadrel::client
