/*
 * Runs the title menu and the settings menu on one set of four buttons and help lines inside a
 * single frame. Which menu is live is held in gui.title.current and the chosen item in
 * gui.title.selected, so the methods read that shared state and keep no copy. HandleKey steps the
 * selection, activates it or answers Escape, while Select turns an item number into the action for
 * the current menu. Update derives labels and focus from the same state, so a change of menu is
 * stored first and drawn after.
 */
#include "cmd/quadrel/title_menu.h"

#include <algorithm>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_settings.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/player_settings.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/widget_kinds.h"
#include "toolkit/application.h"

namespace quadrel::client {

namespace {

// Both arrays are indexed by the item number that SelectOnTitle and SelectOnSettings test, so
// moving a label here means moving its branch there.
struct MenuLabels {
  std::array<const char*, kMenuItems> buttons;
  std::array<const char*, kMenuItems> help;
  int count;  // items shown; the buttons after them stay empty
};

// The settings labels do not depend on the session, so that screen is tested first; practice
// counts only when joined is true. The tables are function statics, so the returned reference
// stays valid.
const MenuLabels& LabelsFor(Screen screen, bool joined, bool practice) {
  static const MenuLabels settings{
      {"Player Settings", "Game Settings", "Return", ""},
      {"Change name", "Change keybindings", "Return to the last screen", ""},
      3};
  static const MenuLabels in_game{{"Resume", "Leave game", "Settings", "Quit"},
                                  {"Resume game in progress", "Back to this server's games",
                                   "Player name, keybindings, etc.", "Quit quadrel"},
                                  4};
  static const MenuLabels in_practice{{"Resume", "Leave game", "Settings", "Quit"},
                                      {"Resume game in progress", "Back to the title",
                                       "Player name, keybindings, etc.", "Quit quadrel"},
                                      4};
  static const MenuLabels before_game{
      {"Play", "Practice", "Settings", "Quit"},
      {"Play with others", "Play alone", "Player name, keybindings, etc.", "Quit quadrel"},
      4};
  if (screen == screenSettings) return settings;
  if (!joined) return before_game;
  return practice ? in_practice : in_game;
}

}  // namespace

TitleMenu::TitleMenu(Gui& gui) : gui_(gui) {
  for (int i = 0; i < kMenuItems; ++i) {
    buttons_[i] = MenuButton();
    buttons_[i]->SetSelectedFunc(selectTitleFunc(gui, i));
    help_[i] = CentredText();
  }
  filler_ = std::make_shared<toolkit::Box>();
  // Each item: its button (the label on the middle row) and the help line right under it.
  std::vector<int> rows{5};
  for (int i = 0; i < kMenuItems; ++i) rows.insert(rows.end(), {3, 1});
  // Counted before rows is moved away. The list is 5 followed by four pairs of 3 and 1, nine rows
  // numbered 0 to 8, so the filler goes to row 9 and the span passed is 10.
  const int filler_row = static_cast<int>(rows.size());
  grid_ = gui.backdrop->ScreenGrid(std::move(rows), filler_row + 1);
  for (int i = 0; i < kMenuItems; ++i) {
    // Item i takes grid rows 1 + 2i and 2 + 2i, so item 3 sits in rows 7 and 8.
    grid_->AddItem(buttons_[i], 1 + 2 * i, 1, 1, 1, 0, 0, false);
    grid_->AddItem(help_[i], 2 + 2 * i, 1, 1, 1, 0, 0, false);
  }
  // The items reach a row past the list: the rest of the height.
  grid_->AddItem(filler_, filler_row, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
  // Comes after frame_ is built, because the question is handed that frame.
  quit_ = std::make_unique<QuitConfirm>(gui, frame_);
}

void TitleMenu::ShowTitleMenu() {
  gui_.title.current = screenTitle;
  gui_.title.selected = 0;
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

void TitleMenu::ShowSettingsMenu() {
  gui_.title.current = screenSettings;
  gui_.title.selected = 0;
  gui_.app->SetRoot(frame_, true);
  updateTitle(gui_);
}

int TitleMenu::Items() const {
  return LabelsFor(gui_.title.current, gui_.state.Joined(), gui_.state.CurrentSession().practice)
      .count;
}

void TitleMenu::Update(int selected) {
  const MenuLabels& labels =
      LabelsFor(gui_.title.current, gui_.state.Joined(), gui_.state.CurrentSession().practice);
  // All four entries are written even for the settings menu, whose empty fourth label replaces the
  // Quit left by the title menu.
  for (std::size_t i = 0; i < kMenuItems; ++i) {
    buttons_[i]->SetLabel(labels.buttons[i]);
    help_[i]->SetText(labels.help[i]);
  }
  // Only the focus is clamped: selected 3 on the settings menu focuses button 2, and
  // gui_.title.selected keeps its value.
  const int last = labels.count - 1;
  gui_.app->SetFocus(buttons_[static_cast<std::size_t>(std::clamp(selected, 0, last))]);
}

void TitleMenu::Select(int selected) {
  if (gui_.title.current == screenSettings)
    SelectOnSettings(selected);
  else
    SelectOnTitle(selected);
}

void TitleMenu::SelectOnTitle(int selected) {
  ClientState& state = gui_.state;
  // Items 2 and 3 act alike in both branches; a session changes what items 0 and 1 do. Other
  // numbers do nothing.
  if (state.Joined()) {
    if (selected == 0)
      setTitleVisible(gui_, false);
    else if (selected == 1)
      state.TryRequestJoin(JoinRequest{.kind = JoinKind::kLeave});
    else if (selected == 2)
      ShowSettingsMenu();
    else if (selected == 3)
      state.RequestShutdown();
  } else {
    if (selected == 0)
      gui_.game_list->Open();
    else if (selected == 1)
      state.TryRequestJoin(JoinRequest{kJoinPractice});
    else if (selected == 2)
      ShowSettingsMenu();
    else if (selected == 3)
      state.RequestShutdown();
  }
}

void TitleMenu::SelectOnSettings(int selected) {
  if (selected == 0)
    gui_.player_settings->Open();
  else if (selected == 1)
    gui_.game_settings->Open();
  else if (selected == 2)
    ShowTitleMenu();
}

std::optional<term::KeyEvent> TitleMenu::HandleKey(const term::KeyEvent& ev) {
  // While the question is open it gets each key first, so Tab or Enter cannot work the menu
  // beneath it.
  if (quit_->IsOpen()) return quit_->HandleKey(ev);
  const int last = Items() - 1;
  if (ev.key == term::kKeyTab || ev.key == term::kKeyDown || IsLetter(ev, U'j')) {
    StepSelection(gui_, 1, last);
  } else if (ev.key == term::kKeyBacktab || ev.key == term::kKeyUp || IsLetter(ev, U'k')) {
    StepSelection(gui_, -1, last);
  } else if (ev.key == term::kKeyEnter) {
    selectTitleButton(gui_);
  } else if (ev.key == term::kKeyEsc) {
    // Both menus share frame_, so going back needs new state and labels but no new root.
    if (gui_.title.current == screenSettings) {
      gui_.title.current = screenTitle;
      gui_.title.selected = 0;
      updateTitle(gui_);
    } else if (gui_.state.Joined()) {
      setTitleVisible(gui_, false);
    } else {
      quit_->Open();
    }
  } else {
    // A key the menu has no use for is handed back to the caller; nullopt means it was used up.
    return ev;
  }
  return std::nullopt;
}

}  // namespace quadrel::client
