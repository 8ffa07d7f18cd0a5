#pragma once
// The game list screen and the new-game form: fetching the server's games over a short-lived
// connection, the list's text, the status line, the form's defaults, and what the keys and
// items of both screens do.
//
// Threads. A fetch runs as asynchronous work on the client's io (no thread of its own) and
// hands its result to the terminal application's thread; the listed games, the selected game
// and every widget are read and written only there.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/wire/command.h"
#include "pkg/net/conn.h"
#include "toolkit/term/event.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::client {

struct Gui;
class ClientState;

inline constexpr std::string_view kStatusFindingGames = "Finding games...";
inline constexpr std::string_view kStatusFetchFailed = "Failed to connect to game server";
inline constexpr std::string_view kJoinByAddressText =
    "Joining another server by IP via GUI is not yet implemented.\nPlease re-launch quadrel "
    "with the --connect argument instead.\n\nPress Escape to return.";
// How long a fetch waits for the list once connected.
inline constexpr clock::Duration kGameListLimit = std::chrono::seconds(10);
// Rows of the list before filler lines stop; the view is 34 columns wide.
inline constexpr std::size_t kGameListRows = 10;
inline constexpr int kGameListWidth = 34;
// Rows of the list view in the game list screen's layout.
inline constexpr int kGameListViewRows = 14;

// "Found %d game%s".
std::string GameListStatus(std::size_t count);

// The list view's text: a blank line, the header, one row per game ("%-27s%7s" with the
// name escaped so it cannot set colours), the selected row highlighted while the list itself
// is selected (selected_index 0), and filler runs of 34 spaces up to 10 rows.
std::string GameListText(const std::vector<game::ListedGame>& games, int selected_game,
                         int selected_index);

// The selected game after a fetch: kept when below count, else count - 1 (-1 when empty).
int ClampSelectedGame(int selected_game, std::size_t count);

// What a fetch needs: the client's io and clock, and the connection settings.
struct GameListFetchEnv {
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<clock::Clock> clock;
  game::ConnSettings conn_settings;
  clock::Duration limit = kGameListLimit;
};

using GameListResult = std::optional<std::vector<game::ListedGame>>;

// Connects to address, asks for the games and waits at most env.limit for the answer;
// other commands are skipped. done runs once, on the io or the clock, with the games or
// nothing (no connection, no answer in time, or the connection ended first). The
// connection is closed either way.
void fetchGameList(const GameListFetchEnv& env, std::string address,
                   std::function<void(GameListResult)> done);

// --- On the terminal application's thread.

// Shows "Finding games..." and starts a fetch; its result replaces the listed games (the
// selected game clamped), redraws the list and sets the status line.
void refreshGameList(Gui& gui, ClientState& state);
// Rewrites the list view from the listed games, the selected game and the selected index.
void renderGameList(Gui& gui);
// The new-game form's defaults: "quadrel", "0", "0".
void resetNewGameInputs(Gui& gui);

// Items of the game list and the new-game form (selectTitleButton dispatches here).
// Back from the new-game form (Cancel or Escape): the listed games as they were, no fetch.
void returnToGameList(Gui& gui, ClientState& state);
void selectGameListItem(Gui& gui, ClientState& state);
void selectNewGameItem(Gui& gui, ClientState& state);
// The list's own keys (Up, Down, j, k, r and their capitals); nothing when used.
std::optional<term::KeyEvent> handleGameListKey(Gui& gui, ClientState& state,
                                                const term::KeyEvent& ev);

}  // namespace quadrel::client
