#include "cmd/quadrel/join_loop.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "cmd/quadrel/pause.h"
#include "cmd/quadrel/practice_bots.h"
#include "pkg/game/game.h"
#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"
#include "pkg/server/server.h"
#include "pkg/wire/address.h"

namespace quadrel::client {

namespace {

// A decimal integer with an optional sign and nothing else.
template <typename Int>
std::optional<Int> ParseJoinDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void RemovePracticeDirectory(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Replaces the previous connection and game: their timers and reader stop here, so a game
// left behind cannot keep writing to a dead link.
void PublishJoin(ClientState& state, std::shared_ptr<game::Conn> conn,
                 std::shared_ptr<game::Game> joined, std::shared_ptr<GamePause> pause = nullptr) {
  auto old_conn = state.Connection();
  auto old_game = state.JoinedGame();
  state.SetConnection(std::move(conn));
  state.SetPause(std::move(pause));
  state.SetJoinedGame(std::move(joined));
  if (old_conn) old_conn->Close();
  if (old_game) old_game->StopTimers();
}

game::JoinResult JoinThrough(ClientState& state, JoinEnv& env,
                             const std::shared_ptr<game::Conn>& conn, std::int32_t game_id,
                             const std::optional<game::ListedGame>& listing,
                             std::shared_ptr<clock::Clock> game_clock = nullptr,
                             bool watch = false) {
  game::LogSink log = [&state](std::string line) { state.LogMessage(std::move(line)); };
  event::DrawSink draw = [&state](event::DrawObject what) { state.Redraw(what); };
  // The server going away mid-game must not go unnoticed: the player is told and the game
  // stops. Not for a connection already replaced by a later join, nor while the client ends.
  game::JoinHooks hooks;
  std::weak_ptr<game::Conn> weak = conn;
  hooks.ended = [&state, weak] {
    auto c = weak.lock();
    if (!c || state.Connection() != c || state.ShutdownRequested()) return;
    state.LogMessage(std::string(kConnectionLost));
    if (auto g = state.JoinedGame()) g->StopTimers();
  };
  auto clock = game_clock ? std::move(game_clock) : env.clock;
  if (watch) {
    return game::WatchGame(conn, state.Nickname(), game_id, std::move(log), std::move(draw),
                           std::move(clock), std::move(hooks));
  }
  return game::JoinGame(conn, state.Nickname(), game_id, listing, std::move(log), std::move(draw),
                        std::move(clock), std::move(hooks));
}

// An ordinary game on the practice server for the player and count bots.
std::expected<std::int32_t, Error> NewBotGame(game::Server& server, int count) {
  server.Lock();
  auto made = server.NewGameL();
  server.Unlock();
  if (!made) return std::unexpected(made.error());
  std::lock_guard lock(**made);
  (*made)->Name = "Practice";
  (*made)->MaxPlayers = count + 1;
  return (*made)->ID;
}

std::expected<void, Error> JoinPractice(ClientState& state, JoinEnv& env) {
  state.SetJoined();
  if (env.set_title_visible) env.set_title_visible(false);

  auto made = game::NewServer({}, state.LogLevel(), env.clock);
  if (!made) return std::unexpected(made.error());
  auto server = *made;
  if (state.LogLevel() > game::kLogStandard) {
    server->SetLogger([&state](std::string line) { state.LogMessage("Local server: " + line); });
  } else {
    server->SetLogger([](std::string) {});
  }
  state.ExchangePracticeServer(server);

  auto dir = MakePracticeDirectory(env.temp_root);
  if (!dir) return std::unexpected(dir.error());
  state.ExchangePracticeDirectory(*dir);
  const std::string socket = PracticeSocketPath(*dir);

  if (auto listening = server->Listen(*env.io, socket); !listening)
    return std::unexpected(Wrap("failed to create local game: {}", listening.error()));
  // The connection below stays open whatever happens to the path; new ones need the path.
  std::weak_ptr<game::Server> weak_server = server;
  state.ExchangePracticeWatch(PracticeWatch::Start(
      state, env.clock, env.temp_root, *dir,
      [weak_server, io = env.io](const std::string& path) -> std::expected<void, Error> {
        auto s = weak_server.lock();
        if (!s) return std::unexpected(Error{"the practice server has stopped"});
        s->StopListening();
        if (auto l = s->Listen(*io, path); !l) return std::unexpected(l.error());
        return {};
      }));
  auto conn = game::Connect(*env.io, env.clock, socket, env.conn_settings);
  if (!conn) return std::unexpected(Wrap("failed to create local game: {}", conn.error()));

  // With bots, an ordinary game that the bots and then the player join by its number (the
  // player's join returns once the match starts, so the bots go first).
  std::int32_t game_id = kJoinPractice;
  if (env.bots > 0) {
    auto id = NewBotGame(*server, env.bots);
    if (!id) return std::unexpected(Wrap("failed to create local game: {}", id.error()));
    game_id = *id;
    std::uint64_t seed = env.bot_seed;
    if (seed == 0) seed = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    auto bots = PracticeBots::Start(*env.io, env.clock, socket, game_id, env.bots, env.bot_level,
                                    seed, env.conn_settings);
    if (!bots) return std::unexpected(Wrap("failed to start bots: {}", bots.error()));
    state.ExchangePracticeBots(*bots);
  }
  // Alone, the game runs on a clock of its own that the player can stop (pause.h).
  std::shared_ptr<GamePause> pause;
  if (env.bots == 0) pause = std::make_shared<GamePause>(env.clock);
  auto joined =
      JoinThrough(state, env, *conn, game_id, std::nullopt, pause ? pause->Clock() : nullptr);
  if (!joined) return std::unexpected(Wrap("failed to join local game: {}", joined.error()));
  if (!*joined) {
    (*conn)->Close();
    return std::unexpected(Error{"failed to join local game: the connection closed"});
  }
  auto game = *joined;
  game->LogLevel.store(state.LogLevel());
  PublishJoin(state, *conn, game, std::move(pause));

  if (std::string cells = state.TakeCustomMatrix(); !cells.empty()) {
    std::shared_ptr<mino::Matrix> matrix;
    {
      std::lock_guard lock(*game);
      if (auto it = game->Players.find(game->LocalPlayer); it != game->Players.end())
        matrix = it->second->Matrix;
    }
    if (matrix) {
      std::lock_guard lock(*matrix);
      if (auto filled = FillCustomMatrixL(*matrix, cells); !filled)
        return std::unexpected(filled.error());
    }
  }
  return {};
}

std::expected<void, Error> JoinRemote(ClientState& state, JoinEnv& env,
                                      const JoinRequest& request) {
  state.SetJoined();
  if (env.set_title_visible) env.set_title_visible(false);

  const std::string address = state.ServerAddress();
  if (game::NetworkAndAddress(address).network != "unix")
    state.LogMessage("* Connecting to " + address + "...");
  auto conn = game::Connect(*env.io, env.clock, address, env.conn_settings);
  if (!conn) return std::unexpected(conn.error());

  std::int32_t game_id = request.game_id;
  std::optional<game::ListedGame> listing;
  if (game_id == kJoinNewGame) {
    listing = NewGameListing(request);
    game_id = 0;
  }
  const bool watch = request.watch && request.game_id >= 0;
  auto joined = JoinThrough(state, env, *conn, game_id, listing, nullptr, watch);
  if (!joined) {
    (*conn)->Close();
    return std::unexpected(Errorf("failed to connect to {}: {}", address, joined.error().What()));
  }
  if (!*joined) {
    (*conn)->Close();
    return std::unexpected(Error{"failed to connect to server"});
  }
  (*joined)->LogLevel.store(state.LogLevel());
  PublishJoin(state, *conn, *joined);
  return {};
}

}  // namespace

game::ListedGame NewGameListing(const JoinRequest& request) {
  game::ListedGame listing;
  listing.Name = game::GameName(request.name);
  listing.MaxPlayers = ParseJoinDecimal<std::int32_t>(request.max_players).value_or(0);
  listing.SpeedLimit = ParseJoinDecimal<std::int32_t>(request.speed_limit).value_or(0);
  return listing;
}

std::expected<void, Error> FillCustomMatrixL(mino::Matrix& matrix, std::string_view cells) {
  std::int64_t x = 0;
  int position = 0;
  for (std::size_t start = 0;; ++position) {
    std::size_t comma = cells.find(',', start);
    std::string_view token = cells.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto value = ParseJoinDecimal<std::int64_t>(token);
    if (!value)
      return std::unexpected(Errorf("failed to parse custom matrix on token #{}", position));
    if (position % 2 == 0) {
      x = *value;
    } else {
      matrix.SetBlock(x, *value, mino::BlockGarbage, false);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

void ForgetPractice(ClientState& state) {
  // First, so that no check mistakes the removal below for someone else's.
  bool ours = true;
  if (auto watch = state.ExchangePracticeWatch(nullptr)) ours = watch->Stop();
  if (auto bots = state.ExchangePracticeBots(nullptr)) bots->Stop();
  if (auto server = state.ExchangePracticeServer(nullptr)) server->Stop();
  state.SetPause(nullptr);
  std::string dir = state.ExchangePracticeDirectory("");
  if (ours) RemovePracticeDirectory(dir);
}

std::expected<void, Error> HandleJoin(ClientState& state, JoinEnv& env,
                                      const JoinRequest& request) {
  ForgetPractice(state);
  if (request.game_id == kJoinNewGame || request.game_id >= 0)
    return JoinRemote(state, env, request);
  return JoinPractice(state, env);
}

std::expected<void, Error> RunJoinLoop(ClientState& state, JoinEnv& env) {
  while (auto request = state.NextJoin()) {
    if (auto joined = HandleJoin(state, env, *request); !joined) return joined;
  }
  return {};
}

}  // namespace quadrel::client
