#include "cmd/quadrel/title.h"

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/input.h"

namespace quadrel::client {

std::expected<void, Error> initTitleScreens(TitleScreens& title) {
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

// The screen handlers are filled in with the screen layout.
void startTitleTask(Gui&, std::shared_ptr<clock::Clock>) {}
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
