#include "cmd/quadrel/game_screen.h"

#include <chrono>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/gui_testing.h"
#include "pkg/game/game.h"
#include "toolkit/markup.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::GuiFixture;
using ::testing::HasSubstr;

constexpr term::Color kFrameGrey = term::Color::Hex(0x444444);

struct ScreenCase {
  int width, height, fixed_scale;
  std::vector<int> opponents;
  int want_scale;
  std::vector<std::string> want_names;  // opponents shown, left to right
};

void PrintTo(const ScreenCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " scale " << c.fixed_scale << " with " << c.opponents.size()
      << " opponents";
}

class GameScreenTest : public GuiFixture, public ::testing::WithParamInterface<ScreenCase> {};

// The whole game screen at each size, scale and number of opponents: the own playfield in its
// frame with a garbage row, its name, the side panel, the opponents in identifier order up
// to the capacity, the chat line and the message view where the layout puts them.
TEST_P(GameScreenTest, DrawsEveryPartWhereTheLayoutPutsIt) {
  const ScreenCase& c = GetParam();
  Open(c.width, c.height, c.fixed_scale);
  auto g = Join(c.opponents);
  auto own = Field(g, 1);
  {
    std::lock_guard lock(*own);
    for (int x = 0; x < 10; ++x)
      if (x != 3) own->SetBlock(x, 0, mino::BlockGarbage, false);
  }
  gui->game_screen->logMessage("hello there");
  state.Redraw(event::DrawObject::DrawAll);
  Frame();

  const Layout& l = gui->game_screen->CurrentLayout();
  ASSERT_EQ(l.scale, c.want_scale);
  const int m = CellWidth(l.scale), x0 = l.top_margin + 1, y0 = l.top_margin;
  const int cell_lines = l.scale == 1 ? 10 : l.scale == 2 ? 20 : 40;
  const int fw = 10 * m + 4;

  // Frame: grey from the first to the last column of the playfield, nothing beyond.
  EXPECT_EQ(screen->StyleAt(x0, y0).bg, kFrameGrey);
  EXPECT_EQ(screen->StyleAt(x0 + fw - 1, y0 + 1).bg, kFrameGrey);
  EXPECT_NE(screen->StyleAt(x0 + fw, y0).bg, kFrameGrey);
  const int bottom = y0 + cell_lines;
  if (bottom + 2 >= c.height) {
    // Too short for this scale: the views keep the end of their text, so the bottom of the
    // playfield with the name and the end of the side panel show.
    EXPECT_EQ(ColumnOf(c.height - 1, "me"), x0 + (10 * m - 2) / 2 + 3);
    int speed = -1;
    for (int y = 0; y < c.height && speed < 0; ++y) speed = ColumnOf(y, "Speed");
    EXPECT_GE(speed, x0 + 10 * m + 5);
    return;
  }
  EXPECT_EQ(screen->StyleAt(x0 + fw - 1, bottom + 1).bg, kFrameGrey);
  // The garbage row, hole in column 3.
  for (int x = 0; x < 10; ++x) {
    term::Cell cell = screen->GetContent(x0 + 2 + x * m, bottom);
    if (x == 3) {
      EXPECT_EQ(cell.cluster, " ");
    } else {
      EXPECT_EQ(cell.cluster, l.scale == 1 ? "\u2584" : "\u2588") << x;
      EXPECT_EQ(cell.style.fg, term::Color::Hex(0x999999)) << x;
    }
  }
  // The own name, centred under the cells as the playfields' lines are.
  const std::string names = Shown(y0 + cell_lines + 2);
  EXPECT_EQ(ColumnOf(y0 + cell_lines + 2, "me"), x0 + (10 * m - 2) / 2 + 3) << names;

  // Side panel: the four figures from top to bottom, in the side panel's columns.
  const int sx = x0 + 10 * m + 5;
  int last = -1;
  for (std::string_view label : {"Combo", "Timer", "Pending", "Speed"}) {
    int found = -1;
    for (int y = y0; y < y0 + l.playfield_rows && found < 0; ++y) {
      int at = ColumnOf(y, label);
      if (at >= sx && at < sx + l.side_width) found = y;
    }
    EXPECT_GT(found, last) << label;
    last = found;
  }

  // Opponents: names in ascending identifier order, as many as fit.
  std::vector<std::string> shown_names;
  std::regex name_re(R"(p\d+)");
  std::string right = names.substr(std::min(names.size(), static_cast<std::size_t>(sx)));
  for (auto it = std::sregex_iterator(right.begin(), right.end(), name_re);
       it != std::sregex_iterator(); ++it)
    shown_names.push_back(it->str());
  EXPECT_THAT(shown_names, ElementsAreArray(c.want_names));

  // The chat line when the layout has room for it; the message view below it.
  const int chat_y = y0 + l.playfield_rows;
  if (l.chat_rows > 0) {
    EXPECT_THAT(Shown(chat_y), HasSubstr("> Press Enter to chat"));
  }
  const int log_y = chat_y + l.chat_rows;
  EXPECT_EQ(log_y + l.log_height, c.height);
  EXPECT_TRUE(std::regex_match(Shown(log_y),
                               std::regex(R"( *\d{4}-\d\d-\d\d \d\d:\d\d:\d\d hello there *)")))
      << Shown(log_y);
}

INSTANTIATE_TEST_SUITE_P(
    SizesScalesOpponents, GameScreenTest,
    ::testing::Values(ScreenCase{80, 24, 0, {}, 2, {}}, ScreenCase{80, 24, 0, {7}, 2, {"p7"}},
                      ScreenCase{80, 24, 0, {9, 2, 5, 14, 3, 7, 11}, 2, {"p2"}},
                      ScreenCase{80, 24, 1, {9, 2, 5, 14, 3, 7, 11}, 1, {"p2", "p3", "p5"}},
                      // Capacity 0 lists every opponent; none fits on the screen.
                      ScreenCase{80, 24, 3, {9, 2, 5, 14, 3, 7, 11}, 3, {}},
                      ScreenCase{120, 50, 0, {}, 3, {}}, ScreenCase{120, 50, 0, {7}, 3, {"p7"}},
                      ScreenCase{120, 50, 0, {9, 2, 5, 14, 3, 7, 11}, 3, {"p2"}},
                      ScreenCase{120, 50, 2, {9, 2, 5, 14, 3, 7, 11}, 2, {"p2", "p3", "p5"}},
                      ScreenCase{
                          120, 50, 1, {9, 2, 5, 14, 3, 7, 11}, 1, {"p2", "p3", "p5", "p7", "p9"}},
                      ScreenCase{120, 50, 1, {7}, 1, {"p7"}}));

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

// A burst of redraw codes from playfields and the network, before the application gets to
// them, is one render and one frame; a code after the frame is another frame, drawn once
// the frame interval has passed.
TEST_F(GuiFixture, BurstOfDrawCodesGivesOneFrame) {
  Open(80, 24);
  auto g = Join({2});
  Frame();
  for (int i = 0; i < 10; ++i) {
    gui->app->Pump();
    clock->Advance(toolkit::Application::kFrameInterval);
  }
  gui->app->Pump();
  const auto frames = gui->app->Frames();
  const auto posted = gui->redraw->Posted();
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) state.Redraw(event::DrawObject::DrawMultiplayerMatrixes);
  });
  for (int i = 0; i < 500; ++i) state.Redraw(static_cast<event::DrawObject>(i % 5));
  other.join();
  EXPECT_EQ(gui->redraw->Posted(), posted + 1);
  for (int i = 0; i < 10; ++i) {
    gui->app->Pump();
    clock->Advance(toolkit::Application::kFrameInterval);
  }
  gui->app->Pump();
  EXPECT_EQ(gui->app->Frames(), frames + 1);

  // Nothing changed on the playfields: the render finds the views as they are, no frame.
  state.Redraw(event::DrawObject::DrawAll);
  Frame();
  EXPECT_EQ(gui->app->Frames(), frames + 1);

  // A change long after the last frame is drawn at once; the next one waits for the interval.
  auto change = [&](int x) {
    auto own = Field(g, 1);
    std::lock_guard lock(*own);
    own->SetBlock(x, 0, mino::BlockGarbage, false);
    own->Draw();
  };
  change(0);
  gui->app->Pump();
  EXPECT_EQ(gui->app->Frames(), frames + 2);
  change(1);
  gui->app->Pump();
  clock->Advance(toolkit::Application::kFrameInterval / 2);
  gui->app->Pump();
  EXPECT_EQ(gui->app->Frames(), frames + 2);
  clock->Advance(toolkit::Application::kFrameInterval / 2);
  gui->app->Pump();
  EXPECT_EQ(gui->app->Frames(), frames + 3);
}

TEST_F(GuiFixture, MessageLinesAreStampedAndSeparatedFromAnyThread) {
  Open(80, 24);
  gui->game_screen->logMessage("first");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) state.LogMessage("line " + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  std::string text = gui->game_screen->MessageView()->GetText();
  // No line feed before the first line, one before each later line, every line whole.
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first)")))
      << text.substr(0, 40);
  std::regex later(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d line [0-3])");
  int lines = 0;
  std::size_t pos = text.find('\n');
  while (pos != std::string::npos) {
    std::size_t next = text.find('\n', pos + 1);
    std::string line = text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    EXPECT_TRUE(std::regex_match(line, later)) << line;
    ++lines;
    pos = next;
  }
  EXPECT_EQ(lines, 200);
  // The stamp is the local time of the client's clock.
  EXPECT_EQ(StampedLine(clock::WallTime{} + std::chrono::hours(24 * 365 * 56), "x").size(),
            std::string("YYYY-MM-DD HH:MM:SS x").size());
}

}  // namespace
}  // namespace quadrel::client
