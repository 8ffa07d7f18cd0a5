#pragma once
// The title screens as a whole: which one is shown and which of its items is selected,
// showing and hiding the title, and the calls that every title screen answers in its own way
// (labels and focus, performing the selected item, its keys). The screens themselves are
// title_menu.h (title and settings menu), game_list.h, new_game.h, join_address.h,
// player_settings.h and game_settings.h; the name and falling pieces around them are
// title_backdrop.h, the notice that can stand over any of them notice.h.
//
// Everything taking a Gui runs on the terminal application's thread; title_visible is also
// read by the title task.

#include <atomic>
#include <functional>
#include <optional>

#include "cmd/quadrel/client_state.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;
struct InputHooks;

// The title screen being shown (or shown next when the title is opened).
enum Screen : int {
  screenTitle = 0,           // title frame, title grid: title menu
  screenSettings = 1,        // title frame, title grid: settings menu
  screenPlayerSettings = 2,  // player settings frame
  screenGameSettings = 3,    // game settings frame
  screenGames = 4,           // game list frame
  screenNewGame = 5,         // new-game frame
  screenJoinAddress = 6,     // join-by-address frame
};

struct TitleState {
  Screen current = screenTitle;
  int selected = 0;  // item of the current screen
  std::atomic<bool> title_visible{false};
};

// What each title screen answers for the screen codes it stands for.
class TitleScreen {
 public:
  virtual ~TitleScreen() = default;
  // Labels and focus for the selected index.
  virtual void Update(int selected) = 0;
  // Performs the selected item; an index without an item does nothing.
  virtual void Select(int selected) = 0;
  // The screen's keys: nothing when the key is used, else the key to pass on to the focused
  // widget.
  virtual std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) = 0;
};

// The screen that stands for gui.title.current.
TitleScreen& CurrentTitleScreen(Gui& gui);

// Shows the title (at the title menu, first item, a frame of the backdrop at once) or the
// game screen.
void setTitleVisible(Gui& gui, bool visible);
// Labels and focus of the current screen for the selected index.
void updateTitle(Gui& gui);
// Back to the title screens after a session (application thread): the title menu, or the
// game list of the address (fetched anew), with the reason in a notice over it when there is
// one.
void ReturnToLobby(Gui& gui, const LobbyReturn& where);
// Performs the selected item of the current screen; nothing while the title is hidden.
void selectTitleButton(Gui& gui);
// A button handler: selects index, then selectTitleButton.
std::function<void()> selectTitleFunc(Gui& gui, int index);
// The current screen's keys: nothing when the key is used, else the key to pass on.
std::optional<term::KeyEvent> HandleTitleKey(Gui& gui, const term::KeyEvent& ev);

// Moves the selection within 0..last by one step and updates the title.
void StepSelection(Gui& gui, int delta, int last);
// The keys of a form with items 0..last: Tab and Down step forward, Backtab and Up back,
// Enter selects, Escape runs back; any other key is passed on (typing reaches the focused
// field).
std::optional<term::KeyEvent> HandleFormKey(Gui& gui, const term::KeyEvent& ev, int last,
                                            const std::function<void()>& back);
// A letter key, either case (lower is the lower-case letter).
bool IsLetter(const term::KeyEvent& ev, char32_t lower);

// Fills the title's and the key-binding capture's entries of the key handler's hooks.
void SetTitleInputHooks(Gui& gui, InputHooks& hooks);

}  // namespace quadrel::client
