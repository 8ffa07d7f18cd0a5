/*
 * Builds the form for starting a game and turns its inputs into a join request. The items are
 * numbered 0 to 4, and that number ties the parts together: the buttons are wired with 3 and 4,
 * Update maps a number to the widget that gets the focus, and Select acts on it. Open puts the
 * default texts back before showing the form, so nothing typed earlier survives.
 */
#include "cmd/quadrel/new_game.h"

#include <string>
#include <utility>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/widget_kinds.h"
#include "toolkit/application.h"

namespace quadrel::client {

NewGameForm::NewGameForm(Gui& gui) : gui_(gui) {
  cancel_ = MenuButton("Cancel");
  start_ = MenuButton("Start");
  cancel_->SetSelectedFunc(selectTitleFunc(gui, 3));
  start_->SetSelectedFunc(selectTitleFunc(gui, 4));
  auto buttons = ButtonPair(cancel_, start_);
  name_field_ = FormField(0);
  player_limit_ = FormField(3);
  speed_limit_ = FormField(3);
  player_limit_->SetAcceptanceFunc(toolkit::AcceptDigits(3));
  speed_limit_->SetAcceptanceFunc(toolkit::AcceptDigits(3));
  resetNewGameInputs();
  grid_ = gui.backdrop->ScreenGrid({5, 2, 1, 1, 1, 1, 1, 1, 1, -1, 3});
  grid_->AddItem(Caption("New Game"), 1, 1, 1, 1, 0, 0, false);
  grid_->AddItem(LabelRow("Name", name_field_), 2, 1, 1, 1, 0, 0, false);
  grid_->AddItem(LabelRow("Player Limit", player_limit_), 4, 1, 1, 1, 0, 0, false);
  grid_->AddItem(LabelRow("Speed Limit", speed_limit_), 6, 1, 1, 1, 0, 0, false);
  grid_->AddItem(buttons, 8, 1, 1, 1, 0, 0, false);
  // The text starts with a line feed and so takes three lines, the size given to row 10; rows 3, 5
  // and 7 stay empty as gaps.
  grid_->AddItem(Caption("\nLimits set to zero are disabled\nPrevious: Shift+Tab - Next: Tab"), 10,
                 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
}

void NewGameForm::Open() {
  gui_.title.current = screenNewGame;
  gui_.title.selected = 0;
  resetNewGameInputs();
  gui_.app->SetRoot(frame_, true);
  gui_.app->SetFocus(nullptr);
  updateTitle(gui_);
}

void NewGameForm::resetNewGameInputs() {
  name_field_->SetText("quadrel");
  player_limit_->SetText("0");
  speed_limit_->SetText("0");
}

// Any number outside 1 to 4 falls to the name field. The casts are needed because a field pointer
// and a button pointer share no type for the conditional.
void NewGameForm::Update(int selected) {
  gui_.app->SetFocus(selected == 1   ? toolkit::PrimitivePtr(player_limit_)
                     : selected == 2 ? toolkit::PrimitivePtr(speed_limit_)
                     : selected == 3 ? toolkit::PrimitivePtr(cancel_)
                     : selected == 4 ? toolkit::PrimitivePtr(start_)
                                     : toolkit::PrimitivePtr(name_field_));
}

// Items 0 to 2 do nothing here. The limits go out as text, not as numbers.
void NewGameForm::Select(int selected) {
  if (selected == 3) {
    gui_.game_list->Return();
  } else if (selected == 4) {
    // The join loop must not read widgets: the form's texts travel with the request.
    JoinRequest r;
    r.game_id = kJoinNewGame;
    r.name = name_field_->GetText();
    r.max_players = player_limit_->GetText();
    r.speed_limit = speed_limit_->GetText();
    gui_.state.TryRequestJoin(std::move(r));
  }
}

std::optional<term::KeyEvent> NewGameForm::HandleKey(const term::KeyEvent& ev) {
  // 4 is the last item; the callback takes the same way back as Cancel.
  return HandleFormKey(gui_, ev, 4, [this] { gui_.game_list->Return(); });
}

}  // namespace quadrel::client
