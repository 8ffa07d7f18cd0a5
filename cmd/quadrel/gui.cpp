#include "cmd/quadrel/gui.h"

#include <utility>

#include "cmd/quadrel/game_list.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/game_settings.h"
#include "cmd/quadrel/join_address.h"
#include "cmd/quadrel/new_game.h"
#include "cmd/quadrel/notice.h"
#include "cmd/quadrel/player_settings.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "toolkit/theme.h"

namespace quadrel::client {

Gui::Gui(ClientState& st, std::shared_ptr<clock::Clock> clk) : state(st), clock(std::move(clk)) {}

Gui::~Gui() {
  // The title task and any posted render refer to this record.
  if (backdrop) backdrop->StopTask();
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

  // 2. The application, with the mouse and the layout on every resize.
  g.app = std::make_shared<toolkit::Application>(env.clock, env.factory);
  if (env.screen) g.app->SetScreen(env.screen);
  g.app->EnableMouse();
  g.app->SetAfterResizeFunc(
      [&g](int width, int height) { g.game_screen->handleResize(width, height); });
  g.redraw = std::make_unique<RedrawRequester>(
      *g.app, [&g](unsigned bits) { g.game_screen->Render(bits); });

  // 3. The game screen.
  g.game_screen = std::make_unique<GameScreen>(g);

  // 4. Shown first: the title unless a server was given.
  g.title.title_visible = !skip_title;

  // 5 and 6. The title pieces (the only failure) and the title's views.
  auto backdrop = TitleBackdrop::Make(g);
  if (!backdrop) return std::unexpected(backdrop.error());
  g.backdrop = std::move(*backdrop);

  // 7. The title task.
  g.backdrop->StartTask();

  // 8 to 13. The title screens, each in its centring frame.
  g.title_menu = std::make_unique<TitleMenu>(g);
  g.game_list = std::make_unique<GameListScreen>(g);
  g.new_game = std::make_unique<NewGameForm>(g);
  g.join_address = std::make_unique<JoinAddressForm>(g);
  g.player_settings = std::make_unique<PlayerSettingsForm>(g);
  g.game_settings = std::make_unique<GameSettingsForm>(g);
  g.notice = std::make_unique<NoticeBox>(g);

  // The playfields, the game and the log report through these; neither ever blocks.
  state.SetDrawSink(g.redraw->Sink());
  state.SetMessageSink([weak = std::weak_ptr<Gui>(gui)](std::string line) {
    if (auto gp = weak.lock()) gp->game_screen->logMessage(line);
  });

  // 14. Every key goes to the client's key handler first.
  g.app->SetInputCapture(MakeKeyHandler(state, MakeInputHooks(g)));

  // 15. The first screen.
  if (skip_title) {
    g.game_screen->Show();
  } else {
    g.app->SetRoot(g.title_menu->Frame(), true);
    updateTitle(g);
  }

  // The terminal reports no size before its first change: lay out from the size at start.
  g.app->QueueUpdate([&g] {
    if (auto screen = g.app->GetScreen()) {
      term::Size size = screen->GetSize();
      g.game_screen->handleResize(size.width, size.height);
    }
  });

  // 16. Redraw requests reach the application through g.redraw (see redraw.h): there is no
  // task of their own, the first request after a render posts the next one.
  return gui;
}

InputHooks MakeInputHooks(Gui& gui) {
  InputHooks h;
  GameScreen& screen = *gui.game_screen;
  h.chat_open = [&screen] { return screen.ChatOpen(); };
  h.set_input_status = [&screen](bool on) { screen.setInputStatus(on); };
  h.chat_text = [&screen] { return screen.ChatText(); };
  h.toggle_details = [&screen] { screen.ToggleDetails(); };
  h.message_view = [&screen] { return screen.MessageView().get(); };
  h.log_height = [&screen] { return screen.LogHeight(); };
  h.help_open = [&screen] { return screen.Help().IsOpen(); };
  h.open_help = [&screen] { screen.Help().Open(); };
  h.help_keys = [&screen](const term::KeyEvent& ev) { screen.Help().HandleKey(ev); };
  auto table = gui.state.KeyBindings();
  if (table) h.bindings = [table](const term::KeyEvent& ev) { return table->Capture(ev); };
  SetTitleInputHooks(gui, h);
  return h;
}

}  // namespace quadrel::client
