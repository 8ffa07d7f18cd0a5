/*
 * Checks a button on its own: it is drawn into a memory screen and its key and mouse handlers are
 * called directly, without an application around it.
 */
#include "toolkit/button.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using ::testing::ElementsAre;

// "Play" is 4 cells wide, so the button takes 8 of the 10 columns, its text starts at column 2 and
// column 7 is its last cell.
TEST(ButtonTest, DrawsCentredAndInvertsWhileFocused) {
  auto button = std::make_shared<Button>("Play");
  EXPECT_EQ(button->GetRect(), (Rect{0, 0, 8, 1}));
  term::MemoryScreen screen(10, 1);
  button->Draw(screen);
  EXPECT_EQ(screen.Row(0), "  Play    ");
  const term::Style normal = term::Style().Foreground(term::kWhite).Background(term::kBlue);
  EXPECT_EQ(screen.StyleAt(2, 0), normal);
  EXPECT_EQ(screen.StyleAt(0, 0).bg, term::kBlue);

  button->Focus([](PrimitivePtr) {});
  button->Draw(screen);
  EXPECT_EQ(screen.StyleAt(2, 0), term::Style().Foreground(term::kBlue).Background(term::kWhite));
  EXPECT_EQ(screen.StyleAt(7, 0).bg, term::kWhite);

  button->Blur();
  button->Draw(screen);
  EXPECT_EQ(screen.StyleAt(2, 0), normal);  // the normal colours came back
}

// With a height of 3 the label goes on row 1, and the tag adds no width: "Go" is centred in 6
// cells as 2 + 2 + 2.
TEST(ButtonTest, LabelOnTheMiddleRowOfATallerButton) {
  Button button("[red]Go");
  button.SetRect(0, 0, 6, 3);
  term::MemoryScreen screen(6, 3);
  button.Draw(screen);
  EXPECT_EQ(screen.Row(1), "  Go  ");
  EXPECT_EQ(screen.StyleAt(2, 1).fg, term::kRed);
}

TEST(ButtonTest, KeysAndClicks) {
  Button button("OK");
  int selected = 0;
  std::vector<term::Key> blurred;
  button.SetSelectedFunc([&] { ++selected; });
  button.SetBlurFunc([&](term::Key k) { blurred.push_back(k); });
  auto press = [&](term::Key k, char32_t r = 0) {
    button.InputHandler()(term::KeyEvent{k, r, term::kModNone}, [](PrimitivePtr) {});
  };
  press(term::kKeyEnter);
  press(term::kKeyTab);
  press(term::kKeyEsc);
  press(term::kKeyBacktab);
  // Space and Down must reach neither function, which the two checks below would show.
  press(term::kKeyRune, U' ');
  press(term::kKeyDown);
  EXPECT_EQ(selected, 1);
  EXPECT_THAT(blurred, ElementsAre(term::kKeyTab, term::kKeyEsc, term::kKeyBacktab));

  MouseEvent ev;
  ev.action = kMouseDown;
  // A press alone must not select; the count rises only with the event that carries the click.
  button.MouseHandler()(ev);
  EXPECT_EQ(selected, 1);
  ev.action = kMouseUp | kMouseClick;
  button.MouseHandler()(ev);
  EXPECT_EQ(selected, 2);
}

}  // namespace
}  // namespace quadrel::toolkit
