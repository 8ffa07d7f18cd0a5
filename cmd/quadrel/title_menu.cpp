#include "cmd/quadrel/title_menu.h"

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

struct MenuLabels {
  std::array<const char*, 3> buttons;
  std::array<const char*, 3> help;
};

const MenuLabels& LabelsFor(Screen screen, bool joined) {
  static const MenuLabels settings{
      {"Player Settings", "Game Settings", "Return"},
      {"\nChange name", "\nChange keybindings", "\nReturn to the last screen"}};
  static const MenuLabels in_game{
      {"Resume", "Settings", "Quit"},
      {"\nResume game in progress", "\nPlayer name, keybindings, etc.", "\nQuit game"}};
  static const MenuLabels before_game{
      {"Play", "Practice", "Settings"},
      {"\nPlay with others", "\nPlay alone", "\nPlayer name, keybindings, etc."}};
  if (screen == screenSettings) return settings;
  return joined ? in_game : before_game;
}

}  // namespace

TitleMenu::TitleMenu(Gui& gui) : gui_(gui) {
  for (int i = 0; i < 3; ++i) {
    buttons_[i] = MenuButton();
    buttons_[i]->SetSelectedFunc(selectTitleFunc(gui, i));
    help_[i] = CentredText();
  }
  filler_ = std::make_shared<toolkit::Box>();
  grid_ = gui.backdrop->ScreenGrid({5, 3, 3, 3, 3, 3, 3}, 8);
  for (int i = 0; i < 3; ++i) {
    grid_->AddItem(buttons_[i], 1 + 2 * i, 1, 1, 1, 0, 0, false);
    grid_->AddItem(help_[i], 2 + 2 * i, 1, 1, 1, 0, 0, false);
  }
  // The items reach an eighth row: the rest of the height.
  grid_->AddItem(filler_, 7, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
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

void TitleMenu::Update(int selected) {
  const MenuLabels& labels = LabelsFor(gui_.title.current, gui_.state.Joined());
  for (std::size_t i = 0; i < 3; ++i) {
    buttons_[i]->SetLabel(labels.buttons[i]);
    help_[i]->SetText(labels.help[i]);
  }
  gui_.app->SetFocus(buttons_[selected == 1 ? 1 : selected == 2 ? 2 : 0]);
}

void TitleMenu::Select(int selected) {
  if (gui_.title.current == screenSettings)
    SelectOnSettings(selected);
  else
    SelectOnTitle(selected);
}

void TitleMenu::SelectOnTitle(int selected) {
  ClientState& state = gui_.state;
  if (state.Joined()) {
    if (selected == 0)
      setTitleVisible(gui_, false);
    else if (selected == 1)
      ShowSettingsMenu();
    else if (selected == 2)
      state.RequestShutdown();
  } else {
    if (selected == 0) {
      gui_.game_list->Open();
    } else if (selected == 1) {
      // The title offers a join only until the first; a full queue cannot happen here.
      state.TryRequestJoin(JoinRequest{kJoinPractice});
    } else if (selected == 2) {
      ShowSettingsMenu();
    }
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
  if (quit_->IsOpen()) return quit_->HandleKey(ev);
  if (ev.key == term::kKeyTab || ev.key == term::kKeyDown || IsLetter(ev, U'j')) {
    StepSelection(gui_, 1, 2);
  } else if (ev.key == term::kKeyBacktab || ev.key == term::kKeyUp || IsLetter(ev, U'k')) {
    StepSelection(gui_, -1, 2);
  } else if (ev.key == term::kKeyEnter) {
    selectTitleButton(gui_);
  } else if (ev.key == term::kKeyEsc) {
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
    return ev;
  }
  return std::nullopt;
}

}  // namespace quadrel::client
