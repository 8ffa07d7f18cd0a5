#include "cmd/quadrel/game_screen.h"

#include "cmd/quadrel/gui.h"

namespace quadrel::client {

std::string_view BlockColor(mino::Block) { return {}; }
void RenderMatrixes(std::string&, std::span<const std::shared_ptr<mino::Matrix>>,
                    const RenderOptions&) {}
void RenderPlayerDetails(std::string&, const mino::Matrix&, int, bool) {}
void renderMatrixes(Gui& gui, std::span<const std::shared_ptr<mino::Matrix>>) {
  gui.render_buffer.clear();
}
bool renderPlayerGUI(Gui&) { return false; }
bool renderMultiplayerGUI(Gui&) { return false; }

}  // namespace quadrel::client
