#pragma once
// The client's screens, built once by initGUI: the game screen (game_screen.h) and the title
// screens (title.h: the title and settings menu, the game list, the new-game form, player
// and game settings) around the title backdrop, with what they share: the application, the
// title state, the render buffer and the redraw requests.
//
// WIDGETS ARE MADE ONCE AND LIVE FOR THE WHOLE RUN. Each screen makes its own widgets when
// initGUI builds it; no code creates or destroys one afterwards. Screens are switched by
// making another grid the application's root, and texts, labels and focus change in place.
// Widgets are touched only on the terminal application's thread; other threads go through
// Application::QueueUpdate / QueueUpdateDraw, or, for redraws, through Gui::redraw (whose
// sink never blocks). A screen reads the join loop's state only through the client state's
// published values.
//
// Lock order (the one order for the shared render buffer and the playfields, everywhere):
//   game lock  ->  render lock  ->  playfield locks (in list order)  ->  piece / bag.
// The game lock is never held while rendering: the opponents are collected under it and
// released first. The side panel takes the render lock before the local playfield's lock
// (the combo and speed figures are read under both), so no path takes a playfield before
// the render lock. The message log lock is a leaf: nothing is taken while it is held.

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/redraw.h"
#include "cmd/quadrel/title.h"
#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "toolkit/application.h"

namespace quadrel::client {

class GameScreen;
class TitleBackdrop;
class TitleMenu;
class GameListScreen;
class NewGameForm;
class JoinAddressForm;
class NoticeBox;
class PlayerSettingsForm;
class GameSettingsForm;

// The one text buffer all playfield rendering uses, and its lock (see the lock order above).
struct RenderBuffer {
  std::mutex mu;
  std::string text;
};

// Everything the screens share, and the screens. One per process (tests make their own);
// made by initGUI.
struct Gui {
  Gui(ClientState& state, std::shared_ptr<clock::Clock> clock);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  ClientState& state;
  std::shared_ptr<clock::Clock> clock;
  int fixed_scale = 0;  // the scale while state.FixedScale()
  std::shared_ptr<toolkit::Application> app;
  TitleState title;
  RenderBuffer render;
  // Coalesces redraw requests from every thread into one render per frame; its Sink() is the
  // draw sink handed to the joined game (ClientState::SetDrawSink).
  std::unique_ptr<RedrawRequester> redraw;

  std::unique_ptr<GameScreen> game_screen;
  std::unique_ptr<TitleBackdrop> backdrop;
  std::unique_ptr<TitleMenu> title_menu;
  std::unique_ptr<GameListScreen> game_list;
  std::unique_ptr<NewGameForm> new_game;
  std::unique_ptr<JoinAddressForm> join_address;
  std::unique_ptr<PlayerSettingsForm> player_settings;
  std::unique_ptr<GameSettingsForm> game_settings;
  std::unique_ptr<NoticeBox> notice;
};

// Where initGUI gets its time and its terminal.
struct GuiEnv {
  std::shared_ptr<clock::Clock> clock{};
  // The screen to run on (tests: a MemoryScreen); else factory makes one when Run starts.
  std::shared_ptr<term::Screen> screen{};
  toolkit::Application::ScreenFactory factory{};
  // Used only when state.FixedScale(): the fixed rendering scale (capped to 1..3); 0 takes
  // state.Scale().
  int scale = 0;
};

// Builds every screen, wires the draw sink and message sink into state, registers the
// client's key handler (MakeKeyHandler with the screens' hooks) as the application's input
// capture, and shows the game screen (skip_title) or the title menu. Fails only when the
// title pieces cannot be made; the text is the one line to print before ending with status 1.
std::expected<std::shared_ptr<Gui>, Error> initGUI(ClientState& state, bool skip_title, GuiEnv env);

// The hooks the key handler needs from the screens (see input.h).
InputHooks MakeInputHooks(Gui& gui);

}  // namespace quadrel::client
