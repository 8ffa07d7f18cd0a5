/*
 * Routes keys, selections and redraws to the title screen that gui.title.current names. A key
 * enters through the hooks, passes HandleTitleKey to the current screen's HandleKey, and often
 * comes back through HandleFormKey, which moves gui.title.selected or performs the item.
 * setTitleVisible and ReturnToLobby open the title, and both set title_visible before they wake
 * the backdrop, because its task draws no frame while the flag is false.
 */
#include "cmd/quadrel/title.h"

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/game_settings.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/join_address.h"
#include "cmd/quadrel/new_game.h"
#include "cmd/quadrel/notice.h"
#include "cmd/quadrel/pause.h"
#include "cmd/quadrel/player_settings.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"

namespace quadrel::client {

// The title menu and the settings menu share one object, which is also the answer for a value
// outside the enum.
TitleScreen& CurrentTitleScreen(Gui& gui) {
  switch (gui.title.current) {
    case screenPlayerSettings:
      return *gui.player_settings;
    case screenGameSettings:
      return *gui.game_settings;
    case screenGames:
      return *gui.game_list;
    case screenNewGame:
      return *gui.new_game;
    case screenJoinAddress:
      return *gui.join_address;
    case screenTitle:
    case screenSettings:
      break;
  }
  return *gui.title_menu;
}

void setTitleVisible(Gui& gui, bool visible) {
  // A repeated call must change nothing: without this return, showing an open title would throw
  // the player back to the first item of the title menu.
  if (gui.title.title_visible.load() == visible) return;
  gui.title.title_visible.store(visible);
  // Practice alone waits while the menu is open.
  if (auto pause = gui.state.Pause()) pause->Set(GamePause::kMenu, visible);
  if (visible) {
    gui.title.current = screenTitle;
    gui.title.selected = 0;
    gui.backdrop->Wake();
    gui.app->SetRoot(gui.title_menu->Frame(), true);
    updateTitle(gui);
  } else {
    gui.notice->Forget();
    gui.game_screen->Show();
  }
}

// Unlike setTitleVisible, this leaves the practice pause as it is and doesn't wake a backdrop
// whose title is already open.
void ReturnToLobby(Gui& gui, const LobbyReturn& where) {
  gui.notice->Forget();
  gui.game_screen->setInputStatus(false);
  if (!gui.title.title_visible.load()) {
    gui.title.title_visible.store(true);
    gui.backdrop->Wake();
  }
  // A practice session or an empty address has no game list to go back to.
  if (where.practice || where.address.empty()) {
    gui.title_menu->ShowTitleMenu();
  } else {
    gui.state.SetServerAddress(where.address);
    gui.game_list->Open();
  }
  // Comes after the screen is opened, since the notice stands over it; the old notice was dropped
  // at the start.
  if (!where.reason.empty()) gui.notice->Show(where.reason);
}

void updateTitle(Gui& gui) { CurrentTitleScreen(gui).Update(gui.title.selected); }

void selectTitleButton(Gui& gui) {
  if (!gui.title.title_visible.load()) return;
  CurrentTitleScreen(gui).Select(gui.title.selected);
}

// The index is copied but gui is held by reference, so gui must outlive the button.
std::function<void()> selectTitleFunc(Gui& gui, int index) {
  return [&gui, index] {
    gui.title.selected = index;
    selectTitleButton(gui);
  };
}

std::optional<term::KeyEvent> HandleTitleKey(Gui& gui, const term::KeyEvent& ev) {
  // The application quits on it, whatever box is open.
  if (ev.key == term::kKeyCtrlC) return ev;
  // An open notice takes the keys before the screen beneath it, which therefore can't react while
  // it is covered.
  if (gui.notice->Showing()) return gui.notice->HandleKey(ev);
  return CurrentTitleScreen(gui).HandleKey(ev);
}

// Only the sign of delta counts, and the ends don't wrap: with last 3, a step of 1 from 3 stays at
// 3. The screen is updated even then.
void StepSelection(Gui& gui, int delta, int last) {
  int& s = gui.title.selected;
  if (delta > 0 && s < last) ++s;
  if (delta < 0 && s > 0) --s;
  updateTitle(gui);
}

std::optional<term::KeyEvent> HandleFormKey(Gui& gui, const term::KeyEvent& ev, int last,
                                            const std::function<void()>& back) {
  if (ev.key == term::kKeyTab || ev.key == term::kKeyDown) {
    StepSelection(gui, 1, last);
  } else if (ev.key == term::kKeyBacktab || ev.key == term::kKeyUp) {
    StepSelection(gui, -1, last);
  } else if (ev.key == term::kKeyEnter) {
    selectTitleButton(gui);
  } else if (ev.key == term::kKeyEsc) {
    back();
  } else {
    return ev;
  }
  return std::nullopt;
}

bool IsLetter(const term::KeyEvent& ev, char32_t lower) {
  // For lower U'q' the second test is 113 - 97 + 65 = 81, U'Q'. It holds only for a to z.
  return ev.key == term::kKeyRune && (ev.rune == lower || ev.rune == lower - U'a' + U'A');
}

void SetTitleInputHooks(Gui& gui, InputHooks& hooks) {
  hooks.capturing = [&gui] { return gui.game_settings->Capturing(); };
  // Every key is used up here, so a key pressed during capture never also acts on the form.
  hooks.capture = [&gui](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    gui.game_settings->Capture(ev);
    return std::nullopt;
  };
  hooks.title_visible = [&gui] { return gui.title.title_visible.load(); };
  hooks.title_keys = [&gui](const term::KeyEvent& ev) { return HandleTitleKey(gui, ev); };
  hooks.set_title_visible = [&gui](bool visible) { setTitleVisible(gui, visible); };
}

}  // namespace quadrel::client
