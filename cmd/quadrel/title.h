#pragma once
// The title screens: showing and hiding them, the labels and focus of each screen, the keys
// of every title screen, what each menu item does, and the animated title (the name in
// block letters changing colour between two columns of falling, turning pieces).
//
// Threads. Everything taking a Gui runs on the terminal application's thread, except
// startTitleTask's task, which moves the side pieces on the client's clock (under each side
// playfield's lock) and asks the application for a frame; a frame is never queued while
// the previous one is still waiting, and none while the title is hidden.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/title_animation.h"
#include "cmd/quadrel/title_name.h"
#include "keybinding/table.h"
#include "pkg/base/error.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/rng.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

struct Gui;
class ClientState;
struct InputHooks;

// What the title, game list and settings screens keep beside Gui's widgets and title state
// (Gui::title_animation): the animation, how the game list is fetched, and the key-binding
// capture. Made once by initTitleAnimation.
struct TitleAnimation {
  // The three title playfields and the 44 side pieces (initTitleScreens).
  std::shared_ptr<mino::Matrix> left_matrix;
  std::shared_ptr<mino::Matrix> name_matrix;
  std::shared_ptr<mino::Matrix> right_matrix;
  TitlePieces pieces;
  // Turns of the side pieces (seeded anew each run); used only by the title task.
  mino::Pcg32 rng{0x7469746c65ULL, 1};
  std::shared_ptr<TitleTask> task;
  // Set while a frame is queued on the application and not drawn yet.
  std::shared_ptr<std::atomic<bool>> frame_queued = std::make_shared<std::atomic<bool>>(false);

  // How the game list is fetched (the client's io and clock); set before the title runs.
  GameListFetchEnv fetch;

  // The key-binding capture (settings.h).
  bool capturing = false;
  std::vector<keybinding::Keybinding> pending_bindings;
};

// Makes gui.title_animation: the playfields and pieces. Fails with
// "failed to set title block %s" or "failed to render title: failed to generate minos: %s"
// (fatal at start-up).
std::expected<void, Error> initTitleAnimation(Gui& gui);
// The same on a record of its own (tests).
std::expected<void, Error> initTitleAnimation(TitleAnimation& title);

// Where game list fetches connect from: the client's io (it must run for the whole run).
// Makes gui.title_animation first if nothing has.
void setGameListNetwork(Gui& gui, boost::asio::io_context& io, game::ConnSettings settings = {});

// Starts the title task on gui.clock (one frame at once when the title is shown, then one
// per 850 ms). Gui must outlive the task (it lives for the whole run); stopTitleTask ends it.
void startTitleTask(Gui& gui);
void stopTitleTask(Gui& gui);

// Shows the title (at the title menu, first item, a frame drawn at once) or the game screen.
void setTitleVisible(Gui& gui, ClientState& state, bool visible);
// Labels the menu buttons and help lines, and moves the focus, for the current screen and
// selected index.
void updateTitle(Gui& gui, const ClientState& state);
// Performs the selected item of the current screen; nothing while the title is hidden.
void selectTitleButton(Gui& gui, ClientState& state);
// A button handler: selects index, then selectTitleButton.
std::function<void()> selectTitleFunc(Gui& gui, ClientState& state, int index);
// The title screens' key table: nothing when the key is used, else the key to pass on.
std::optional<term::KeyEvent> handleTitleKey(Gui& gui, ClientState& state,
                                             const term::KeyEvent& ev);
// One frame: the name's colours move on, and the three title views are rewritten.
void renderTitle(Gui& gui);

// Fills the title's and the capture's entries of the key handler's hooks.
void setTitleInputHooks(Gui& gui, ClientState& state, InputHooks& hooks);

}  // namespace quadrel::client
