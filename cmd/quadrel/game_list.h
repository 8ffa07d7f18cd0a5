#pragma once
// The game list screen: the server's games fetched over a short-lived connection
// (game_list_fetch.h), the list's text and status line, and what its keys and items do.
//
// Threads. A fetch's result is handed to the terminal application's thread; the listed
// games, the selected game and every widget are read and written only there.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/game_list_fetch.h"
#include "cmd/quadrel/title.h"
#include "pkg/wire/command.h"
#include "toolkit/button.h"
#include "toolkit/grid.h"
#include "toolkit/text_view.h"

namespace quadrel::client {

inline constexpr std::string_view kStatusFindingGames = "Finding games...";
inline constexpr std::string_view kStatusFetchFailed = "Failed to connect to game server";
// After the count of games when choosing one watches it (--watch).
inline constexpr std::string_view kWatchModeStatus = " to watch";
// Rows of the list before filler lines stop; the view is 34 columns wide.
inline constexpr std::size_t kGameListRows = 10;
inline constexpr int kGameListWidth = 34;
// Rows of the list view in the game list screen's layout.
inline constexpr int kGameListViewRows = 14;

// "Found %d game%s".
std::string GameListStatus(std::size_t count);

// address in at most columns display cells: a long one cut at its start, with an ellipsis.
std::string FitAddress(std::string_view address, int columns);
// "Server: <address>" in the list's width.
std::string ServerLineText(std::string_view address);

// A game with a player limit that it has reached.
bool GameIsFull(const game::ListedGame& g);

// The list view's text: a blank line, the header, one row per game (the name in 18 columns,
// cut with an ellipsis when longer and escaped so it cannot set colours; the players, with
// the limit when there is one, and the speed limit in pieces a minute ("-": none)
// right-aligned in 8 columns each), the selected row highlighted while the list itself is
// selected (selected_index 0), full games greyed, and filler runs of 34 spaces up to 10 rows.
std::string GameListText(const std::vector<game::ListedGame>& games, int selected_game,
                         int selected_index);

// The selected game after a fetch: kept when below count, else count - 1 (-1 when empty).
int ClampSelectedGame(int selected_game, std::size_t count);

// Item 0 is the list itself; 1 to 3 the buttons "New Game", "Join by IP" and "Return". Enter
// on the list joins the selected game (watches it in watch mode), W watches it.
class GameListScreen : public TitleScreen {
 public:
  // Builds the status line, the list view, the buttons, the grid and the frame (the backdrop
  // must exist).
  explicit GameListScreen(Gui& gui);

  // Where fetches connect from; set before the title runs (without it a fetch fails at once).
  void SetFetchEnv(GameListFetchEnv env) { fetch_ = std::move(env); }

  // "Play": a fresh fetch from the effective server, the list shown with its first game and
  // the list selected. remember: the server was named by the player (Join by IP, --connect),
  // and is remembered in the configuration once it answers.
  void Open(bool remember = false);
  // Back from the new-game form (Cancel or Escape): the listed games as they were, no fetch.
  void Return();

  // Shows "Finding games..." and starts a fetch; its result replaces the listed games (the
  // selected game clamped), renders the list and sets the status line.
  void refreshGameList();
  // Rewrites the list view from the listed games, the selected game and the selected index.
  void renderGameList();

  void Update(int selected) override;
  void Select(int selected) override;
  std::optional<term::KeyEvent> HandleKey(const term::KeyEvent& ev) override;

  const std::vector<game::ListedGame>& ListedGames() const { return listed_games_; }
  int SelectedGame() const { return selected_game_; }
  // Its widgets, for tests.
  const std::shared_ptr<toolkit::TextView>& StatusLine() const { return status_line_; }
  const std::shared_ptr<toolkit::TextView>& List() const { return list_view_; }
  const std::shared_ptr<toolkit::TextView>& ServerLine() const { return server_line_; }
  const std::shared_ptr<toolkit::Button>& Button(std::size_t i) const { return buttons_[i]; }
  const std::shared_ptr<toolkit::Grid>& Frame() const { return frame_; }

 private:
  // Joins the selected game, or watches it; nothing without one.
  void RequestSelected(bool watch);
  // The list's own keys (Up, Down, j, k, r, w and their capitals); nothing when used.
  std::optional<term::KeyEvent> HandleListKey(const term::KeyEvent& ev);

  Gui& gui_;
  std::vector<game::ListedGame> listed_games_;
  int selected_game_ = 0;  // row of the list
  GameListFetchEnv fetch_;

  std::shared_ptr<toolkit::TextView> status_line_;
  std::shared_ptr<toolkit::TextView> list_view_;
  std::shared_ptr<toolkit::TextView> server_line_;
  std::string remember_;  // the server to remember when its list arrives
  std::array<std::shared_ptr<toolkit::Button>, 3> buttons_;
  std::shared_ptr<toolkit::Grid> grid_, frame_;
};

}  // namespace quadrel::client
