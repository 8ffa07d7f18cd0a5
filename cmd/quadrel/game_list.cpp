#include "cmd/quadrel/game_list.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/config.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/join_address.h"
#include "cmd/quadrel/new_game.h"
#include "cmd/quadrel/title_backdrop.h"
#include "cmd/quadrel/title_menu.h"
#include "cmd/quadrel/widget_kinds.h"
#include "toolkit/application.h"
#include "toolkit/markup.h"
#include "toolkit/term/width.h"

namespace quadrel::client {

namespace {

constexpr int kGameNameColumns = 18;
constexpr int kPlayersColumns = 8;
constexpr int kSpeedColumns = 8;
constexpr std::string_view kHighlightOn = "[#000000:#FFFFFF]";
constexpr std::string_view kHighlightOff = "[-:-]";
// A full game: it cannot be joined until someone leaves.
constexpr std::string_view kGreyOn = "[#808080]";
constexpr std::string_view kGreyOff = "[-]";

// text followed by spaces up to `columns` display cells. The width is that of the text as
// shown, so an escaped name pads like the name itself.
std::string PadGameListCell(std::string_view shown, int width, int columns) {
  std::string out(shown);
  if (width < columns) out.append(static_cast<std::size_t>(columns - width), ' ');
  return out;
}

// The name as it fits its column: cut between characters, with an ellipsis, when longer.
std::string FittedName(std::string_view name) {
  const int room = kGameNameColumns - 1;  // a space before the players
  if (toolkit::PlainWidth(name) <= room) return std::string(name);
  std::string out;
  int width = 0;
  while (!name.empty()) {
    const std::size_t n = std::max<std::size_t>(1, term::FirstClusterSize(name));
    const int w = term::ClusterWidth(name.substr(0, n));
    if (width + w > room - 1) break;
    out.append(name.substr(0, n));
    width += w;
    name.remove_prefix(n);
  }
  return out + "\u2026";
}

std::string PlayersText(const game::ListedGame& g) {
  if (g.MaxPlayers > 0) return fmt::format("{}/{}", g.Players, g.MaxPlayers);
  return std::to_string(g.Players);
}

std::string SpeedText(const game::ListedGame& g) {
  return g.SpeedLimit > 0 ? std::to_string(g.SpeedLimit) : std::string("-");
}

}  // namespace

std::string GameListStatus(std::size_t count) {
  return fmt::format("Found {} game{}", count, count == 1 ? "" : "s");
}

std::string FitAddress(std::string_view address, int columns) {
  if (toolkit::PlainWidth(address) <= columns) return std::string(address);
  // The end of a long address says most (a socket's file name, a host's port).
  std::string_view tail = address;
  while (!tail.empty() && toolkit::PlainWidth(tail) > columns - 1)
    tail.remove_prefix(std::max<std::size_t>(1, term::FirstClusterSize(tail)));
  return "\u2026" + std::string(tail);
}

std::string ServerLineText(std::string_view address) {
  constexpr std::string_view kPrefix = "Server: ";
  return std::string(kPrefix) +
         FitAddress(address, kGameListWidth - static_cast<int>(kPrefix.size()));
}

bool GameIsFull(const game::ListedGame& g) { return g.MaxPlayers > 0 && g.Players >= g.MaxPlayers; }

std::string GameListText(const std::vector<game::ListedGame>& games, int selected_game,
                         int selected_index) {
  std::string out = "\n";
  out += PadGameListCell("Game", 4, kGameNameColumns);
  out += fmt::format("{:>{}}{:>{}}\n", "Players", kPlayersColumns, "Speed", kSpeedColumns);
  for (std::size_t i = 0; i < games.size(); ++i) {
    const game::ListedGame& g = games[i];
    const bool highlight =
        selected_index == 0 && selected_game >= 0 && static_cast<std::size_t>(selected_game) == i;
    const bool grey = !highlight && GameIsFull(g);
    if (highlight) out += kHighlightOn;
    if (grey) out += kGreyOn;
    const std::string name = FittedName(g.Name);
    out += PadGameListCell(toolkit::Escape(name), toolkit::PlainWidth(name), kGameNameColumns);
    out +=
        fmt::format("{:>{}}{:>{}}", PlayersText(g), kPlayersColumns, SpeedText(g), kSpeedColumns);
    if (grey) out += kGreyOff;
    if (highlight) out += kHighlightOff;
    out += "\n";
  }
  for (std::size_t i = games.size(); i < kGameListRows; ++i)
    out.append(static_cast<std::size_t>(kGameListWidth), ' ');
  return out;
}

int ClampSelectedGame(int selected_game, std::size_t count) {
  // The count is made signed first, so that an empty list gives -1 rather than wrapping round. A
  // selection of -1 is below any count and stays -1 even when games arrive.
  const auto n = static_cast<std::int64_t>(count);
  return selected_game < n ? selected_game : static_cast<int>(n - 1);
}

GameListScreen::GameListScreen(Gui& gui) : gui_(gui) {
  static constexpr const char* kLabels[3] = {"New Game", "Join by IP", "Return"};
  status_line_ = CentredText();
  list_view_ = ListView();
  auto button_row = std::make_shared<toolkit::Grid>();
  button_row->SetColumns({-1, 1, -1, 1, -1});
  for (int i = 0; i < 3; ++i) {
    buttons_[i] = MenuButton(kLabels[i]);
    // Index 0 is the list itself, so the buttons are 1 to 3.
    buttons_[i]->SetSelectedFunc(selectTitleFunc(gui, i + 1));
    button_row->AddItem(buttons_[i], 0, 2 * i, 1, 1, 0, 0, false);
  }
  grid_ = gui.backdrop->ScreenGrid({5, 1, 14, 1, 3});
  grid_->AddItem(status_line_, 1, 1, 1, 1, 0, 0, false);
  grid_->AddItem(list_view_, 2, 1, 1, 1, 0, 0, false);
  grid_->AddItem(button_row, 3, 1, 1, 1, 0, 0, false);
  server_line_ = Caption("");
  auto caption = std::make_shared<toolkit::Grid>();
  caption->SetRows({1, 2}).SetColumns({-1});
  caption->AddItem(server_line_, 0, 0, 1, 1, 0, 0, false);
  caption->AddItem(Caption("Refresh: R - Watch: W\nPrevious: Shift+Tab - Next: Tab"), 1, 0, 1, 1, 0,
                   0, false);
  grid_->AddItem(caption, 4, 1, 1, 1, 0, 0, false);
  frame_ = Centred(grid_);
}

void GameListScreen::Open(bool remember) {
  gui_.title.current = screenGames;
  gui_.title.selected = 0;
  selected_game_ = 0;
  remember_ = remember ? gui_.state.ServerAddress() : std::string();
  refreshGameList();
  renderGameList();
  gui_.app->SetRoot(frame_, true);
  gui_.app->SetFocus(nullptr);
  updateTitle(gui_);
}

void GameListScreen::Return() {
  gui_.title.current = screenGames;
  selected_game_ = 0;
  gui_.title.selected = 0;
  gui_.app->SetRoot(frame_, true);
  renderGameList();
  updateTitle(gui_);
}

void GameListScreen::refreshGameList() {
  const std::string address = gui_.state.ServerAddress();
  server_line_->SetText(ServerLineText(address));
  gui_.app->QueueUpdateDraw([this] { status_line_->SetText(kStatusFindingGames); });
  if (!fetch_.io || !fetch_.clock) {
    gui_.app->QueueUpdateDraw([this] { status_line_->SetText(kStatusFetchFailed); });
    return;
  }
  // The result may arrive on the io or the clock: everything it touches is handed to the
  // application's thread.
  fetchGameList(fetch_, address, [this, address](GameListResult result) {
    gui_.app->QueueUpdateDraw([this, address, result = std::move(result)]() mutable {
      // A list of a server the player has moved away from since is not shown.
      if (address != gui_.state.ServerAddress()) return;
      if (!result) {
        status_line_->SetText(kStatusFetchFailed);
        return;
      }
      listed_games_ = std::move(*result);
      selected_game_ = ClampSelectedGame(selected_game_, listed_games_.size());
      renderGameList();
      std::string status = GameListStatus(listed_games_.size());
      if (gui_.state.WatchMode()) status += kWatchModeStatus;
      status_line_->SetText(status);
      // A server the player named that answered: offered again next time.
      if (address == remember_) {
        if (auto config = gui_.state.Config()) RememberServer(*config, address);
        remember_.clear();
      }
    });
  });
}

void GameListScreen::renderGameList() {
  toolkit::TextView& view = *list_view_;
  view.Clear();
  view.Write(GameListText(listed_games_, selected_game_, gui_.title.selected));
  // The list shows from its top; a selected row further down than the view reaches (more
  // games than fit) is scrolled into view instead of being moved to off screen.
  const int line = 2 + std::max(0, selected_game_);  // blank line and header first
  view.ScrollTo(std::max(0, line - kGameListViewRows + 1), 0);
}

void GameListScreen::Update(int selected) {
  if (selected >= 1 && selected <= 3)
    gui_.app->SetFocus(buttons_[static_cast<std::size_t>(selected - 1)]);
  else
    gui_.app->SetFocus(nullptr);
}

void GameListScreen::Select(int selected) {
  switch (selected) {
    case 0: {
      RequestSelected(gui_.state.WatchMode());
      break;
    }
    case 1:
      gui_.new_game->Open();
      break;
    case 2:
      gui_.join_address->Open();
      break;
    case 3:
      gui_.title_menu->ShowTitleMenu();
      break;
    default:
      break;
  }
}

std::optional<term::KeyEvent> GameListScreen::HandleKey(const term::KeyEvent& ev) {
  const bool tab = ev.key == term::kKeyTab;
  if (tab || ev.key == term::kKeyBacktab) {
    StepSelection(gui_, tab ? 1 : -1, 3);
    renderGameList();
  } else if (ev.key == term::kKeyEnter) {
    selectTitleButton(gui_);
  } else if (ev.key == term::kKeyEsc) {
    gui_.title_menu->ShowTitleMenu();
  } else {
    return HandleListKey(ev);
  }
  return std::nullopt;
}

void GameListScreen::RequestSelected(bool watch) {
  if (selected_game_ < 0 || static_cast<std::size_t>(selected_game_) >= listed_games_.size())
    return;
  const game::ListedGame& g = listed_games_[static_cast<std::size_t>(selected_game_)];
  // A full game has no seat; watching needs none.
  if (!watch && GameIsFull(g)) {
    status_line_->SetText(fmt::format("{} is full", FittedName(g.Name)));
    return;
  }
  gui_.state.TryRequestJoin(
      JoinRequest{.game_id = g.ID, .listed_speed_limit = g.SpeedLimit, .watch = watch});
}

std::optional<term::KeyEvent> GameListScreen::HandleListKey(const term::KeyEvent& ev) {
  const bool up = ev.key == term::kKeyUp || IsLetter(ev, U'k');
  const bool down = ev.key == term::kKeyDown || IsLetter(ev, U'j');
  if (gui_.title.selected != 0) {
    // With a button selected the arrows do nothing; the letters reach the focused widget.
    if (ev.key == term::kKeyUp || ev.key == term::kKeyDown) return std::nullopt;
    return ev;
  }
  if (up) {
    if (selected_game_ > 0) --selected_game_;
    renderGameList();
  } else if (down) {
    if (selected_game_ < static_cast<int>(listed_games_.size()) - 1) ++selected_game_;
    renderGameList();
  } else if (IsLetter(ev, U'r')) {
    refreshGameList();
  } else if (IsLetter(ev, U'w')) {
    RequestSelected(true);
  } else {
    return ev;
  }
  return std::nullopt;
}

}  // namespace quadrel::client
