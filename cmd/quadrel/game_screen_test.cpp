#include "cmd/quadrel/game_screen.h"

#include <chrono>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quadrel/gui_testing.h"
#include "cmd/quadrel/side_panel.h"
#include "pkg/event/action.h"
#include "pkg/game/game.h"
#include "pkg/mino/piece.h"
#include "toolkit/markup.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::GuiFixture;
using ::testing::HasSubstr;

constexpr term::Color kFrameGrey = term::Color::Hex(0x444444);

// Whether the cell of row r (of a matrix h rows high drawn from screen row top, its column
// at screen column x) shows colour at a scale: half blocks at 1, full blocks at 2 and 3.
::testing::AssertionResult ShowsCell(const term::MemoryScreen& screen, int x, int top, int scale,
                                     int h, int r, term::Color colour) {
  const int m = CellWidth(scale);
  const int from_top = h - 1 - r;
  if (scale == 1) {
    const int y = top + from_top / 2;
    const term::Cell cell = screen.GetContent(x, y);
    const bool upper = from_top % 2 == 0;
    const bool ok = upper ? (cell.cluster == "\u2580" && cell.style.fg == colour) ||
                                (cell.cluster == "\u2584" && cell.style.bg == colour)
                          : cell.cluster == "\u2584" && cell.style.fg == colour;
    if (!ok) return ::testing::AssertionFailure() << "(" << x << "," << y << ") " << cell.cluster;
    return ::testing::AssertionSuccess();
  }
  const int lines = scale == 3 ? 2 : 1;
  for (int dy = 0; dy < lines; ++dy) {
    for (int dx = 0; dx < m; ++dx) {
      const int y = top + from_top * lines + dy;
      const term::Cell cell = screen.GetContent(x + dx, y);
      if (cell.cluster != "\u2588" || cell.style.fg != colour)
        return ::testing::AssertionFailure()
               << "(" << x + dx << "," << y << ") " << cell.cluster << " " << cell.style.fg.Bits();
    }
  }
  return ::testing::AssertionSuccess();
}

term::Color ColourOf(mino::Block b) {
  return term::Color::Hex(
      static_cast<std::uint32_t>(std::stoul(std::string(BlockColor(b).substr(1)), nullptr, 16)));
}

struct ScreenCase {
  int width, height, fixed_scale;  // fixed_scale 0: chosen from the size
  int opponents;                   // identifiers 2, 3, ...
};

void PrintTo(const ScreenCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " scale " << c.fixed_scale << " with " << c.opponents
      << " opponents";
}

// Sizes from 60x20 to 200x60, each with the scale from the size and each --scale, against
// seven opponents; and a few with none or one.
std::vector<ScreenCase> ScreenCases() {
  const std::pair<int, int> sizes[] = {
      {60, 20}, {64, 22},  {72, 24},  {80, 24},  {80, 25},  {80, 26},  {90, 28},  {100, 30},
      {70, 46}, {106, 46}, {110, 45}, {120, 40}, {120, 50}, {132, 43}, {160, 50}, {200, 60},
  };
  std::vector<ScreenCase> cases;
  for (const auto& [w, h] : sizes)
    for (int scale = 0; scale <= 3; ++scale) cases.push_back({w, h, scale, 7});
  for (int n : {0, 1}) {
    cases.push_back({80, 24, 0, n});
    cases.push_back({120, 50, 0, n});
  }
  return cases;
}

class GameScreenTest : public GuiFixture, public ::testing::WithParamInterface<ScreenCase> {};

// The whole game screen at each size and scale: the own playfield in its frame with a
// garbage row, the falling piece and the name under it, the side panel's preview and six
// figures, the opponents in identifier order as far as they fit and "+N" for the others, the
// chat row showing what is typed, and at least two message lines, all on the screen.
TEST_P(GameScreenTest, EveryPartIsWhollyOnScreen) {
  const ScreenCase& c = GetParam();
  Open(c.width, c.height, c.fixed_scale);
  std::vector<int> ids;
  for (int i = 0; i < c.opponents; ++i) ids.push_back(2 + i);
  auto g = Join(ids);
  auto own = Field(g, 1);
  {
    std::lock_guard lock(*own);
    for (int x = 0; x < 10; ++x)
      if (x != 3) own->SetBlock(x, 0, mino::BlockGarbage, false);
  }
  // The piece enters above the visible rows; a few steps down bring it into them.
  for (int i = 0; i < 4; ++i) g->ProcessAction(event::ActionSoftDrop);
  gui->game_screen->logMessage("first line");
  gui->game_screen->logMessage("second line");
  state.Redraw(event::DrawObject::DrawAll);
  Frame();

  const Layout& l = gui->game_screen->CurrentLayout();
  if (c.fixed_scale == 0) {
    EXPECT_EQ(l.scale, ScaleForSize(c.width, c.height));
  } else {
    // The scale asked for, or the largest below it that fits.
    int want = c.fixed_scale;
    while (want > 1 && !ScaleFits(want, c.width, c.height)) --want;
    EXPECT_EQ(l.scale, want);
  }
  const int m = CellWidth(l.scale), x0 = l.top_margin + 1, y0 = l.top_margin;
  const int cell_lines = l.scale == 1 ? 10 : l.scale == 2 ? 20 : 40;
  const int fw = PlayfieldWidth(l.scale);
  const int name_y = y0 + cell_lines + 2;

  // The frame, whole: grey along all four sides, nothing beyond its last column.
  ASSERT_LT(name_y, c.height);
  ASSERT_LE(x0 + fw, c.width);
  for (int x = x0; x < x0 + fw; ++x) {
    EXPECT_EQ(screen->StyleAt(x, y0).bg, kFrameGrey) << x;
    EXPECT_EQ(screen->StyleAt(x, y0 + cell_lines + 1).bg, kFrameGrey) << x;
  }
  for (int y = y0; y <= y0 + cell_lines + 1; ++y) {
    EXPECT_EQ(screen->StyleAt(x0, y).bg, kFrameGrey) << y;
    EXPECT_EQ(screen->StyleAt(x0 + fw - 1, y).bg, kFrameGrey) << y;
  }
  EXPECT_NE(screen->StyleAt(x0 + fw, y0).bg, kFrameGrey);
  // The garbage row, hole in column 3, and the falling piece, each cell where it is.
  const int cells_x = x0 + 2, cells_y = y0 + 1;
  for (int x = 0; x < 10; ++x) {
    if (x == 3) {
      EXPECT_EQ(screen->GetContent(cells_x + x * m, y0 + cell_lines).cluster, " ");
    } else {
      EXPECT_TRUE(ShowsCell(*screen, cells_x + x * m, cells_y, l.scale, 20, 0,
                            ColourOf(mino::BlockGarbage)))
          << x;
    }
  }
  std::shared_ptr<mino::Piece> piece;
  std::int64_t next_width = 0;
  {
    std::lock_guard lock(*own);
    piece = own->P;
    next_width = own->Bag->Next().Size().W;
  }
  ASSERT_TRUE(piece);
  for (const mino::Point& d : piece->Shape) {
    const int x = piece->Position.X + d.X, y = piece->Position.Y + d.Y;
    ASSERT_LT(y, 20) << "the piece is still above the visible rows";
    EXPECT_TRUE(
        ShowsCell(*screen, cells_x + x * m, cells_y, l.scale, 20, y, ColourOf(piece->Solid)))
        << x << "," << y;
  }
  // The own name, centred under the cells as the playfields' lines are.
  EXPECT_EQ(ColumnOf(name_y, "me"), x0 + (10 * m - 2) / 2 + 3) << Shown(name_y);

  // Side panel: the next piece's cells, then the six figures from top to bottom, all in the
  // side panel's columns and the playfield's rows.
  const int sx = x0 + 10 * m + 5;
  std::shared_ptr<mino::Matrix> preview;
  {
    std::lock_guard lock(*g);
    preview = g->Players.at(1)->Preview;
  }
  const int edge = l.scale == 1 || next_width < 4 ? 1 : 0;
  int next_cells = 0;
  for (int r = 0; r < 2; ++r) {
    for (int x = 0; x < 4; ++x) {
      mino::Block b = preview->Block(x, r);
      if (b == mino::BlockEmpty) continue;
      ++next_cells;
      EXPECT_TRUE(ShowsCell(*screen, sx + edge + x * m, y0 + (l.scale == 3 ? 2 : 1), l.scale, 2, r,
                            ColourOf(b)))
          << "preview " << x << "," << r;
    }
  }
  EXPECT_EQ(next_cells, 4);
  int last = y0 + PreviewLines(l.scale) - 1;
  for (std::string_view label : {"Combo", "Timer", "Pending", "Speed", "Lines", "Pieces"}) {
    int found = -1;
    for (int y = y0; y < y0 + l.playfield_rows && found < 0; ++y) {
      int at = ColumnOf(y, label);
      if (at >= sx && at + static_cast<int>(label.size()) <= sx + l.side_width) found = y;
    }
    EXPECT_GT(found, last) << label;
    last = found;
  }

  // Opponents: names in ascending identifier order as far as they fit, then the count of the
  // others; the last one shown ends on the screen.
  const int shown = OpponentsShown(l, c.opponents);
  const std::string names = Shown(name_y);
  const int ox = sx + l.side_width;
  std::vector<std::string> shown_names, want_names;
  for (int i = 0; i < shown; ++i) want_names.push_back(fmt::format("p{}", 2 + i));
  std::regex name_re(R"(p\d+)");
  std::string right = names.substr(std::min(names.size(), static_cast<std::size_t>(ox)));
  for (auto it = std::sregex_iterator(right.begin(), right.end(), name_re);
       it != std::sregex_iterator(); ++it)
    shown_names.push_back(it->str());
  EXPECT_THAT(shown_names, ElementsAreArray(want_names)) << names;
  if (shown > 0) {
    const int last_x = ox + (shown - 1) * (fw + 2);
    EXPECT_LE(last_x + fw, c.width);
    EXPECT_EQ(screen->StyleAt(last_x, y0).bg, kFrameGrey);
    EXPECT_EQ(screen->StyleAt(last_x + fw - 1, y0 + cell_lines + 1).bg, kFrameGrey);
  }
  const std::string more = fmt::format("+{}", c.opponents - shown);
  if (shown < c.opponents) {
    EXPECT_GE(ColumnOf(name_y, more), ox) << names;
    EXPECT_LE(ColumnOf(name_y, more) + static_cast<int>(more.size()), c.width) << names;
  } else {
    EXPECT_EQ(ColumnOf(name_y, "+"), -1) << names;
  }

  // The chat row, under the name line: the hint, then what is typed once it is open.
  const int chat_y = y0 + l.playfield_rows;
  ASSERT_GT(chat_y, name_y);
  EXPECT_EQ(ColumnOf(chat_y, "> Press Enter to chat, F1 or ? for keys and commands"), x0)
      << Shown(chat_y);
  gui->game_screen->setInputStatus(true);
  Frame();
  for (char32_t ch : U"typed words") {
    if (ch) gui->app->PostEvent(term::Event(term::KeyEvent{term::kKeyRune, ch, term::kModNone}));
  }
  Frame();
  EXPECT_EQ(ColumnOf(chat_y, "> typed words"), x0) << Shown(chat_y);

  // Two message lines at least, the last rows of the screen, both lines written in them.
  const int log_y = chat_y + l.chat_rows;
  EXPECT_GE(l.log_height, kMinLogLines);
  EXPECT_EQ(log_y + l.log_height, c.height);
  int first = -1, second = -1;
  for (int y = log_y; y < c.height; ++y) {
    if (Shown(y).find("first line") != std::string::npos) first = y;
    if (Shown(y).find("second line") != std::string::npos) second = y;
  }
  EXPECT_GE(first, log_y);
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(std::regex_match(Shown(second),
                               std::regex(R"( *\d{4}-\d\d-\d\d \d\d:\d\d:\d\d second line *)")))
      << Shown(second);
}

INSTANTIATE_TEST_SUITE_P(SizesAndScales, GameScreenTest, ::testing::ValuesIn(ScreenCases()));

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

// A notice longer than the message view, as the end of a match with many players gives,
// shows from its start, where the winner's name is; the next line is followed as before.
TEST_F(GuiFixture, LongNoticeShowsTheWinnersName) {
  Open(80, 26);
  ASSERT_EQ(gui->game_screen->LogHeight(), 2);
  std::string results;
  for (int i = 1; i <= 16; ++i) results += fmt::format("{}player{} 12/34", i > 1 ? ", " : "", i);
  state.LogMessage("earlier");
  state.LogMessage("* Winner: Zed - Garbage sent/received: " + results);
  Frame();
  // Three rows or more at this width: the end alone would not show the name.
  ASSERT_GT(results.size(), 3u * 80);
  EXPECT_THAT(Shown(24), HasSubstr("* Winner: Zed - ")) << screen->ShownString();
  state.LogMessage("next");
  Frame();
  EXPECT_THAT(Shown(25), HasSubstr(" next")) << screen->ShownString();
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
