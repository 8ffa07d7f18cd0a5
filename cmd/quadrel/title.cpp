/*
 * Runs the title: its menus, the routing of keys and clicks to the selected item, and the
 * animation behind them. The screen in gui.title.current and the row in gui.title.selected decide
 * everything; code that changes them calls updateTitle or sets the focus itself, so that the
 * widgets follow. Enter and button clicks meet in selectTitleButton, which handles the menus and
 * passes the other screens to their own functions. The animation task only moves the pieces and
 * queues a frame, and renderTitle draws it later on the application.
 */
#include "cmd/quadrel/title.h"

#include <array>
#include <random>
#include <string>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"
#include "cmd/quadrel/settings.h"

namespace quadrel::client {

namespace {

// The texts of the three menu rows, indexed alike in both arrays, so updateTitle can fill a button
// and its help line in one pass.
struct MenuLabels {
  std::array<const char*, 3> buttons;
  std::array<const char*, 3> help;  // nullptr: unchanged
};

// The settings and games screens have fixed labels. All other screens, the forms included, get the
// title's labels, which depend on whether a game has been joined. The tables are static, so the
// returned reference stays valid after the call.
const MenuLabels& LabelsFor(Screen screen, bool joined) {
  static const MenuLabels settings{{"Player Settings", "Game Settings", "Return"},
                                   {"\nChange name", "\nChange keybindings",
                                    "\nReturn to the last screen"}};
  static const MenuLabels games{{"New Game", "Join by IP", "Return"}, {nullptr, nullptr, nullptr}};
  static const MenuLabels in_game{{"Resume", "Settings", "Quit"},
                                  {"\nResume game in progress", "\nPlayer name, keybindings, etc.",
                                   "\nQuit game"}};
  static const MenuLabels before_game{{"Play", "Practice", "Settings"},
                                      {"\nPlay with others", "\nPlay alone",
                                       "\nPlayer name, keybindings, etc."}};
  if (screen == screenSettings) return settings;
  if (screen == screenGames) return games;
  return joined ? in_game : before_game;
}

bool IsRune(const term::KeyEvent& ev, char32_t lower) {
  // lower must be a letter from a to z for the arithmetic to give its capital: for j it is 106 -
  // 97 + 65 = 74, which is J.
  return ev.key == term::kKeyRune && (ev.rune == lower || ev.rune == lower - U'a' + U'A');
}

// Moves the selection within 0..last by one step.
void StepSelection(Gui& gui, const ClientState& state, int delta, int last) {
  int& s = gui.title.selected;
  // The selection stops at both ends and does not wrap: with last 2, a step down from 2 stays at
  // 2.
  if (delta > 0 && s < last) ++s;
  if (delta < 0 && s > 0) --s;
  updateTitle(gui, state);
}

void ShowSettingsMenu(Gui& gui, const ClientState& state) {
  gui.title.current = screenSettings;
  gui.title.selected = 0;
  gui.app->SetRoot(gui.w.title_frame, true);
  updateTitle(gui, state);
}

void ShowTitleMenu(Gui& gui, const ClientState& state) {
  gui.title.current = screenTitle;
  gui.title.selected = 0;
  gui.app->SetRoot(gui.w.title_frame, true);
  updateTitle(gui, state);
}

// Queues one frame on the application unless one is already waiting there.
void RequestTitleFrame(Gui& gui) {
  TitleAnimation& t = *gui.title_animation;
  // exchange sets the flag and returns its old value in one atomic step, so of two requests close
  // together only one queues a frame. renderTitle lowers the flag again.
  if (t.frame_queued->exchange(true)) return;
  gui.app->QueueUpdateDraw([&gui] { renderTitle(gui); });
}

}  // namespace

std::expected<void, Error> initTitleAnimation(TitleAnimation& title) {
  // Only the look of the title depends on it: a new sequence every run.
  std::random_device seed;
  // Two draws are joined into one 64-bit value, the first in the upper half, and a third is the
  // generator's second argument.
  title.rng = mino::Pcg32((std::uint64_t{seed()} << 32) | seed(), seed());
  title.left_matrix = newTitleMatrixSide();
  auto name = newTitleMatrixName();
  if (!name) return std::unexpected(name.error());
  title.name_matrix = *name;
  title.right_matrix = newTitleMatrixSide();
  auto pieces = MakeTitlePieces();
  if (!pieces) return std::unexpected(pieces.error());
  title.pieces = std::move(*pieces);
  return {};
}

std::expected<void, Error> initTitleAnimation(Gui& gui) {
  // Built aside and stored in gui only on success, so a failure leaves gui.title_animation as it
  // was and code that finds it set can count on all its matrices and pieces.
  auto title = std::make_shared<TitleAnimation>();
  if (auto made = initTitleAnimation(*title); !made) return made;
  gui.title_animation = std::move(title);
  return {};
}

void setGameListNetwork(Gui& gui, boost::asio::io_context& io, game::ConnSettings settings) {
  // The fetch settings live inside the animation object, so it is made here if nothing has made it
  // yet. If that fails, the settings are dropped.
  if (!gui.title_animation && !initTitleAnimation(gui)) return;
  gui.title_animation->fetch.io = &io;
  gui.title_animation->fetch.clock = gui.clock;
  gui.title_animation->fetch.conn_settings = std::move(settings);
}

void startTitleTask(Gui& gui) {
  // initTitleAnimation must have succeeded before this, because the pointer is used unchecked. A
  // second call finds the task and returns, so two tasks never step the same pieces.
  TitleAnimation& t = *gui.title_animation;
  if (t.task) return;
  t.task = std::make_shared<TitleTask>(
      gui.clock, [&gui] { return gui.title.title_visible.load(); },
      [&gui] {
        TitleAnimation& a = *gui.title_animation;
        StepTitleSide(*a.left_matrix, a.pieces.left, a.rng);
        StepTitleSide(*a.right_matrix, a.pieces.right, a.rng);
        RequestTitleFrame(gui);
      });
  t.task->Start();
}

void stopTitleTask(Gui& gui) {
  if (gui.title_animation && gui.title_animation->task) gui.title_animation->task->Stop();
}

void setTitleVisible(Gui& gui, ClientState& state, bool visible) {
  // A repeated call changes nothing, so asking to show a title that is already up does not throw
  // the user back to its first row.
  if (gui.title.title_visible.load() == visible) return;
  // Stored before Wake, because the woken task reads this flag to learn whether it should animate.
  gui.title.title_visible.store(visible);
  if (visible) {
    gui.title.current = screenTitle;
    gui.title.selected = 0;
    if (gui.title_animation && gui.title_animation->task) gui.title_animation->task->Wake();
    gui.app->SetRoot(gui.w.title_frame, true);
    updateTitle(gui, state);
  } else {
    gui.app->SetRoot(gui.w.game_grid, true);
    gui.app->SetFocus(nullptr);
  }
}

// Brings labels and focus in line with the current screen, row and join state. It changes neither
// the screen nor the row, so it can be called again at any time on the application's thread.
void updateTitle(Gui& gui, const ClientState& state) {
  Widgets& w = gui.w;
  const MenuLabels& labels = LabelsFor(gui.title.current, state.Joined());
  for (std::size_t i = 0; i < 3; ++i) {
    w.menu_buttons[i]->SetLabel(labels.buttons[i]);
    if (labels.help[i]) w.help_lines[i]->SetText(labels.help[i]);
  }
  const int s = gui.title.selected;
  auto focus = [&gui](toolkit::PrimitivePtr p) { gui.app->SetFocus(std::move(p)); };
  switch (gui.title.current) {
    case screenTitle:
    case screenSettings:
      // Any row other than 1 or 2 falls back to the first button, so the index stays inside the
      // array.
      focus(w.menu_buttons[s == 1 ? 1 : s == 2 ? 2 : 0]);
      break;
    case screenPlayerSettings:
      // The widgets have different pointer types, so each branch is converted to PrimitivePtr to
      // give the conditional one common type.
      focus(s == 1   ? toolkit::PrimitivePtr(w.player_cancel)
            : s == 2 ? toolkit::PrimitivePtr(w.player_save)
                     : toolkit::PrimitivePtr(w.player_name_field));
      break;
    case screenGameSettings:
      // Shows the pending choice, not the one in force, so the label follows each toggle before
      // Save.
      w.ghost_button->SetLabel(gui.title.pending_ghost_piece ? "Enabled" : "Disabled");
      if (s == 0) focus(w.ghost_button);
      else if (s >= 1 && s <= 6) focus(w.set_buttons[static_cast<std::size_t>(s - 1)]);
      else if (s == 7) focus(w.game_settings_cancel);
      else if (s == 8) focus(w.game_settings_save);
      break;
    case screenGames:
      // Row 0 is the game list, which takes no widget focus, so the buttons are shifted by one:
      // row 1 is menu button 0, row 3 is menu button 2. On the title and settings menus, row 0 is
      // button 0 itself.
      if (s >= 1 && s <= 3) focus(w.menu_buttons[static_cast<std::size_t>(s - 1)]);
      else focus(nullptr);
      break;
    case screenNewGame:
      focus(s == 1   ? toolkit::PrimitivePtr(w.player_limit_field)
            : s == 2 ? toolkit::PrimitivePtr(w.speed_limit_field)
            : s == 3 ? toolkit::PrimitivePtr(w.new_game_cancel)
            : s == 4 ? toolkit::PrimitivePtr(w.new_game_start)
                     : toolkit::PrimitivePtr(w.game_name_field));
      break;
  }
}

void selectTitleButton(Gui& gui, ClientState& state) {
  // A selection made while the title is hidden is ignored, so it cannot start a join or leave the
  // game unseen.
  if (!gui.title.title_visible.load()) return;
  TitleState& t = gui.title;
  switch (t.current) {
    case screenTitle:
      // The same row means different things before and after a join, and these branches must stay
      // in step with LabelsFor: row 2 is Quit when joined and Settings otherwise.
      if (state.Joined()) {
        if (t.selected == 0) setTitleVisible(gui, state, false);
        else if (t.selected == 1) ShowSettingsMenu(gui, state);
        else if (t.selected == 2) state.RequestShutdown();
      } else {
        if (t.selected == 0) {
          t.current = screenGames;
          t.selected = 0;
          t.selected_game = 0;
          refreshGameList(gui, state);
          renderGameList(gui);
          gui.app->SetRoot(gui.w.games_frame, true);
          gui.app->SetFocus(nullptr);
          updateTitle(gui, state);
        } else if (t.selected == 1) {
          // The title offers a join only until the first; a full queue cannot happen here.
          state.TryRequestJoin(JoinRequest{kJoinPractice});
        } else if (t.selected == 2) {
          ShowSettingsMenu(gui, state);
        }
      }
      break;
    case screenSettings:
      if (t.selected == 0) {
        // The field is filled again on each opening, so text left behind by Cancel does not come
        // back.
        resetPlayerSettingsForm(gui, state);
        t.current = screenPlayerSettings;
        t.selected = 0;
        gui.app->SetRoot(gui.w.player_settings_frame, true);
        gui.app->SetFocus(gui.w.player_name_field);
      } else if (t.selected == 1) {
        t.current = screenGameSettings;
        t.selected = 0;
        // Copied from the live setting on each opening, so a toggle that was never saved is
        // forgotten.
        t.pending_ghost_piece = t.ghost_piece.load();
        gui.app->SetRoot(gui.w.game_settings_frame, true);
        updateTitle(gui, state);
      } else if (t.selected == 2) {
        ShowTitleMenu(gui, state);
      }
      break;
    case screenPlayerSettings:
      selectPlayerSettingsItem(gui, state);
      break;
    case screenGameSettings:
      selectGameSettingsItem(gui, state);
      break;
    case screenGames:
      selectGameListItem(gui, state);
      break;
    case screenNewGame:
      selectNewGameItem(gui, state);
      break;
  }
}

std::function<void()> selectTitleFunc(Gui& gui, ClientState& state, int index) {
  // A click selects its row and then takes the same path as Enter. The closure holds references,
  // so gui and state must outlive the button that keeps it.
  return [&gui, &state, index] {
    gui.title.selected = index;
    selectTitleButton(gui, state);
  };
}

// Returns nothing when the key has been used up and the event itself when the title has no use for
// it, so the caller can pass it on.
std::optional<term::KeyEvent> handleTitleKey(Gui& gui, ClientState& state,
                                             const term::KeyEvent& ev) {
  TitleState& t = gui.title;
  const bool tab = ev.key == term::kKeyTab;
  const bool backtab = ev.key == term::kKeyBacktab;
  switch (t.current) {
    case screenTitle:
    case screenSettings:
      if (tab || ev.key == term::kKeyDown || IsRune(ev, U'j')) {
        StepSelection(gui, state, 1, 2);
      } else if (backtab || ev.key == term::kKeyUp || IsRune(ev, U'k')) {
        StepSelection(gui, state, -1, 2);
      } else if (ev.key == term::kKeyEnter) {
        selectTitleButton(gui, state);
      } else if (ev.key == term::kKeyEsc) {
        // Escape goes one level back: from settings to the title, from the title to the running
        // game, and with no game to return to it asks for shutdown.
        if (t.current == screenSettings) {
          t.current = screenTitle;
          t.selected = 0;
          updateTitle(gui, state);
        } else if (state.Joined()) {
          setTitleVisible(gui, state, false);
        } else {
          state.RequestShutdown();
        }
      } else {
        return ev;
      }
      return std::nullopt;
    case screenPlayerSettings:
    case screenGameSettings:
    case screenNewGame: {
      // The last row of each form: player settings end at Save on 2, game settings at Save on 8,
      // and the new game form at Start on 4. A row added to a form must be counted here and in
      // updateTitle.
      const int last = t.current == screenPlayerSettings ? 2 : t.current == screenGameSettings ? 8 : 4;
      // Unlike the menus, the forms do not take j, k or the arrow keys. These are returned to the
      // caller, so letters can still be typed into a text field.
      if (tab) {
        StepSelection(gui, state, 1, last);
      } else if (backtab) {
        StepSelection(gui, state, -1, last);
      } else if (ev.key == term::kKeyEnter) {
        selectTitleButton(gui, state);
      } else if (ev.key == term::kKeyEsc) {
        if (t.current == screenNewGame) {
          returnToGameList(gui, state);
        } else {
          ShowSettingsMenu(gui, state);
        }
      } else {
        return ev;
      }
      return std::nullopt;
    }
    case screenGames:
      if (tab || backtab) {
        // Row 0 is the list and rows 1 to 3 are the buttons. The list is drawn again because
        // updateTitle only moves the focus.
        StepSelection(gui, state, tab ? 1 : -1, 3);
        renderGameList(gui);
      } else if (ev.key == term::kKeyEnter) {
        selectTitleButton(gui, state);
      } else if (ev.key == term::kKeyEsc) {
        ShowTitleMenu(gui, state);
      } else {
        return handleGameListKey(gui, state, ev);
      }
      return std::nullopt;
  }
  return ev;
}

void renderTitle(Gui& gui) {
  TitleAnimation& t = *gui.title_animation;
  // Lowered before drawing, so a step that finishes during the drawing can queue another frame and
  // its changes are not left unseen.
  t.frame_queued->store(false);
  {
    // This lock has its own scope, so it is released before render_mu is taken and the two are
    // never held together here.
    std::lock_guard lock(*t.name_matrix);
    CycleTitleColorsL(*t.name_matrix);
  }
  // Held over all three views because they share gui.render_buffer: each pass renders one matrix
  // into it and copies it to a view before the next pass reuses it.
  std::lock_guard render(gui.render_mu);
  const std::array<std::pair<std::shared_ptr<mino::Matrix>, std::shared_ptr<toolkit::TextView>>, 3>
      views{{{t.name_matrix, gui.w.name_view},
             {t.left_matrix, gui.w.left_view},
             {t.right_matrix, gui.w.right_view}}};
  for (const auto& [matrix, view] : views) {
    // The span covers just this one pointer, which lets a single matrix go through a function that
    // takes several.
    renderMatrixes(gui, std::span<const std::shared_ptr<mino::Matrix>>(&matrix, 1));
    view->Clear();
    view->Write(gui.render_buffer);
  }
}

// Connects the input code to the title through closures that refer to gui and state, so both must
// outlive the hooks. The visibility hook reads the flag on each call and so follows later changes.
void setTitleInputHooks(Gui& gui, ClientState& state, InputHooks& hooks) {
  hooks.capturing = [&gui] { return capturingKeyBinding(gui); };
  hooks.capture = [&gui, &state](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    captureKeyBinding(gui, state, ev);
    return std::nullopt;
  };
  hooks.title_visible = [&gui] { return gui.title.title_visible.load(); };
  hooks.title_keys = [&gui, &state](const term::KeyEvent& ev) {
    return handleTitleKey(gui, state, ev);
  };
  hooks.set_title_visible = [&gui, &state](bool visible) { setTitleVisible(gui, state, visible); };
}

}  // namespace quadrel::client
