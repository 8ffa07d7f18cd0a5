/*
 * Fetches a server's games, lays them out as text and turns keys and chosen items on two screens
 * into join requests or screen changes. A refresh starts a fetch whose callbacks compete to finish
 * it under a mutex; the first passes its result to the application's queue, where the games are
 * replaced, the selection is clamped and the view is rewritten. Two indices in gui.title steer
 * this: selected is the list (0) or a button, selected_game is a row, or -1 after an empty fetch.
 * The view holds plain text, so a change to the games or to either index shows after
 * renderGameList.
 */
#include "cmd/quadrel/game_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>

#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/gui.h"
#include "cmd/quadrel/title.h"
#include "toolkit/markup.h"

namespace quadrel::client {

namespace {

constexpr int kGameNameColumns = 27;
constexpr int kPlayersColumns = 7;
constexpr std::string_view kHighlightOn = "[#000000:#FFFFFF]";
constexpr std::string_view kHighlightOff = "[-:-]";

// text followed by spaces up to `columns` display cells (a longer text is not cut). The
// width is that of the text as shown, so an escaped name pads like the name itself.
std::string PadGameListCell(std::string_view shown, int width, int columns) {
  std::string out(shown);
  if (width < columns) out.append(static_cast<std::size_t>(columns - width), ' ');
  return out;
}

// A limit of 0 or less counts as none and is left out: 2 players with limit 8 give "2/8", with
// limit 0 just "2".
std::string PlayersText(const game::ListedGame& g) {
  std::string s = std::to_string(g.Players);
  if (g.MaxPlayers > 0) s += "/" + std::to_string(g.MaxPlayers);
  return s;
}

}  // namespace

std::string GameListStatus(std::size_t count) {
  return fmt::format("Found {} game{}", count, count == 1 ? "" : "s");
}

std::string GameListText(const std::vector<game::ListedGame>& games, int selected_game,
                         int selected_index) {
  std::string out = "\n";
  out += PadGameListCell("Game", 4, kGameNameColumns) + "Players\n";
  for (std::size_t i = 0; i < games.size(); ++i) {
    const game::ListedGame& g = games[i];
    const bool highlight = selected_index == 0 && selected_game >= 0 &&
                           static_cast<std::size_t>(selected_game) == i;
    if (highlight) out += kHighlightOn;
    // The padding is measured on the raw name but added to the escaped one, because the escape
    // characters take no cells on screen.
    out += PadGameListCell(toolkit::Escape(g.Name), toolkit::PlainWidth(g.Name),
                           kGameNameColumns);
    out += fmt::format("{:>{}}", PlayersText(g), kPlayersColumns);
    if (highlight) out += kHighlightOff;
    out += "\n";
  }
  // The filler has no line breaks: it relies on the view wrapping at kGameListWidth. Three games
  // add 7 runs, 238 spaces in one line that wraps into 7 rows; ten or more games add none.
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

namespace {

// One fetch: the first of answer, end of the connection and time limit finishes it.
struct GameListFetch : std::enable_shared_from_this<GameListFetch> {
  std::shared_ptr<clock::Clock> clock;
  std::function<void(GameListResult)> done;
  std::mutex mu;
  bool finished = false;
  std::shared_ptr<game::Conn> conn;
  clock::TimerId timer = clock::kNoTimer;

  // Ends the fetch once: the flag is tested and set under the lock, so a later caller returns
  // without effect. The callback and the connection are moved out, which also drops the references
  // held here.
  void Finish(GameListResult result) {
    std::function<void(GameListResult)> fn;
    std::shared_ptr<game::Conn> c;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      fn = std::move(done);
      c = std::move(conn);
      if (timer != clock::kNoTimer) clock->Cancel(std::exchange(timer, clock::kNoTimer));
    }
    // Both calls run after the lock is released. The mutex is not recursive, so if either led back
    // into Finish on this thread, holding it would deadlock.
    if (c) c->Close();
    if (fn) fn(std::move(result));
  }

  void Next() {
    std::shared_ptr<game::Conn> c;
    {
      std::lock_guard lock(mu);
      // Finish has moved conn away by then, so going on would call Receive through a null pointer.
      if (finished) return;
      c = conn;
    }
    // The pending receive owns the fetch; after the connect handler is gone, nothing else here
    // keeps it alive.
    auto self = shared_from_this();
    c->Receive([self](std::optional<game::GameCommandAny> cmd) {
      if (!cmd) return self->Finish(std::nullopt);
      if (auto* list = std::get_if<game::GameCommandListGames>(&*cmd))
        return self->Finish(std::move(list->Games));
      self->Next();  // anything else is skipped; the limit is not restarted
    });
  }
};

}  // namespace

void fetchGameList(const GameListFetchEnv& env, std::string address,
                   std::function<void(GameListResult)> done) {
  auto fetch = std::make_shared<GameListFetch>();
  fetch->clock = env.clock;
  fetch->done = std::move(done);
  // env is a reference that may be gone when the connect handler runs, so the handler captures its
  // own copy of the limit.
  const clock::Duration limit = env.limit;
  game::AsyncConnect(
      *env.io, env.clock, address,
      [fetch, limit](game::ConnectResult r) {
        if (!r) return fetch->Finish(std::nullopt);
        std::shared_ptr<game::Conn> conn = *r;
        {
          // The lock is held until both conn and timer are stored. A limit that fires at once then
          // waits in Finish and finds the connection to close.
          std::lock_guard lock(fetch->mu);
          fetch->conn = conn;
          std::weak_ptr<GameListFetch> weak = fetch;
          // The timer holds a weak reference, so a timer still pending does not prolong the life
          // of the fetch.
          fetch->timer = fetch->clock->RunAfter(limit, [weak] {
            if (auto f = weak.lock()) f->Finish(std::nullopt);
          });
        }
        // Uses the local pointer, as the limit may already have finished the fetch and emptied
        // fetch->conn; Next then sees the flag and returns.
        conn->Write(game::GameCommandListGames{});
        fetch->Next();
      },
      env.conn_settings);
}

}  // namespace quadrel::client

namespace quadrel::client {

// The queued updates keep a reference to gui, which must therefore outlive a fetch in progress.
void refreshGameList(Gui& gui, ClientState& state) {
  gui.app->QueueUpdateDraw([&gui] { gui.w.status_line->SetText(kStatusFindingGames); });
  const GameListFetchEnv& env = gui.title_animation->fetch;
  if (!env.io || !env.clock) {
    gui.app->QueueUpdateDraw([&gui] { gui.w.status_line->SetText(kStatusFetchFailed); });
    return;
  }
  // The result may arrive on the io or the clock: everything it touches is handed to the
  // application's thread.
  fetchGameList(env, state.ServerAddress(), [&gui](GameListResult result) {
    gui.app->QueueUpdateDraw([&gui, result = std::move(result)]() mutable {
      if (!result) {
        gui.w.status_line->SetText(kStatusFetchFailed);
        return;
      }
      TitleState& t = gui.title;
      t.listed_games = std::move(*result);
      t.selected_game = ClampSelectedGame(t.selected_game, t.listed_games.size());
      renderGameList(gui);
      gui.w.status_line->SetText(GameListStatus(t.listed_games.size()));
    });
  });
}

void renderGameList(Gui& gui) {
  auto& view = *gui.w.game_list_view;
  view.Clear();
  view.Write(GameListText(gui.title.listed_games, gui.title.selected_game, gui.title.selected));
  // The list shows from its top; a selected row further down than the view reaches (more
  // games than fit) is scrolled into view instead of being moved to off screen.
  const int line = 2 + std::max(0, gui.title.selected_game);  // blank line and header first
  view.ScrollTo(std::max(0, line - kGameListViewRows + 1), 0);
}

void resetNewGameInputs(Gui& gui) {
  gui.w.game_name_field->SetText("quadrel");
  gui.w.player_limit_field->SetText("0");
  gui.w.speed_limit_field->SetText("0");
}

void selectGameListItem(Gui& gui, ClientState& state) {
  TitleState& t = gui.title;
  switch (t.selected) {
    case 0:
      // Covers -1 as well as an index of 0 with no games, which returnToGameList can leave; Enter
      // then requests nothing.
      if (t.selected_game >= 0 && static_cast<std::size_t>(t.selected_game) < t.listed_games.size())
        state.TryRequestJoin(JoinRequest{t.listed_games[static_cast<std::size_t>(t.selected_game)].ID});
      break;
    case 1:
      t.current = screenNewGame;
      t.selected = 0;
      resetNewGameInputs(gui);
      gui.app->SetRoot(gui.w.new_game_frame, true);
      gui.app->SetFocus(nullptr);
      updateTitle(gui, state);
      break;
    case 2:
      // The modal is shown under screenNewGame and gets no screen value of its own. Its buttons
      // are cleared, since its text names Escape as the way back.
      t.current = screenNewGame;
      t.selected = 0;
      gui.w.modal->SetText(std::string(kJoinByAddressText));
      gui.w.modal->ClearButtons();
      gui.app->SetRoot(gui.w.modal, true);
      break;
    case 3:
      t.current = screenTitle;
      t.selected = 0;
      gui.app->SetRoot(gui.w.title_frame, true);
      updateTitle(gui, state);
      break;
    default:
      break;
  }
}

void returnToGameList(Gui& gui, ClientState& state) {
  TitleState& t = gui.title;
  t.current = screenGames;
  // Both indices are set before renderGameList reads them, so the first row is drawn highlighted
  // if there is one.
  t.selected_game = 0;
  t.selected = 0;
  gui.app->SetRoot(gui.w.games_frame, true);
  renderGameList(gui);
  updateTitle(gui, state);
}

void selectNewGameItem(Gui& gui, ClientState& state) {
  TitleState& t = gui.title;
  if (t.selected == 3) {
    returnToGameList(gui, state);
  } else if (t.selected == 4) {
    // The join loop must not read widgets: the form's texts travel with the request.
    JoinRequest r;
    r.game_id = kJoinNewGame;
    r.name = gui.w.game_name_field->GetText();
    r.max_players = gui.w.player_limit_field->GetText();
    r.speed_limit = gui.w.speed_limit_field->GetText();
    state.TryRequestJoin(std::move(r));
  }
}

std::optional<term::KeyEvent> handleGameListKey(Gui& gui, ClientState& state,
                                                const term::KeyEvent& ev) {
  TitleState& t = gui.title;
  const bool rune = ev.key == term::kKeyRune;
  const bool up = ev.key == term::kKeyUp || (rune && (ev.rune == U'k' || ev.rune == U'K'));
  const bool down = ev.key == term::kKeyDown || (rune && (ev.rune == U'j' || ev.rune == U'J'));
  const bool refresh = rune && (ev.rune == U'r' || ev.rune == U'R');
  if (t.selected != 0) {
    // With a button selected the arrows do nothing; the letters reach the focused widget.
    if (ev.key == term::kKeyUp || ev.key == term::kKeyDown) return std::nullopt;
    return ev;
  }
  if (up) {
    if (t.selected_game > 0) --t.selected_game;
    renderGameList(gui);
  } else if (down) {
    // The size is cast to int before 1 is subtracted: an empty list gives -1 and the selection
    // stays, where an unsigned 0 - 1 would let it run on.
    if (t.selected_game < static_cast<int>(t.listed_games.size()) - 1) ++t.selected_game;
    renderGameList(gui);
  } else if (refresh) {
    refreshGameList(gui, state);
  } else {
    return ev;
  }
  return std::nullopt;
}

}  // namespace quadrel::client
