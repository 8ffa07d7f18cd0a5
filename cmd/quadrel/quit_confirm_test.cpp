#include "cmd/quadrel/quit_confirm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/notice.h"
#include "cmd/quadrel/title.h"
#include "cmd/quadrel/title_menu.h"
#include "cmd/quadrel/title_testing.h"

namespace quadrel::client {
namespace {

using namespace testing;
using term::KeyEvent;

// Escape on the title menu before any game asks first; only Quit (or y) ends the client, and
// everything else goes back to the menu as it was.
TEST_F(TitleFixture, EscapeAsksBeforeItQuits) {
  const KeyEvent kRight{term::kKeyRight, 0, 0}, kLeft{term::kKeyLeft, 0, 0};
  struct Case {
    const char* name;
    std::vector<KeyEvent> answer;
    bool quits;
  } cases[] = {
      {"Escape again", {kEsc}, false},
      {"Enter on Cancel, focused first", {kEnter}, false},
      {"n", {Rune(U'n')}, false},
      {"over to Quit and back", {kRight, kLeft, kEnter}, false},
      {"Up from Quit", {kRight, kUp, kEnter}, false},
      {"Tab to Quit, Enter", {kTab, kEnter}, true},
      {"Down to Quit, Enter", {kDown, kEnter}, true},
      {"y", {Rune(U'Y')}, true},
  };
  for (const Case& c : cases) {
    Press(kTab);  // the menu's second item, to see it kept
    Press(kEsc);
    ASSERT_TRUE(Menu().Quit().IsOpen()) << c.name;
    clk->Advance(toolkit::Application::kFrameInterval);
    Pump();
    EXPECT_NE(screen->ShownString().find(std::string(kQuitQuestion)), std::string::npos);
    EXPECT_NE(screen->ShownString().find("v" + state.Version()), std::string::npos)
        << "the title around it";
    // The menu's own keys do nothing meanwhile.
    Press(Rune(U'j'));
    EXPECT_EQ(gui->title.selected, 1) << c.name;
    for (const KeyEvent& k : c.answer) Press(k);
    EXPECT_EQ(state.ShutdownRequested(), c.quits) << c.name;
    if (c.quits) break;
    EXPECT_FALSE(Menu().Quit().IsOpen()) << c.name;
    EXPECT_EQ(gui->app->GetRoot(), Menu().Frame()) << c.name;
    EXPECT_EQ(Focus(), Menu().Button(1)) << c.name;
    Press(kBacktab);
  }
}

// Ctrl-C quits from every title screen, the question and a notice over it included: the
// handler hands it back to the application, which quits on it.
TEST_F(TitleFixture, CtrlCIsHandedBackWhateverIsOpen) {
  const KeyEvent ctrl_c{term::kKeyCtrlC, 3, term::kModCtrl};
  const struct {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"the menu", [] {}},
      {"the quit question", [this] { Press(kEsc); }},
      {"a notice", [this] { gui->notice->Show("Failed to connect"); }},
  };
  for (const auto& c : cases) {
    c.open();
    Pump();
    const auto out = HandleTitleKey(*gui, ctrl_c);
    ASSERT_TRUE(out.has_value()) << c.name << ": swallowed, the client would not quit";
    EXPECT_EQ(*out, ctrl_c) << c.name;
  }
}

// A mouse click on Quit answers too.
TEST_F(TitleFixture, ClickOnQuitQuits) {
  Press(kEsc);
  Pump();
  const auto& buttons = Menu().Quit().Box()->GetForm()->Buttons();
  ASSERT_EQ(buttons.size(), 2u);
  const toolkit::Rect quit = buttons[1]->GetRect();
  gui->app->PostEvent(term::Event(term::MouseEvent{quit.x, quit.y, term::kButton1, 0}));
  gui->app->PostEvent(term::Event(term::MouseEvent{quit.x, quit.y, 0, 0}));
  Pump();
  EXPECT_TRUE(state.ShutdownRequested());
}

}  // namespace
}  // namespace quadrel::client
