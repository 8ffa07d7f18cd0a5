#include "cmd/quadrel/game_list.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <variant>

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
    out += PadGameListCell(toolkit::Escape(g.Name), toolkit::PlainWidth(g.Name),
                           kGameNameColumns);
    out += fmt::format("{:>{}}", PlayersText(g), kPlayersColumns);
    if (highlight) out += kHighlightOff;
    out += "\n";
  }
  for (std::size_t i = games.size(); i < kGameListRows; ++i)
    out.append(static_cast<std::size_t>(kGameListWidth), ' ');
  return out;
}

int ClampSelectedGame(int selected_game, std::size_t count) {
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
    if (c) c->Close();
    if (fn) fn(std::move(result));
  }

  void Next() {
    std::shared_ptr<game::Conn> c;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      c = conn;
    }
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
  const clock::Duration limit = env.limit;
  game::AsyncConnect(
      *env.io, env.clock, address,
      [fetch, limit](game::ConnectResult r) {
        if (!r) return fetch->Finish(std::nullopt);
        std::shared_ptr<game::Conn> conn = *r;
        {
          std::lock_guard lock(fetch->mu);
          fetch->conn = conn;
          std::weak_ptr<GameListFetch> weak = fetch;
          fetch->timer = fetch->clock->RunAfter(limit, [weak] {
            if (auto f = weak.lock()) f->Finish(std::nullopt);
          });
        }
        conn->Write(game::GameCommandListGames{});
        fetch->Next();
      },
      env.conn_settings);
}

}  // namespace quadrel::client

namespace quadrel::client {

// The screen handlers are filled in with the screen layout.
void refreshGameList(Gui&, ClientState&) {}
void renderGameList(Gui&) {}
void resetNewGameInputs(Gui&) {}
void selectGameListItem(Gui&, ClientState&) {}
void selectNewGameItem(Gui&, ClientState&) {}
std::optional<term::KeyEvent> handleGameListKey(Gui&, ClientState&, const term::KeyEvent& ev) {
  return ev;
}

}  // namespace quadrel::client
