#include "cmd/quadrel/gui.h"

#include <utility>

namespace quadrel::client {

Gui::Gui(ClientState& st, std::shared_ptr<clock::Clock> clk) : state(st), clock(std::move(clk)) {}

Gui::~Gui() = default;

std::expected<std::shared_ptr<Gui>, Error> initGUI(ClientState& state, bool skip_title,
                                                   toolkit::KeyFilter key_handler, GuiEnv env) {
  auto gui = std::make_shared<Gui>(state, env.clock);
  gui->app = std::make_shared<toolkit::Application>(env.clock, env.factory);
  if (env.screen) gui->app->SetScreen(env.screen);
  Widgets& w = gui->w;
  w.filler = std::make_shared<toolkit::Box>();
  w.game_grid = std::make_shared<toolkit::Grid>();
  for (auto* v : {&w.playfield_view, &w.side_view, &w.opponents_view, &w.message_view, &w.name_view,
                  &w.left_view, &w.right_view, &w.version_line, &w.status_line, &w.game_list_view})
    *v = std::make_shared<toolkit::TextView>();
  for (auto& h : w.help_lines) h = std::make_shared<toolkit::TextView>();
  for (auto& b : w.menu_buttons) b = std::make_shared<toolkit::Button>();
  for (auto& b : w.set_buttons) b = std::make_shared<toolkit::Button>("Set");
  for (auto* f : {&w.chat_field, &w.game_name_field, &w.player_limit_field, &w.speed_limit_field,
                  &w.player_name_field})
    *f = std::make_shared<toolkit::InputField>();
  for (auto* g : {&w.title_header, &w.title_grid, &w.title_frame, &w.game_list_buttons,
                  &w.games_grid, &w.games_frame, &w.new_game_grid, &w.new_game_frame,
                  &w.player_settings_grid, &w.player_settings_frame, &w.game_settings_grid,
                  &w.game_settings_frame})
    *g = std::make_shared<toolkit::Grid>();
  w.new_game_cancel = std::make_shared<toolkit::Button>("Cancel");
  w.new_game_start = std::make_shared<toolkit::Button>("Start");
  w.player_cancel = std::make_shared<toolkit::Button>("Cancel");
  w.player_save = std::make_shared<toolkit::Button>("Save");
  w.ghost_button = std::make_shared<toolkit::Button>();
  w.game_settings_cancel = std::make_shared<toolkit::Button>("Cancel");
  w.game_settings_save = std::make_shared<toolkit::Button>("Save");
  w.modal = std::make_shared<toolkit::Modal>();
  gui->title.title_visible = !skip_title;
  gui->app->SetInputCapture(std::move(key_handler));
  gui->app->SetRoot(skip_title ? toolkit::PrimitivePtr(w.game_grid) : w.title_frame, true);
  gui->redraw = std::make_unique<DrawRequester>(*gui->app, [](unsigned) {});
  return gui;
}

void handleResize(Gui&, int, int) {}
void setInputStatus(Gui& gui, bool active) { gui.screen.chat_input = active; }
void logMessage(Gui&, std::string_view) {}
void drawAll(Gui&) {}
void drawMessages(Gui&) {}
void drawPlayerMatrix(Gui&) {}
void drawMultiplayerMatrixes(Gui&) {}

InputHooks MakeInputHooks(Gui& gui) {
  InputHooks h;
  h.chat_open = [&gui] { return gui.screen.chat_input.load(); };
  h.set_input_status = [&gui](bool on) { setInputStatus(gui, on); };
  h.title_visible = [&gui] { return gui.title.title_visible.load(); };
  h.toggle_details = [&gui] { gui.screen.details = !gui.screen.details; };
  h.message_view = [&gui] { return gui.w.message_view.get(); };
  h.log_height = [&gui] { return gui.screen.log_height.load(); };
  h.chat_text = [&gui] { return gui.w.chat_field->GetText(); };
  return h;
}

}  // namespace quadrel::client
