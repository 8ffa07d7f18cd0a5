#include "cmd/quadrel/gui.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/title.h"
#include "toolkit/theme.h"

namespace quadrel::client {

namespace {

using toolkit::Button;
using toolkit::Grid;
using toolkit::InputField;
using toolkit::PrimitivePtr;
using toolkit::TextView;

constexpr std::string_view kChatHint =
    "Press Enter to chat, Z/X to rotate, arrow keys or HJKL to move/drop";
constexpr std::string_view kTabHint = "Previous: Shift+Tab - Next: Tab";

// The widget kinds of the screens.
std::shared_ptr<TextView> MatrixView() {
  auto v = std::make_shared<TextView>();
  v->SetScrollable(false)
      .SetTextAlign(toolkit::kAlignLeft)
      .SetWrap(false)
      .SetWordWrap(false)
      .SetDynamicColors(true);
  return v;
}

std::shared_ptr<TextView> LogView() {
  auto v = std::make_shared<TextView>();
  v->SetScrollable(true)
      .SetTextAlign(toolkit::kAlignLeft)
      .SetWrap(true)
      .SetWordWrap(true)
      .SetDynamicColors(false);
  return v;
}

std::shared_ptr<TextView> PlainText(std::string_view text = {}) {
  auto v = std::make_shared<TextView>();
  v->SetText(text);
  return v;
}

std::shared_ptr<TextView> CentredText(std::string_view text = {}) {
  auto v = PlainText(text);
  v->SetTextAlign(toolkit::kAlignCenter);
  return v;
}

std::shared_ptr<TextView> Caption(std::string_view text) {
  auto v = std::make_shared<TextView>();
  v->SetTextAlign(toolkit::kAlignCenter).SetWrap(false).SetWordWrap(false).SetDynamicColors(false);
  v->SetText(text);
  return v;
}

std::shared_ptr<TextView> ListView() {
  auto v = PlainText();
  v->SetDynamicColors(true);
  return v;
}

std::shared_ptr<Button> MenuButton(std::string label = {}) {
  auto b = std::make_shared<Button>(std::move(label));
  b->SetLabelColor(term::kWhite).SetBackgroundColorActivated(term::kWhite);
  return b;
}

std::shared_ptr<InputField> FormField(int width) {
  auto f = std::make_shared<InputField>();
  f->SetFieldWidth(width).SetFieldTextColor(term::kWhite);
  return f;
}

std::shared_ptr<Grid> Centred(const std::shared_ptr<Grid>& inner) {
  auto frame = std::make_shared<Grid>();
  frame->SetColumns({-1, 80, -1}).SetRows({-1, 24, -1});
  frame->AddItem(inner, 1, 1, 1, 1, 0, 0, true);
  return frame;
}

// Label and field, each half of the row.
std::shared_ptr<Grid> LabelRow(std::string_view label, const PrimitivePtr& field) {
  auto row = std::make_shared<Grid>();
  row->AddItem(PlainText(label), 0, 0, 1, 1, 0, 0, false);
  row->AddItem(field, 0, 1, 1, 1, 0, 0, true);
  return row;
}

// Columns -1, 10, 1, 10, -1 with the two buttons in columns 1 and 3.
std::shared_ptr<Grid> ButtonPair(const PrimitivePtr& left, const PrimitivePtr& right) {
  auto row = std::make_shared<Grid>();
  row->SetColumns({-1, 10, 1, 10, -1});
  row->AddItem(left, 0, 1, 1, 1, 0, 0, false);
  row->AddItem(right, 0, 3, 1, 1, 0, 0, false);
  return row;
}

// A title screen grid: columns -1, 34, -1, the side views over all rows (span: the rows the
// items reach, which may be one more than the sizes list), the header on top.
std::shared_ptr<Grid> TitleScreenGrid(Widgets& w, std::vector<int> rows, int span = 0) {
  auto g = std::make_shared<Grid>();
  int n = span > 0 ? span : static_cast<int>(rows.size());
  g->SetColumns({-1, 34, -1}).SetRows(std::move(rows));
  g->AddItem(w.left_view, 0, 0, n, 1, 0, 0, false);
  g->AddItem(w.right_view, 0, 2, n, 1, 0, 0, false);
  g->AddItem(w.title_header, 0, 1, 1, 1, 0, 0, false);
  return g;
}

// Runs the draw functions the redraw bits ask for; asks for a frame when a view changed.
void Render(Gui& gui, unsigned bits) {
  bool changed = false;
  if (bits & kRedrawPlayerBit) changed |= renderPlayerGUI(gui);
  if (bits & kRedrawOpponentsBit) changed |= renderMultiplayerGUI(gui);
  if (bits & kRedrawMessagesBit) {
    drawMessages(gui);
    changed = true;  // a line was written
  }
  if (changed) gui.app->Draw();
}

void BuildGameScreen(Gui& gui) {
  Widgets& w = gui.w;
  w.chat_field = std::make_shared<InputField>();
  w.chat_field->SetLabel("> ")
      .SetFieldWidth(0)
      .SetFieldBackgroundColor(term::Color::Default())
      .SetFieldTextColor(term::Color::Default());
  w.chat_field->SetText(std::string(kChatHint));
  // Keys reach the chat field only while the chat line is open.
  w.chat_field->SetInputCapture([&gui](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    if (gui.screen.chat_input.load()) return ev;
    return std::nullopt;
  });
  w.filler = std::make_shared<toolkit::Box>();
  w.game_grid = std::make_shared<Grid>();
  w.game_grid->SetBorders(false);
  w.playfield_view = MatrixView();
  w.side_view = MatrixView();
  w.opponents_view = MatrixView();
  w.message_view = LogView();
  Grid& g = *w.game_grid;
  g.AddItem(w.filler, 0, 0, 1, 4, 0, 0, false);
  g.AddItem(w.playfield_view, 1, 1, 1, 1, 0, 0, false);
  g.AddItem(w.side_view, 1, 2, 1, 1, 0, 0, false);
  g.AddItem(w.opponents_view, 1, 3, 1, 1, 0, 0, false);
  g.AddItem(w.chat_field, 2, 1, 1, 3, 0, 0, false);
  g.AddItem(w.message_view, 3, 1, 1, 3, 0, 0, false);
}

void BuildTitleScreens(Gui& gui) {
  Widgets& w = gui.w;
  ClientState& state = gui.state;

  // Step 8: menu buttons, help lines, version line, header, title grid.
  for (int i = 0; i < 3; ++i) {
    w.menu_buttons[i] = MenuButton();
    // On the game list index 0 is the list itself, so its buttons are 1 to 3.
    w.menu_buttons[i]->SetSelectedFunc([&gui, &state, i] {
      gui.title.selected = gui.title.current == screenGames ? i + 1 : i;
      selectTitleButton(gui, state);
    });
    w.help_lines[i] = CentredText();
  }
  // "v" stands in the 28th column.
  w.version_line = PlainText(fmt::format("{:<27}v{}", " ", state.Version()));
  w.title_header = std::make_shared<Grid>();
  w.title_header->SetRows({3, 2});
  w.title_header->AddItem(w.name_view, 0, 0, 1, 1, 0, 0, false);
  w.title_header->AddItem(w.version_line, 1, 0, 1, 1, 0, 0, false);
  w.title_grid = TitleScreenGrid(w, {5, 3, 3, 3, 3, 3, 3}, 8);
  for (int i = 0; i < 3; ++i) {
    w.title_grid->AddItem(w.menu_buttons[i], 1 + 2 * i, 1, 1, 1, 0, 0, false);
    w.title_grid->AddItem(w.help_lines[i], 2 + 2 * i, 1, 1, 1, 0, 0, false);
  }
  // The items reach an eighth row: the rest of the height.
  w.title_grid->AddItem(w.filler, 7, 1, 1, 1, 0, 0, false);

  // Step 9: game list.
  w.status_line = CentredText();
  w.game_list_view = ListView();
  w.game_list_buttons = std::make_shared<Grid>();
  w.game_list_buttons->SetColumns({-1, 1, -1, 1, -1});
  for (int i = 0; i < 3; ++i)
    w.game_list_buttons->AddItem(w.menu_buttons[i], 0, 2 * i, 1, 1, 0, 0, false);
  w.games_grid = TitleScreenGrid(w, {5, 1, 14, 1, 3});
  w.games_grid->AddItem(w.status_line, 1, 1, 1, 1, 0, 0, false);
  w.games_grid->AddItem(w.game_list_view, 2, 1, 1, 1, 0, 0, false);
  w.games_grid->AddItem(w.game_list_buttons, 3, 1, 1, 1, 0, 0, false);
  w.games_grid->AddItem(Caption("\nRefresh: R\nPrevious: Shift+Tab - Next: Tab"), 4, 1, 1, 1, 0,
                        0, false);

  // Step 10: new-game form.
  w.new_game_cancel = MenuButton("Cancel");
  w.new_game_start = MenuButton("Start");
  w.new_game_cancel->SetSelectedFunc(selectTitleFunc(gui, state, 3));
  w.new_game_start->SetSelectedFunc(selectTitleFunc(gui, state, 4));
  auto new_game_buttons = ButtonPair(w.new_game_cancel, w.new_game_start);
  w.game_name_field = FormField(0);
  w.player_limit_field = FormField(3);
  w.speed_limit_field = FormField(3);
  w.player_limit_field->SetAcceptanceFunc(toolkit::AcceptDigits(3));
  w.speed_limit_field->SetAcceptanceFunc(toolkit::AcceptDigits(3));
  resetNewGameInputs(gui);
  w.new_game_grid = TitleScreenGrid(w, {5, 2, 1, 1, 1, 1, 1, 1, 1, -1, 3});
  w.new_game_grid->AddItem(Caption("New Game"), 1, 1, 1, 1, 0, 0, false);
  w.new_game_grid->AddItem(LabelRow("Name", w.game_name_field), 2, 1, 1, 1, 0, 0, false);
  w.new_game_grid->AddItem(LabelRow("Player Limit", w.player_limit_field), 4, 1, 1, 1, 0, 0,
                           false);
  w.new_game_grid->AddItem(LabelRow("Speed Limit", w.speed_limit_field), 6, 1, 1, 1, 0, 0,
                           false);
  w.new_game_grid->AddItem(new_game_buttons, 8, 1, 1, 1, 0, 0, false);
  w.new_game_grid->AddItem(
      Caption("\nLimits set to zero are disabled\nPrevious: Shift+Tab - Next: Tab"), 10, 1, 1, 1,
      0, 0, false);

  // Step 11: player settings.
  w.player_name_field = FormField(11);
  w.player_name_field->SetAcceptanceFunc(
      [](std::string_view text, char32_t) { return text.size() <= 10; });
  w.player_cancel = MenuButton("Cancel");
  w.player_save = MenuButton("Save");
  w.player_cancel->SetSelectedFunc(selectTitleFunc(gui, state, 1));
  w.player_save->SetSelectedFunc(selectTitleFunc(gui, state, 2));
  w.player_settings_grid = TitleScreenGrid(w, {5, 2, 1, 1, -1, 1, 1, 1});
  w.player_settings_grid->AddItem(Caption("Player Settings"), 1, 1, 1, 1, 0, 0, false);
  w.player_settings_grid->AddItem(LabelRow("Name", w.player_name_field), 3, 1, 1, 1, 0, 0,
                                  false);
  w.player_settings_grid->AddItem(ButtonPair(w.player_cancel, w.player_save), 5, 1, 1, 1, 0, 0,
                                  false);
  w.player_settings_grid->AddItem(Caption(kTabHint), 7, 1, 1, 1, 0, 0, false);

  // Step 12: game settings.
  w.ghost_button = MenuButton();
  w.ghost_button->SetSelectedFunc(selectTitleFunc(gui, state, 0));
  auto ghost_row = std::make_shared<Grid>();
  ghost_row->SetColumns({19, -1});
  ghost_row->AddItem(PlainText("Ghost Piece"), 0, 0, 1, 1, 0, 0, false);
  ghost_row->AddItem(w.ghost_button, 0, 1, 1, 1, 0, 0, false);
  static constexpr std::string_view kBindingLabels[6] = {"Rotate CCW", "Rotate CW",  "Move Left",
                                                         "Move Right", "Soft Drop", "Hard Drop"};
  std::array<std::shared_ptr<Grid>, 6> binding_rows;
  for (int i = 0; i < 6; ++i) {
    w.set_buttons[i] = MenuButton("Set");
    w.set_buttons[i]->SetSelectedFunc(selectTitleFunc(gui, state, i + 1));
    binding_rows[i] = std::make_shared<Grid>();
    binding_rows[i]->SetColumns({27, -1});
    binding_rows[i]->AddItem(PlainText(kBindingLabels[i]), 0, 0, 1, 1, 0, 0, false);
    binding_rows[i]->AddItem(w.set_buttons[i], 0, 1, 1, 1, 0, 0, false);
  }
  w.game_settings_cancel = MenuButton("Cancel");
  w.game_settings_save = MenuButton("Save");
  w.game_settings_cancel->SetSelectedFunc(selectTitleFunc(gui, state, 7));
  w.game_settings_save->SetSelectedFunc(selectTitleFunc(gui, state, 8));
  std::vector<int> rows{5, 2};
  rows.insert(rows.end(), 15, 1);
  rows.push_back(-1);
  w.game_settings_grid = TitleScreenGrid(w, std::move(rows));
  Grid& gs = *w.game_settings_grid;
  gs.AddItem(Caption("Game Settings"), 1, 1, 1, 1, 0, 0, false);
  gs.AddItem(Caption("Options"), 3, 1, 1, 1, 0, 0, false);
  // Added at row 4 and again at row 5: the later placement is the one shown.
  gs.AddItem(ghost_row, 4, 1, 1, 1, 0, 0, false);
  gs.AddItem(ghost_row, 5, 1, 1, 1, 0, 0, false);
  gs.AddItem(Caption("Keybindings"), 7, 1, 1, 1, 0, 0, false);
  for (int i = 0; i < 6; ++i) gs.AddItem(binding_rows[i], 9 + i, 1, 1, 1, 0, 0, false);
  gs.AddItem(ButtonPair(w.game_settings_cancel, w.game_settings_save), 16, 1, 1, 1, 0, 0, false);
  gs.AddItem(Caption("\nPrevious: Shift+Tab - Next: Tab"), 17, 1, 1, 1, 0, 0, false);

  // Step 13: the centring frames.
  w.title_frame = Centred(w.title_grid);
  w.games_frame = Centred(w.games_grid);
  w.new_game_frame = Centred(w.new_game_grid);
  w.player_settings_frame = Centred(w.player_settings_grid);
  w.game_settings_frame = Centred(w.game_settings_grid);
  w.modal = std::make_shared<toolkit::Modal>();
}

}  // namespace

Gui::Gui(ClientState& st, std::shared_ptr<clock::Clock> clk) : state(st), clock(std::move(clk)) {}

Gui::~Gui() {
  // The title task and any posted render refer to this record.
  if (title_animation) stopTitleTask(*this);
  redraw.reset();
}

std::expected<std::shared_ptr<Gui>, Error> initGUI(ClientState& state, bool skip_title,
                                                   GuiEnv env) {
  // 1. Grids, boxes and texts draw on the terminal's own colours.
  toolkit::Theme& theme = toolkit::Styles();
  theme.PrimitiveBackgroundColor = term::Color::Default();
  theme.BorderColor = term::Color::Default();
  theme.TitleColor = term::Color::Default();
  theme.PrimaryTextColor = term::Color::Default();

  auto gui = std::make_shared<Gui>(state, env.clock);
  Gui& g = *gui;
  g.fixed_scale = env.scale > 0 ? env.scale : state.Scale();
  g.screen.scale = state.FixedScale() ? std::clamp(g.fixed_scale, 1, 3) : 1;

  // 2. The application, with the mouse and the layout on every resize.
  g.app = std::make_shared<toolkit::Application>(env.clock, env.factory);
  if (env.screen) g.app->SetScreen(env.screen);
  g.app->EnableMouse();
  g.app->SetAfterResizeFunc([&g](int width, int height) { handleResize(g, width, height); });
  g.redraw = std::make_unique<RedrawRequester>(*g.app, [&g](unsigned bits) { Render(g, bits); });

  // 3. The game screen.
  BuildGameScreen(g);

  // 4. Shown first: the title unless a server was given.
  g.title.title_visible = !skip_title;

  // 5. The title pieces (the only failure).
  if (auto made = initTitleAnimation(g); !made) return std::unexpected(made.error());

  // 6. The title's views.
  g.w.name_view = MatrixView();
  g.w.left_view = MatrixView();
  g.w.right_view = MatrixView();

  // 7. The title task.
  startTitleTask(g);

  // 8 to 13. The title screens and their frames.
  BuildTitleScreens(g);

  // The playfields, the game and the log report through these; neither ever blocks.
  state.SetDrawSink(g.redraw->Sink());
  state.SetMessageSink([weak = std::weak_ptr<Gui>(gui)](std::string line) {
    if (auto gp = weak.lock()) logMessage(*gp, line);
  });

  // 14. Every key goes to the client's key handler first.
  g.app->SetInputCapture(MakeKeyHandler(state, MakeInputHooks(g)));

  // 15. The first screen.
  if (skip_title) {
    g.app->SetRoot(g.w.game_grid, true);
    g.app->SetFocus(nullptr);
  } else {
    g.app->SetRoot(g.w.title_frame, true);
    updateTitle(g, state);
  }

  // The terminal reports no size before its first change: lay out from the size at start.
  g.app->QueueUpdate([&g] {
    if (auto screen = g.app->GetScreen()) {
      term::Size size = screen->GetSize();
      handleResize(g, size.width, size.height);
    }
  });

  // 16. Redraw requests reach the application through g.redraw (see redraw.h): there is no
  // draw task of its own, the first request after a render posts the next one.
  return gui;
}

void handleResize(Gui& gui, int width, int height) {
  GameScreenState& s = gui.screen;
  if (s.last_size == term::Size{width, height}) return;
  s.last_size = {width, height};
  int scale = gui.state.FixedScale() ? std::clamp(gui.fixed_scale, 1, 3)
                                     : ScaleForSize(width, height);
  s.layout = ComputeLayout(width, height, scale);
  s.scale = s.layout.scale;
  s.capacity = s.layout.capacity;
  s.log_height = s.layout.log_height;
  // A margin or chat row of 0 takes no cells (a 0 would be a proportional share).
  std::vector<int> rows = s.layout.rows;
  for (int& r : rows)
    if (r == 0) r = Grid::kCollapsed;
  gui.w.game_grid->SetRows(std::move(rows)).SetColumns(s.layout.columns);
  gui.redraw->Request(event::DrawObject::DrawAll);
}

void setInputStatus(Gui& gui, bool active) {
  if (gui.screen.chat_input.exchange(active) == active) return;
  gui.app->QueueUpdateDraw([&gui, active] {
    gui.w.chat_field->SetText("");
    gui.app->SetFocus(active ? PrimitivePtr(gui.w.chat_field) : nullptr);
  });
}

void logMessage(Gui& gui, std::string_view text) {
  gui.log.Append(gui.clock->WallNow(), text, [&gui](const std::string& line) {
    gui.w.message_view->Write(line);
    gui.redraw->Request(event::DrawObject::DrawMessages);
  });
}

void drawMessages(Gui& gui) {
  if (gui.w.message_view->IsScrollable()) gui.w.message_view->ScrollToEnd();
}

InputHooks MakeInputHooks(Gui& gui) {
  InputHooks h;
  h.chat_open = [&gui] { return gui.screen.chat_input.load(); };
  h.set_input_status = [&gui](bool on) { setInputStatus(gui, on); };
  h.chat_text = [&gui] { return gui.w.chat_field->GetText(); };
  h.toggle_details = [&gui] {
    gui.screen.details = !gui.screen.details;
    gui.redraw->Request(event::DrawObject::DrawAll);
  };
  h.message_view = [&gui] { return gui.w.message_view.get(); };
  h.log_height = [&gui] { return gui.screen.log_height.load(); };
  auto table = gui.state.KeyBindings();
  if (table) h.bindings = [table](const term::KeyEvent& ev) { return table->Capture(ev); };
  setTitleInputHooks(gui, gui.state, h);
  return h;
}

}  // namespace quadrel::client
