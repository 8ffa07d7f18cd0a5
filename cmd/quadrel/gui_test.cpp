#include "cmd/quadrel/gui.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/game_settings.h"
#include "cmd/quadrel/gui_testing.h"
#include "cmd/quadrel/new_game.h"
#include "cmd/quadrel/player_settings.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"

namespace quadrel::client {
namespace {

using testing::GuiFixture;

// The widget settings the title screens rely on.
TEST_F(GuiFixture, FormFieldsFilterWhatIsTyped) {
  Open(80, 24, 0, false);
  auto type = [&](toolkit::InputField& f, std::u32string keys) {
    gui->app->SetFocus(std::dynamic_pointer_cast<toolkit::Primitive>(f.shared_from_this()));
    for (char32_t k : keys) {
      auto handler = f.InputHandler();
      handler(term::KeyEvent{term::kKeyRune, k, term::kModNone}, [](toolkit::PrimitivePtr) {});
    }
    return f.GetText();
  };
  gui->new_game->PlayerLimitField()->SetText("");
  EXPECT_EQ(type(*gui->new_game->PlayerLimitField(), U"12a3"), "123");
  EXPECT_EQ(type(*gui->new_game->PlayerLimitField(), U"4"), "123");  // a fourth digit is refused
  gui->new_game->SpeedLimitField()->SetText("");
  EXPECT_EQ(type(*gui->new_game->SpeedLimitField(), U"\u0661"),
            "\u0661");  // Arabic-Indic one: 2 bytes
  EXPECT_EQ(type(*gui->new_game->SpeedLimitField(), U"\u0662"),
            "\u0661");  // 4 bytes would be too many
  gui->player_settings->NameField()->SetText("");
  EXPECT_EQ(type(*gui->player_settings->NameField(), U"abcdefghijk"), "abcdefghij");
  // The chat field takes keys only while the chat line is open.
  gui->game_screen->ChatField()->SetText("");
  EXPECT_EQ(type(*gui->game_screen->ChatField(), U"no"), "");
  gui->game_screen->setInputStatus(true);
  EXPECT_EQ(type(*gui->game_screen->ChatField(), U"hi"), "hi");
}

TEST_F(GuiFixture, TitleScreensFillTheirEightyByTwentyFourArea) {
  Open(100, 30, 0, false);
  EXPECT_EQ(gui->app->GetRoot(), gui->title_menu->Frame());
  // Centred: 10 columns and 3 rows of margin; the side views span the whole 24 rows.
  EXPECT_EQ(gui->title_menu->Grid()->GetRect(), (toolkit::Rect{10, 3, 80, 24}));
  EXPECT_EQ(gui->backdrop->LeftView()->GetRect(), (toolkit::Rect{10, 3, 23, 24}));
  EXPECT_EQ(gui->backdrop->RightView()->GetRect(), (toolkit::Rect{67, 3, 23, 24}));
  // "v" of the version in the 28th column of the 34.
  EXPECT_EQ(gui->backdrop->VersionLine()->GetText().find('v'), 27u);
  // The game settings grid keeps the later of the ghost row's two placements: row 3.
  gui->app->SetRoot(gui->game_settings->Frame(), true);
  gui->app->Draw();
  Frame();
  int shown = 0;
  for (const auto& item : gui->game_settings->Grid()->Items()) {
    bool ghost_row = false;
    for (const auto& child : item.item->GetChildren())
      ghost_row |= child == gui->game_settings->GhostButton();
    if (!ghost_row) continue;
    if (item.visible) {
      ++shown;
      EXPECT_EQ(item.row, 3);
      // Below the header, the caption and the Options row, in a frame 3 rows down.
      EXPECT_EQ(gui->game_settings->GhostButton()->GetRect().y, 3 + 5 + 2 + 1);
    }
  }
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace quadrel::client
