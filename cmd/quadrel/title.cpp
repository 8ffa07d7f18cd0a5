#include "cmd/quadrel/title.h"

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/input.h"

namespace quadrel::client {

std::expected<void, Error> initTitleAnimation(TitleAnimation& title) {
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
  auto title = std::make_shared<TitleAnimation>();
  if (auto made = initTitleAnimation(*title); !made) return made;
  gui.title_animation = std::move(title);
  return {};
}

void setGameListNetwork(Gui& gui, boost::asio::io_context& io, game::ConnSettings settings) {
  gui.title_animation->fetch.io = &io;
  gui.title_animation->fetch.clock = gui.clock;
  gui.title_animation->fetch.conn_settings = std::move(settings);
}

// The screen handlers are filled in with the screen layout.
void startTitleTask(Gui&) {}
void stopTitleTask(Gui&) {}
void setTitleVisible(Gui&, ClientState&, bool) {}
void updateTitle(Gui&, const ClientState&) {}
void selectTitleButton(Gui&, ClientState&) {}
std::function<void()> selectTitleFunc(Gui& gui, ClientState& state, int) {
  return [&gui, &state] { selectTitleButton(gui, state); };
}
std::optional<term::KeyEvent> handleTitleKey(Gui&, ClientState&, const term::KeyEvent& ev) {
  return ev;
}
void renderTitle(Gui&) {}
void setTitleInputHooks(Gui&, ClientState&, InputHooks&) {}

}  // namespace quadrel::client
