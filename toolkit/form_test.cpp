/*
 * Drives a three-button form through a real Application on an in-memory screen, posting one key
 * and then Enter, and checks both the focus and which button's function ran.
 */
#include "toolkit/form.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/clock/manual_clock.h"
#include "toolkit/application.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

// Each key from the first of three buttons, and the button that has the focus after it.
TEST(FormTest, TabAndTheArrowKeysMoveAlongTheRowAndRoundIt) {
  // Three buttons are needed to tell the directions apart: with two, the next and the previous
  // button would be the same.
  const struct {
    term::Key key;
    std::size_t focused;
  } cases[] = {
      {term::kKeyTab, 1},  {term::kKeyRight, 1}, {term::kKeyDown, 1}, {term::kKeyBacktab, 2},
      {term::kKeyLeft, 2}, {term::kKeyUp, 2},    {term::kKeyHome, 0},  // not a moving key
  };
  for (const auto& c : cases) {
    // A fresh application and form per key, so that each case starts on the first button with
    // nothing selected.
    auto clock = std::make_shared<clock::ManualClock>();
    Application app(clock);
    app.SetScreen(std::make_shared<term::MemoryScreen>(60, 5));
    auto form = std::make_shared<Form>();
    std::vector<int> selected;
    for (int i = 0; i < 3; ++i) form->AddButton("B", [&selected, i] { selected.push_back(i); });
    app.SetRoot(form, true);
    ASSERT_TRUE(app.Start());
    ASSERT_EQ(app.GetFocus(), form->Buttons()[0]);
    app.PostEvent(term::KeyEvent{c.key, 0, 0});
    app.Pump();
    EXPECT_EQ(app.GetFocus(), form->Buttons()[c.focused]) << c.key;
    // Enter must still reach the focused button's own handler, past the arrow-key handling.
    app.PostEvent(term::KeyEvent{term::kKeyEnter, 13, 0});
    app.Pump();
    EXPECT_EQ(selected, std::vector<int>{static_cast<int>(c.focused)}) << c.key;
    app.Stop();
  }
}

}  // namespace
}  // namespace quadrel::toolkit
