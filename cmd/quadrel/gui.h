#pragma once
// Every screen of the client, built once by initGUI: the game screen (own playfield, side
// panel, opponents, chat line, message view) and the title screens (title and settings
// menu, game list, new-game form, player and game settings), with the title state and the
// game-screen state they work on.
//
// WIDGETS ARE MADE ONCE AND LIVE FOR THE WHOLE RUN. initGUI creates every widget below; no
// code creates or destroys one afterwards. Screens are switched by making another grid the
// application's root, and texts, labels and focus change in place. Widgets are touched only
// on the terminal application's thread; other threads go through Application::QueueUpdate /
// QueueUpdateDraw, or, for redraws, through Gui::redraw (whose sink never blocks).
//
// Lock order (the one order for the shared render buffer and the playfields, everywhere):
//   game lock  ->  render lock  ->  playfield locks (in list order)  ->  piece / bag.
// The game lock is never held while rendering: the opponents are collected under it and
// released first. The side panel takes the render lock before the local playfield's lock
// (the combo and speed figures are read under both), so no path takes a playfield before
// the render lock. The message log lock is a leaf: nothing is taken while it is held.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/layout.h"
#include "cmd/quadrel/message_log.h"
#include "cmd/quadrel/redraw.h"
#include "pkg/clock/clock.h"
#include "pkg/base/error.h"
#include "pkg/wire/command.h"
#include "toolkit/application.h"
#include "toolkit/box.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/modal.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

// The title screen being shown (or shown next when the title is opened).
enum Screen : int {
  screenTitle = 0,           // title frame, title grid: title menu
  screenSettings = 1,        // title frame, title grid: settings menu
  screenPlayerSettings = 2,  // player settings frame
  screenGameSettings = 3,    // game settings frame
  screenGames = 4,           // game list frame
  screenNewGame = 5,         // new-game frame
};

// The title state. Touched on the application's thread, except title_visible, which the
// title task reads from its own.
struct TitleState {
  Screen current = screenTitle;
  int selected = 0;       // item of the current screen
  int selected_game = 0;  // row of the game list
  std::vector<game::ListedGame> listed_games;
  std::atomic<bool> title_visible{false};
  std::atomic<bool> ghost_piece{true};  // not saved: every run starts with it on
  bool pending_ghost_piece = false;     // being edited on the game settings screen
};

// State of the title animation (the title matrices, pieces and task), owned by the title
// screens' code; declared there.
struct TitleAnimation;

// The game screen's state. Layout values and the drawing scale change only in handleResize
// (application thread); the flags are atomics because the key handler and the renderer read
// them, and tests set them from the test thread.
struct GameScreenState {
  Layout layout;                   // from the last terminal size
  term::Size last_size{0, 0};      // {0, 0}: no layout yet
  std::atomic<int> scale{1};       // 1, 2 or 3; ClientState's when FixedScale
  std::atomic<bool> details{false};      // figures instead of names under playfields
  std::atomic<bool> chat_input{false};   // the chat line is open
  std::atomic<int> log_height{1};        // visible lines of the message view, >= 1
  std::atomic<int> capacity{0};          // opponents that fit
};

// The views, grids and buttons of every screen, by name.
struct Widgets {
  // Shared by all grids: an empty box that only paints the default background.
  std::shared_ptr<toolkit::Box> filler;

  // Game screen.
  std::shared_ptr<toolkit::Grid> game_grid;
  std::shared_ptr<toolkit::TextView> playfield_view;  // the player's own playfield
  std::shared_ptr<toolkit::TextView> side_view;       // next piece and figures
  std::shared_ptr<toolkit::TextView> opponents_view;  // the other players
  std::shared_ptr<toolkit::InputField> chat_field;
  std::shared_ptr<toolkit::TextView> message_view;

  // Shared by the title screens.
  std::shared_ptr<toolkit::TextView> name_view;   // block letters
  std::shared_ptr<toolkit::TextView> left_view;   // falling pieces
  std::shared_ptr<toolkit::TextView> right_view;  // falling pieces
  std::shared_ptr<toolkit::TextView> version_line;
  std::shared_ptr<toolkit::Grid> title_header;
  std::array<std::shared_ptr<toolkit::Button>, 3> menu_buttons;
  std::array<std::shared_ptr<toolkit::TextView>, 3> help_lines;
  // The message box shown by "Join by IP" and the key-binding capture.
  std::shared_ptr<toolkit::Modal> modal;

  // Title and settings menu.
  std::shared_ptr<toolkit::Grid> title_grid, title_frame;

  // Game list.
  std::shared_ptr<toolkit::TextView> status_line;
  std::shared_ptr<toolkit::TextView> game_list_view;
  std::shared_ptr<toolkit::Grid> game_list_buttons;
  std::shared_ptr<toolkit::Grid> games_grid, games_frame;

  // New-game form.
  std::shared_ptr<toolkit::InputField> game_name_field, player_limit_field, speed_limit_field;
  std::shared_ptr<toolkit::Button> new_game_cancel, new_game_start;
  std::shared_ptr<toolkit::Grid> new_game_grid, new_game_frame;

  // Player settings.
  std::shared_ptr<toolkit::InputField> player_name_field;
  std::shared_ptr<toolkit::Button> player_cancel, player_save;
  std::shared_ptr<toolkit::Grid> player_settings_grid, player_settings_frame;

  // Game settings.
  std::shared_ptr<toolkit::Button> ghost_button;
  std::array<std::shared_ptr<toolkit::Button>, 6> set_buttons;  // in the order of the rows
  std::shared_ptr<toolkit::Button> game_settings_cancel, game_settings_save;
  std::shared_ptr<toolkit::Grid> game_settings_grid, game_settings_frame;
};

// Everything the screens share. One per process (tests make their own); made by initGUI.
struct Gui {
  Gui(ClientState& state, std::shared_ptr<clock::Clock> clock);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  ClientState& state;
  std::shared_ptr<clock::Clock> clock;
  int fixed_scale = 0;  // the scale while state.FixedScale()
  std::shared_ptr<toolkit::Application> app;
  Widgets w;
  TitleState title;
  GameScreenState screen;
  std::shared_ptr<TitleAnimation> title_animation;  // set by the title screens' code

  // The shared render buffer and its lock (see the lock order above).
  std::mutex render_mu;
  std::string render_buffer;
  // What the game screen's matrix views show now (application thread): an unchanged text is
  // not written again, so an unchanged screen is not drawn again.
  struct Shown {
    std::string playfield, side, opponents;
  } shown;

  MessageLog log;
  // Coalesces redraw codes from every thread into one render per frame; its Sink() is the
  // DrawSink handed to the joined game (ClientState::SetDrawSink).
  std::unique_ptr<RedrawRequester> redraw;
};

// Where initGUI gets its time and its terminal.
struct GuiEnv {
  std::shared_ptr<clock::Clock> clock{};
  // The screen to run on (tests: a MemoryScreen); else factory makes one when Run starts.
  std::shared_ptr<term::Screen> screen{};
  toolkit::Application::ScreenFactory factory{};
  // Used only when state.FixedScale(): the fixed drawing scale (capped to 1..3); 0 takes
  // state.Scale().
  int scale = 0;
};

// Builds every widget and screen, wires the draw sink and message sink into state, registers
// the client's key handler (MakeKeyHandler with the screens' hooks) as the application's
// input capture, and shows the game screen (skip_title) or the title menu. Fails only when
// the title pieces cannot be made; the text is the one line to print before ending with
// status 1.
std::expected<std::shared_ptr<Gui>, Error> initGUI(ClientState& state, bool skip_title,
                                                   GuiEnv env);

// --- Game screen (application thread unless noted).

// Recomputes the layout from the terminal size; nothing when the size is unchanged.
void handleResize(Gui& gui, int width, int height);
// Opens or closes the chat line (any thread: the change runs on the application's thread).
void setInputStatus(Gui& gui, bool active);
// Appends one timestamped line to the message view. Any thread.
void logMessage(Gui& gui, std::string_view text);

// The message view follows the end of its text again (what a redraw of the messages does).
void drawMessages(Gui& gui);

// The hooks the key handler needs from the screens (see input.h).
InputHooks MakeInputHooks(Gui& gui);

}  // namespace quadrel::client
