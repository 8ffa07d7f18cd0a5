/*
 * Checks the game list at three levels: the functions that build its text, that text drawn in a
 * bare view, and the whole screen driven by key presses. The expected rows come from small helpers
 * here rather than from the formatting code under test. Screen tests name a server with UseServer
 * before the list opens, then poll FetchedStatus, which pumps the application until the fetch has
 * an outcome. Tests that look at drawn cells advance the clock and pump once more before reading
 * them.
 */
#include "cmd/quadrel/game_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/quadrel/title_testing.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/net/net_testing.h"
#include "toolkit/term/memory_screen.h"
#include "toolkit/text_view.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using game::ListedGame;
using testing::ListServer;

// Pads by bytes, where the code under test measures display cells, so it suits ASCII names only. A
// name over 18 bytes would be cut by resize, and players or speed over 8 would wrap the unsigned
// subtraction. "Duel" with "2/2" gives the name, 14 + 5 spaces, "2/2", 7 spaces and "-".
std::string ListRow(std::string_view name, std::string_view players, std::string_view speed = "-") {
  std::string r(name);
  r.resize(18, ' ');
  return r + std::string(8 - players.size(), ' ') + std::string(players) +
         std::string(8 - speed.size(), ' ') + std::string(speed);
}
// "Game" is padded by 14 to 18 columns, then "Players" and "Speed" are right-aligned in 8 each,
// which puts 1 and 3 more spaces before them: 34 cells in all.
const std::string kListHeader = "Game               Players   Speed";
const std::string kListFiller(34, ' ');

TEST(GameListText, RowsHighlightAndFiller) {
  const ListedGame duel{1, "Duel", 2, 2, 0};
  const ListedGame open{2, "Open", 2, 0, 100};
  struct Case {
    const char* name;
    std::vector<ListedGame> games;
    int selected_game, selected_index;
    std::string want;
  };
  // Filler tops the list up to 10 rows, so no games need 10 runs, one game 9 and two games 8. The
  // runs have no newline between them.
  std::string filler8, filler9, filler10;
  for (int i = 0; i < 8; ++i) filler8 += kListFiller;
  filler9 = filler8 + kListFiller;
  filler10 = filler9 + kListFiller;
  // In the last case 17 of the 18 columns are open to the name, so 30 letters become 16 and an
  // ellipsis, and one space of padding follows. "10/12" then takes 3 spaces to fill its 8 columns
  // and "999" takes 5.
  const std::vector<Case> cases = {
      {"no games", {}, -1, 0, "\n" + kListHeader + "\n" + filler10},
      {"limit shown only when set, a full game greyed",
       {duel},
       0,
       1,
       "\n" + kListHeader + "\n[#808080]" + ListRow("Duel", "2/2") + "[-]\n" + filler9},
      {"selected row highlighted, the speed limit shown",
       {duel, open},
       1,
       0,
       "\n" + kListHeader + "\n[#808080]" + ListRow("Duel", "2/2") + "[-]\n[#000000:#FFFFFF]" +
           ListRow("Open", "2", "100") + "[-:-]\n" + filler8},
      {"a selected full game is highlighted, not greyed",
       {duel, open},
       0,
       0,
       "\n" + kListHeader + "\n[#000000:#FFFFFF]" + ListRow("Duel", "2/2") + "[-:-]\n" +
           ListRow("Open", "2", "100") + "\n" + filler8},
      {"no highlight while a button is selected",
       {{1, "Trio", 2, 3, 40}, open},
       1,
       2,
       "\n" + kListHeader + "\n" + ListRow("Trio", "2/3", "40") + "\n" +
           ListRow("Open", "2", "100") + "\n" + filler8},
      {"long names are cut to their column",
       {{3, std::string(30, 'n'), 10, 12, 999}},
       0,
       3,
       "\n" + kListHeader + "\n" + std::string(16, 'n') + "\u2026 " + "   10/12     999\n" +
           filler9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GameListText(c.games, c.selected_game, c.selected_index), c.want) << c.name;
  EXPECT_EQ(ListRow("Duel", "2/2"), "Duel" + std::string(19, ' ') + "2/2       -");
  EXPECT_TRUE(GameIsFull(duel));
  // A limit of 0 means there is none, so two players do not fill this game even though 2 >= 0.
  EXPECT_FALSE(GameIsFull(open));
  EXPECT_FALSE(GameIsFull({4, "Trio", 2, 3, 0}));
}

TEST(GameListText, NamesCannotSetColours) {
  const std::string text = GameListText({{1, "[red]x[-]", 1, 0, 0}}, 0, 1);
  // The text starts with a newline, so the search begins at 1 to find the end of the header. The
  // name shows as 9 cells while its escaped form has 11 bytes, hence 18 - 9 spaces of padding.
  // With index 1 and no player limit, the row carries no highlight or grey tags of its own.
  const auto row = text.substr(text.find("\n", 1) + 1);
  // Shown as typed: the tags are escaped, and the padding counts the name as displayed.
  EXPECT_EQ(row.substr(0, row.find('\n')),
            "[red[]x[-[]" + std::string(18 - 9, ' ') + "       1       -");
}

TEST(GameListText, TheServerLineKeepsTheEndOfALongAddress) {
  EXPECT_EQ(ServerLineText("localhost:1984"), "Server: localhost:1984");
  const std::string fits(26, 'a');  // 34 columns with "Server: "
  EXPECT_EQ(ServerLineText(fits), "Server: " + fits);
  const std::string path = "/tmp/quadrel-e2e-8zxXWD/server.sock";
  // The prefix takes 8 of the 34 columns and leaves 26. This path has 35 characters, so the
  // ellipsis takes one column and the last 25 characters fill the rest.
  EXPECT_EQ(ServerLineText(path), "Server: \u2026" + path.substr(path.size() - 25));
  EXPECT_EQ(toolkit::PlainWidth(ServerLineText(path)), kGameListWidth);
}

TEST(GameListText, StatusAndSelectionAfterAFetch) {
  EXPECT_EQ(GameListStatus(0), "Found 0 games");
  EXPECT_EQ(GameListStatus(1), "Found 1 game");
  EXPECT_EQ(GameListStatus(12), "Found 12 games");
  // Each entry is the selected row, the number of games and the expected row. Only the upper end
  // is clamped: an empty list gives -1, and -1 stays -1 when three games arrive, so no row is
  // selected until Down moves it to 0.
  const std::vector<std::tuple<int, std::size_t, int>> cases = {
      {0, 0, -1}, {2, 5, 2}, {2, 2, 1}, {-1, 3, -1}, {4, 5, 4}, {5, 5, 4},
  };
  for (const auto& [selected, count, want] : cases)
    EXPECT_EQ(ClampSelectedGame(selected, count), want) << selected << " of " << count;
}

// The list as the player sees it: the text in a list view (colour tags on, wrapping) of the
// game list's 34 x 14 cells.
std::vector<std::string> ShownList(const std::vector<ListedGame>& games, int selected_game,
                                   term::MemoryScreen& screen) {
  toolkit::TextView view;
  view.SetDynamicColors(true);
  view.SetRect(0, 0, kGameListWidth, 14);
  view.Write(GameListText(games, selected_game, 0));
  view.Draw(screen);
  std::vector<std::string> rows;
  // The test's screen is 40 cells wide, so the row is cut to the list's 34. substr counts bytes,
  // which equals cells for the ASCII names used here.
  for (int y = 0; y < 14; ++y) rows.push_back(screen.Row(y).substr(0, kGameListWidth));
  return rows;
}

// Ids and names count from 1 while list rows count from 0. Players cycle through i % 3 and even
// games have a limit of 8, so none is full and none is greyed: game 1 shows "1" and game 2 shows
// "2/8".
std::vector<ListedGame> NumberedGames(int n) {
  std::vector<ListedGame> games;
  for (int i = 1; i <= n; ++i)
    games.push_back({i, "Game " + std::to_string(i), i % 3, i % 2 ? 0 : 8, 0});
  return games;
}

TEST(GameListView, ZeroOneAndTwelveGames) {
  const std::string blank(34, ' ');
  struct Case {
    int games;
    int selected;
    int highlighted_row;  // screen row, -1 for none
  };
  // A game's screen row is its index plus 2, for the blank line and the header. Twelve games
  // therefore fill the 14 rows exactly, with index 11 on row 13, and no scrolling is needed.
  for (const Case& c : std::vector<Case>{{0, -1, -1}, {1, 0, 2}, {12, 11, 13}}) {
    term::MemoryScreen screen(40, 14);
    const auto rows = ShownList(NumberedGames(c.games), c.selected, screen);
    EXPECT_EQ(rows[0], blank) << c.games;
    EXPECT_EQ(rows[1], kListHeader) << c.games;
    // Goes over 12 rows although filler stops at 10: below the games a row must look blank whether
    // filler or nothing was written there.
    for (int i = 0; i < 12; ++i) {
      const std::string want = i < c.games
                                   ? ListRow("Game " + std::to_string(i + 1),
                                             (i + 1) % 2 ? std::to_string((i + 1) % 3)
                                                         : std::to_string((i + 1) % 3) + "/8")
                                   : blank;
      EXPECT_EQ(rows[static_cast<std::size_t>(i + 2)], want) << c.games << " games, row " << i + 2;
    }
    for (int y = 0; y < 14; ++y) {
      const bool lit = screen.StyleAt(0, y).bg == term::Color::Hex(0xFFFFFF);
      EXPECT_EQ(lit, y == c.highlighted_row) << c.games << " games, row " << y;
    }
    if (c.highlighted_row >= 0) {
      // Column 33 is the list's last cell, so this shows that the highlight runs through the
      // padding to the end of the speed column.
      EXPECT_EQ(screen.StyleAt(33, c.highlighted_row).fg, term::Color::Hex(0x000000));
    }
  }
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using namespace testing;

// "Play" fetches over a real socket; the result reaches the screen through the application.
struct PlayFixture : TitleFixture {
  game::testing::IoPool pool{1};

  // Sets both the address and what a fetch needs to connect. It has to come before the list is
  // opened, since a fetch without io or clock fails at once, and a result is dropped if the
  // address has changed since its fetch began.
  void UseServer(const std::string& address) {
    state.SetServerAddress(address);
    GameListFetchEnv env;
    env.io = &pool.io();
    env.clock = pool.clock();
    env.conn_settings.dial_attempts = 1;
    gui->game_list->SetFetchEnv(std::move(env));
  }
  // Pumps the application until the status line leaves "Finding games..." (at most 60 s).
  std::string FetchedStatus() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      // "Finding games..." is itself set by a queued update, so the line is read only after a
      // pump; before that it could still hold the status of an earlier fetch.
      Pump();
      std::string status = gui->game_list->StatusLine()->GetText();
      // On a timeout the text returned is still "Finding games...", so the caller's comparison
      // fails and shows it.
      if (status != kStatusFindingGames || std::chrono::steady_clock::now() > deadline)
        return status;
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(PlayFixture, TwelveGamesListedAndSelectable) {
  ListServer server({*game::EncodeCommand(game::GameCommandListGames{0, NumberedGames(12)}).line},
                    false);
  UseServer(server.Address());
  Press(kEnter);  // Play
  EXPECT_EQ(FetchedStatus(), "Found 12 games");
  EXPECT_EQ(gui->game_list->ListedGames(), NumberedGames(12));
  EXPECT_EQ(gui->game_list->SelectedGame(), 0);
  EXPECT_EQ(gui->game_list->List()->GetText(), GameListText(NumberedGames(12), 0, 0));
  // 15 presses on 12 games: the selection stops at the last index, 11, and does not wrap to the
  // top.
  for (int i = 0; i < 15; ++i) Press(Rune(U'j'));
  EXPECT_EQ(gui->game_list->SelectedGame(), 11);
  // The arrow and the capital letter each move up one row, from 11 to 9.
  Press({kUp, Rune(U'K')});
  EXPECT_EQ(gui->game_list->SelectedGame(), 9);
  // With a button selected the highlight goes and the list keys no longer move it.
  Press(kTab);
  EXPECT_EQ(gui->game_list->List()->GetText(), GameListText(NumberedGames(12), 9, 1));
  Press(kUp);
  EXPECT_EQ(gui->game_list->SelectedGame(), 9);
  // Back from the first button to the list itself, so that Enter joins the selected row instead of
  // pressing a button.
  Press(kBacktab);
  Press(kEnter);
  auto joins = Joins();
  ASSERT_EQ(joins.size(), 1u);
  // Row 9 holds id 10, because the ids start at 1. The request must carry the game's id and not
  // its row.
  EXPECT_EQ(joins[0].game_id, 10);
  EXPECT_EQ(joins[0].kind, JoinKind::kJoin);
}

// A full game is greyed and Enter on it says so instead of asking the server; the game's
// speed limit travels with a join, for the reason of a knock-out.
TEST_F(PlayFixture, FullGamesAreGreyedAndNotJoined) {
  const std::vector<ListedGame> games{{5, "Duel", 2, 2, 0}, {6, "Slow", 1, 0, 40}};
  ListServer server({*game::EncodeCommand(game::GameCommandListGames{0, games}).line}, false);
  UseServer(server.Address());
  Press(kEnter);  // Play
  ASSERT_EQ(FetchedStatus(), "Found 2 games");
  Press(kDown);  // the highlight moves off the full game
  clk->Advance(20ms);
  Pump();
  // The list starts at screen column 23, and its first game is on row 8, below the blank row 6 and
  // the header on row 7.
  EXPECT_EQ(screen->StyleAt(23, 8).fg, term::Color::Hex(0x808080)) << screen->ToString();
  EXPECT_NE(screen->StyleAt(23, 9).fg, term::Color::Hex(0x808080));
  Press({kUp, kEnter});
  EXPECT_EQ(gui->game_list->StatusLine()->GetText(), "Duel is full");
  EXPECT_TRUE(Joins().empty());
  Press({kDown, kEnter});
  EXPECT_EQ(Joins(), (std::vector<JoinRequest>{{.game_id = 6, .listed_speed_limit = 40}}));
}

// A server the player named is remembered once it has answered, the latest first; one that
// does not answer, or one the player did not name, is not.
TEST_F(PlayFixture, ANamedServerIsRememberedOnceItAnswers) {
  const std::string list = *game::EncodeCommand(game::GameCommandListGames{0, {}}).line;
  game::testing::TempDir dir;
  auto config = state.Config();
  // The state shares this configuration, so what the screen remembers shows up here. The old entry
  // makes the order visible, and also any change that should not have happened.
  config->Servers = {"old.example:1984"};
  {
    ListServer named({list}, false);
    UseServer(named.Address());
    gui->game_list->Open(/*remember=*/true);
    ASSERT_EQ(FetchedStatus(), "Found 0 games");
    // The screen sets the status and remembers the server in the same queued update, so once the
    // new status can be read the configuration has been changed too.
    EXPECT_EQ(config->Servers, (std::vector<std::string>{named.Address(), "old.example:1984"}));
    // Put back so that the two fetches below start from the old entry alone; neither may change
    // it, and one check at the end covers both.
    config->Servers = {"old.example:1984"};
  }
  {
    ListServer plain({list}, false);
    UseServer(plain.Address());
    gui->game_list->Open();
    ASSERT_EQ(FetchedStatus(), "Found 0 games");
  }
  UseServer(dir.Path("nobody.sock"));
  gui->game_list->Open(/*remember=*/true);
  ASSERT_EQ(FetchedStatus(), kStatusFetchFailed);
  EXPECT_EQ(config->Servers, (std::vector<std::string>{"old.example:1984"}));
  EXPECT_EQ(gui->game_list->ServerLine()->GetText(), ServerLineText(dir.Path("nobody.sock")));
}

TEST_F(PlayFixture, AFailedFetchLeavesTheMenusUsable) {
  game::testing::TempDir dir;
  UseServer(dir.Path("nobody.sock"));
  Press(kEnter);
  EXPECT_EQ(FetchedStatus(), kStatusFetchFailed);
  EXPECT_TRUE(gui->game_list->ListedGames().empty());
  // A failed fetch does not clamp the selection, so it is still 0 over an empty list; the bounds
  // check before a join is what makes Enter do nothing.
  Press(kEnter);  // nothing to join
  EXPECT_TRUE(Joins().empty());
  // Three steps go from the list at index 0 to the button at index 3.
  Press({kTab, kTab, kTab, kEnter});  // Return
  EXPECT_EQ(gui->title.current, screenTitle);
  EXPECT_EQ(Focus(), Menu().Button(0));
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using namespace testing;

// The game list screen as drawn after a fetch of 0, 1 and 12 games.
TEST_F(PlayFixture, ListsAsDrawn) {
  struct Case {
    int games;
    const char* status;
  };
  for (const Case& c :
       std::vector<Case>{{0, "Found 0 games"}, {1, "Found 1 game"}, {12, "Found 12 games"}}) {
    ListServer server(
        {*game::EncodeCommand(game::GameCommandListGames{0, NumberedGames(c.games)}).line}, false);
    UseServer(server.Address());
    setTitleVisible(*gui, false);
    setTitleVisible(*gui, true);
    Press(kEnter);  // Play
    ASSERT_EQ(FetchedStatus(), c.status);
    clk->Advance(20ms);  // the next frame is due
    Pump();
    auto cells = [&](int y) {
      std::string row;
      // Columns 23 to 56 are the list's 34 cells, and the same range is used to read the status
      // line.
      for (int x = 23; x < 57; ++x) row += screen->GetContent(x, y).cluster;
      return row;
    };
    std::string status = cells(5);
    // The status is centred in its row, so the spaces on both sides are removed before it is
    // compared.
    status.erase(0, status.find_first_not_of(' '));
    status.erase(status.find_last_not_of(' ') + 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cells(6), std::string(34, ' '));
    EXPECT_EQ(cells(7), kListHeader);
    for (int i = 0; i < 12; ++i) {
      // Past the last game an empty value stands in, which keeps the index in range; the expected
      // row is then the filler and the value's text is not used.
      const ListedGame g =
          i < c.games ? NumberedGames(c.games)[static_cast<std::size_t>(i)] : ListedGame{};
      const std::string players =
          std::to_string(g.Players) + (g.MaxPlayers > 0 ? fmt::format("/{}", g.MaxPlayers) : "");
      EXPECT_EQ(cells(8 + i), i < c.games ? ListRow(g.Name, players) : kListFiller)
          << c.games << " games, row " << i;
      const bool lit = screen->StyleAt(23, 8 + i).bg == term::Color::Hex(0xFFFFFF);
      // Opening the list selects its first game, so row 0 alone is lit, and with no games no row
      // is.
      EXPECT_EQ(lit, c.games > 0 && i == 0) << c.games << " games, row " << i;
    }
    Press(kEsc);
  }
}

// More games than the view holds: the selected row is scrolled into view.
TEST_F(PlayFixture, ASelectedRowBelowTheViewIsScrolledIntoIt) {
  ListServer server({*game::EncodeCommand(game::GameCommandListGames{0, NumberedGames(16)}).line},
                    false);
  UseServer(server.Address());
  Press(kEnter);
  ASSERT_EQ(FetchedStatus(), "Found 16 games");
  // From index 0, 15 presses reach the last of the 16 games, index 15.
  for (int i = 0; i < 15; ++i) Press(kDown);
  clk->Advance(20ms);
  Pump();
  std::string last;
  for (int x = 23; x < 57; ++x) last += screen->GetContent(x, 19).cluster;
  EXPECT_EQ(last, ListRow("Game 16", "1/8")) << screen->ToString();
  EXPECT_EQ(screen->StyleAt(23, 19).bg, term::Color::Hex(0xFFFFFF));
}

}  // namespace
}  // namespace quadrel::client

namespace quadrel::client {
namespace {

using namespace testing;

// W watches the selected game; in watch mode (--watch) so does Enter, and the status says so.
void WatchFromTheList(PlayFixture& f, bool watch_mode) {
  // Set before the list is opened, because the mode is read when the result arrives, for the
  // status suffix, and again when Enter is pressed.
  f.state.SetWatchMode(watch_mode);
  ListServer server({*game::EncodeCommand(game::GameCommandListGames{0, NumberedGames(3)}).line},
                    false);
  f.UseServer(server.Address());
  f.Press(kEnter);  // Play
  EXPECT_EQ(f.FetchedStatus(), watch_mode ? "Found 3 games to watch" : "Found 3 games");
  // The first step selects index 1 for W and the second selects index 2 for Enter, so the two
  // requests can be told apart by their game ids.
  f.Press(Rune(U'j'));
  f.Press(Rune(U'w'));
  f.Press(Rune(U'j'));
  f.Press(kEnter);
  auto joins = f.Joins();
  // Stops here unless there are two requests, since the lines below index both. ASSERT_EQ returns
  // from the function it is used in, which is why this helper returns void.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0], (JoinRequest{.game_id = NumberedGames(3)[1].ID, .watch = true}));
  EXPECT_EQ(joins[1], (JoinRequest{.game_id = NumberedGames(3)[2].ID, .watch = watch_mode}));
}

TEST_F(PlayFixture, WKeyWatchesTheSelectedGame) { WatchFromTheList(*this, false); }
TEST_F(PlayFixture, InWatchModeEnterWatchesToo) { WatchFromTheList(*this, true); }

}  // namespace
}  // namespace quadrel::client
