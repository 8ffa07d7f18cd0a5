/*
 * Draws message boxes into an in-memory screen and checks their place, cells and styles, then the
 * callback of a pressed button. The last test runs a box inside an Application, so that focus and
 * Tab keys take the path through SetRoot, PostEvent and Pump instead of direct calls.
 */
#include "toolkit/modal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"
#include "toolkit/application.h"
#include "toolkit/term/memory_screen.h"

namespace quadrel::toolkit {
namespace {

using ::testing::ElementsAre;

// The clusters of cells x0 to x1 - 1 of row y.
std::string Cells(const term::MemoryScreen& s, int y, int x0, int x1) {
  std::string out;
  for (int x = x0; x < x1; ++x) out += s.GetContent(x, y).cluster;
  return out;
}

constexpr std::string_view kJoinByIp =
    "Joining another server by IP via GUI is not yet implemented.\nPlease re-launch quadrel "
    "with the --connect argument instead.\n\nPress Escape to return.";

TEST(ModalTest, CentresAThirdOfTheScreenWithTheMessageAndAnEmptyButtonRow) {
  term::MemoryScreen screen(80, 24);
  Modal modal;
  modal.SetText(std::string(kJoinByIp));
  // Draw replaces this rectangle with the centred one it works out from the screen size.
  modal.SetRect(0, 0, 80, 24);
  modal.Draw(screen);
  // 26 columns of message (80 / 3) plus border and padding; 8 lines plus 6 rows.
  EXPECT_EQ(modal.GetFrame()->GetRect(), (Rect{25, 5, 30, 14}));
  EXPECT_EQ(Cells(screen, 5, 25, 27), "\u250C\u2500");
  // The bottom right corner is at x 25 + 30 - 1 = 54 and row 5 + 14 - 1 = 18.
  EXPECT_EQ(Cells(screen, 18, 53, 55), "\u2500\u2518");
  EXPECT_EQ(Cells(screen, 6, 25, 55), "\u2502" + std::string(28, ' ') + "\u2502");
  // The message area: 26 cells from x 27, lines centred.
  EXPECT_EQ(Cells(screen, 7, 27, 53), "Joining another server by ");
  // The 12 cells of "implemented." leave 14 of 26 free, 7 on each side.
  EXPECT_EQ(Cells(screen, 9, 27, 53), "       implemented.       ");
  // With 23 cells used, 3 are left; the halving rounds down, so 1 goes to the left and 2 to the
  // right.
  EXPECT_EQ(Cells(screen, 14, 27, 53), " Press Escape to return.  ");
  // Then the empty row, the (empty) button row and the padding.
  for (int y : {15, 16, 17}) EXPECT_EQ(Cells(screen, y, 26, 54), std::string(28, ' ')) << y;
  EXPECT_EQ(screen.StyleAt(30, 7), term::Style().Foreground(term::kWhite).Background(term::kBlue));
  // Rows 4 and 19 lie right above and below the box, which covers rows 5 to 18.
  EXPECT_EQ(screen.Row(4, true), "");
  EXPECT_EQ(screen.Row(19, true), "");
}

TEST(ModalTest, ButtonsWidenTheBoxAndReportTheirSelection) {
  term::MemoryScreen screen(60, 10);
  Modal modal;
  std::vector<std::pair<int, std::string>> done;
  modal.SetText("Sure?").AddButtons({"Yes", "No way", "Maybe later"});
  // Set after the buttons were added, which works because a button looks the callback up when it
  // is pressed.
  modal.SetDoneFunc([&](int i, const std::string& label) { done.emplace_back(i, label); });
  modal.Draw(screen);
  // Buttons: 3+6 + 6+6 + 11+6 - 2 = 36, wider than a third of 60.
  EXPECT_EQ(modal.GetFrame()->GetRect().width, 40);
  const auto& buttons = modal.GetForm()->Buttons();
  ASSERT_EQ(buttons.size(), 3u);
  // "Yes" is 3 cells plus 4 of the button's own; the next button starts 9 cells on, after a gap of
  // 2.
  EXPECT_EQ(buttons[0]->GetRect().width, 7);
  EXPECT_EQ(buttons[1]->GetRect().x - buttons[0]->GetRect().x, 9);
  EXPECT_EQ(screen.StyleAt(buttons[0]->GetRect().x, buttons[0]->GetRect().y).bg, term::kBlack);
  // Calls the handler directly, so the button needs no focus and the focus delegate can do
  // nothing.
  buttons[1]->InputHandler()(term::KeyEvent{term::kKeyEnter, 0, 0}, [](PrimitivePtr) {});
  EXPECT_THAT(done, ElementsAre(std::pair(1, std::string("No way"))));
}

TEST(ModalTest, FocusGoesToTheFormAndThroughItsButtons) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto screen = std::make_shared<term::MemoryScreen>(60, 12);
  Application app(clock);
  app.SetScreen(screen);

  auto modal = std::make_shared<Modal>();
  modal->SetText("Nothing to choose");
  // Giving the root the focus calls Modal::Focus, which hands it to the form.
  app.SetRoot(modal, true);
  EXPECT_EQ(app.GetFocus(), modal->GetForm());  // no buttons: the form keeps it
  EXPECT_TRUE(modal->HasFocus());

  auto choice = std::make_shared<Modal>();
  choice->AddButtons({"A", "B"});
  app.SetRoot(choice, true);
  const auto& buttons = choice->GetForm()->Buttons();
  EXPECT_EQ(app.GetFocus(), buttons[0]);
  ASSERT_TRUE(app.Start());
  app.PostEvent(term::KeyEvent{term::kKeyTab, 9, 0});
  app.Pump();
  // The key takes effect in Pump, so focus is checked after it. The second Tab below goes from the
  // last button round to the first.
  EXPECT_EQ(app.GetFocus(), buttons[1]);
  app.PostEvent(term::KeyEvent{term::kKeyTab, 9, 0});
  app.Pump();
  EXPECT_EQ(app.GetFocus(), buttons[0]);
}

}  // namespace
}  // namespace quadrel::toolkit
