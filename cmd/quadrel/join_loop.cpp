#include "cmd/quadrel/join_loop.h"

#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/quadrel/countdown.h"
#include "cmd/quadrel/pause.h"
#include "cmd/quadrel/practice_bots.h"
#include "pkg/game/game.h"
#include "pkg/mino/block.h"
#include "pkg/mino/matrix.h"
#include "pkg/server/server.h"
#include "pkg/wire/address.h"

namespace quadrel::client {

namespace {

// The reason shown for a lost link (the log line is kConnectionLost).
constexpr std::string_view kLinkLost = "Connection to server lost";

// A decimal integer with an optional sign and nothing else.
template <typename Int>
std::optional<Int> ParseJoinDecimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one plus is dropped here. "+5" gives 5, while
  // "+-5" and "++5" are refused, since dropping the plus would otherwise let "-5" through.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "12x" stops early and fails, as do an empty text, a lone "+" and
  // a number too large for Int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Walks "x,y,x,y,..." and calls cell for every pair; the first token that is not a decimal
// integer gives its error.
template <typename Cell>
std::expected<void, Error> ForEachCustomCell(std::string_view cells, Cell cell) {
  std::int64_t x = 0;
  int position = 0;
  for (std::size_t start = 0;; ++position) {
    std::size_t comma = cells.find(',', start);
    std::string_view token = cells.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto value = ParseJoinDecimal<std::int64_t>(token);
    if (!value)
      return std::unexpected(Errorf("failed to parse custom matrix on token #{}", position));
    if (position % 2 == 0)
      x = *value;
    else
      cell(x, *value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

void RemovePracticeDirectory(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failure through its argument instead of throwing.
  std::filesystem::remove_all(dir, ignored);
}

// An error text as a sentence for the player.
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// A result that arrives on the io while the join loop waits for it, unless a newer request
// comes first: then the loop goes on without it, and the result is handed to discard when it
// arrives (a connection to close, a game to stop).
template <typename T>
class Pending {
 public:
  Pending(ClientState& state, std::function<void(T)> discard)
      : state_(state), discard_(std::move(discard)) {}

  // From the io.
  void Set(T value) {
    bool kept;
    {
      std::lock_guard lock(mu_);
      kept = !abandoned_;
      if (kept) {
        value_ = std::move(value);
        ready_ = true;
      }
    }
    if (kept)
      state_.NotifyJoinWaiter();
    else if (discard_)
      discard_(std::move(value));
  }
  // The join loop: the value, or nothing when a request came first.
  std::optional<T> Wait() {
    if (state_.WaitForJoinOr([this] { return ready_seen(); })) {
      std::lock_guard lock(mu_);
      return std::move(value_);
    }
    std::optional<T> late;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      if (ready_) late = std::move(value_);  // arrived just now: discard it here
    }
    if (late && discard_) discard_(std::move(*late));
    return std::nullopt;
  }

 private:
  bool ready_seen() {
    std::lock_guard lock(mu_);
    return ready_;
  }

  ClientState& state_;
  std::function<void(T)> discard_;
  std::mutex mu_;
  std::optional<T> value_;
  bool ready_ = false;
  bool abandoned_ = false;
};

// What one session's connection has told: the game once made, and why the server ended the
// join or the session, when it said. Touched on the connection's strand and by the join loop.
// The game's own draw sink holds the watch, so the watch must not own the game: the session
// (ClientState) and the connection's reader do.
struct SessionWatch {
  std::atomic<bool> waiting{true};  // for the first match to start
  std::mutex mu;
  std::weak_ptr<game::Game> game;
  std::string reason;

  std::shared_ptr<game::Game> Game() {
    std::lock_guard lock(mu);
    return game.lock();
  }
  std::string Reason() {
    std::lock_guard lock(mu);
    return reason;
  }
  void SetReason(std::string r) {
    std::lock_guard lock(mu);
    if (reason.empty()) reason = std::move(r);
  }
};

// A GameOver naming the local player while its own playfield is still in play: the server
// put it out, which it does only for breaking the speed limit (a top-out is the client's own
// report, so its playfield is over before the server's echo arrives).
bool KnockedOutByServer(game::Game& g, const game::GameCommandGameOver& over) {
  if (!over.Winner.empty()) return false;
  std::lock_guard lock(g);
  if (over.Player <= 0 || over.Player != g.LocalPlayer || g.GameOverL()) return false;
  auto it = g.Players.find(g.LocalPlayer);
  if (it == g.Players.end() || !it->second || !it->second->Matrix) return false;
  std::lock_guard ml(*it->second->Matrix);
  return !it->second->Matrix->GameOver;
}

// Every command of the session, before it is applied (on the connection's strand).
void WatchCommand(ClientState& state, std::uint64_t session, std::int32_t speed_limit,
                  SessionWatch& watch, const std::weak_ptr<game::Conn>& weak,
                  const game::GameCommandAny& c) {
  auto joined = watch.Game();
  if (const auto* m = std::get_if<game::GameCommandMessage>(&c)) {
    // A refused join: the server says why and leaves the link open for a while. Nothing
    // follows, so the join ends at once.
    if (!joined && m->Player <= 0 && std::string_view(m->Message).starts_with(kRefusedPrefix)) {
      watch.SetReason(m->Message);
      if (auto conn = weak.lock()) conn->Close();
    }
    return;
  }
  if (!joined) return;
  if (const auto* d = std::get_if<game::GameCommandDisconnect>(&c)) {
    {
      std::lock_guard lock(*joined);
      if (d->Player != joined->LocalPlayer) return;
    }
    std::string reason = d->Message.empty() ? std::string("Disconnected by the server")
                                            : "Disconnected by the server: " + d->Message;
    watch.SetReason(reason);
    state.PostJoinEvent(
        {.kind = JoinKind::kEnded, .session = session, .reason = std::move(reason)});
    return;
  }
  if (const auto* over = std::get_if<game::GameCommandGameOver>(&c)) {
    if (KnockedOutByServer(*joined, *over))
      state.PostJoinEvent(
          {.kind = JoinKind::kLeave, .session = session, .reason = KnockOutReason(speed_limit)});
  }
}

// Joins game_id through conn for session, waiting for the first match unless a newer
// request comes first (then gives nothing). The game is published as soon as the server's
// answer makes it, so that the player can chat while waiting.
// practice: a single-player practice game (its restarts come sooner); watching: a seat-less
// watch of game_id instead of a join.
std::optional<game::JoinResult> JoinThrough(
    ClientState& state, JoinEnv& env, std::uint64_t session, bool practice,
    std::int32_t speed_limit, const std::shared_ptr<game::Conn>& conn, std::int32_t game_id,
    const std::optional<game::ListedGame>& listing, std::shared_ptr<SessionWatch>& watch,
    std::shared_ptr<clock::Clock> game_clock = nullptr, bool watching = false) {
  watch = std::make_shared<SessionWatch>();
  game::LogSink log = [&state](std::string line) { state.LogMessage(std::move(line)); };
  // Until the first start the own playfield changes only with the roster (the game asks for
  // the opponents then): everything is drawn.
  event::DrawSink draw = [&state, watch](event::DrawObject what) {
    state.Redraw(watch->waiting.load() ? event::DrawObject::DrawAll : what);
  };
  auto countdown = MatchCountdown::Make(
      env.clock, practice, [&state] { state.Redraw(event::DrawObject::DrawPlayerMatrix); });
  if (auto old = state.ExchangeCountdown(countdown)) old->Stop();
  game::JoinHooks hooks;
  std::weak_ptr<game::Conn> weak = conn;
  hooks.received = [&state, session, speed_limit, watch, weak,
                    countdown](const game::GameCommandAny& c) {
    countdown->Observe(c);
    WatchCommand(state, session, speed_limit, *watch, weak, c);
  };
  hooks.made = [&state, session, watch](const std::shared_ptr<game::Game>& g) {
    g->LogLevel.store(state.LogLevel());
    {
      std::lock_guard lock(watch->mu);
      watch->game = g;
    }
    if (state.PublishGame(session, g))
      state.Redraw(event::DrawObject::DrawAll);  // the empty playfield, waiting
    else
      g->StopTimers();
  };
  // The server going away mid-game must not go unnoticed: the loop is told, and takes the
  // player back unless the session has ended already.
  hooks.ended = [&state, session, watch] {
    if (state.ShutdownRequested()) return;  // the client is ending: nothing to tell
    std::string reason = watch->Reason();
    state.PostJoinEvent({.kind = JoinKind::kEnded,
                         .session = session,
                         .reason = reason.empty() ? std::string(kLinkLost) : reason});
  };
  auto pending = std::make_shared<Pending<game::JoinResult>>(state, [](game::JoinResult r) {
    if (r && *r) (*r)->StopTimers();
  });
  auto clock = game_clock ? std::move(game_clock) : env.clock;
  auto done = [pending, watch](game::JoinResult r) {
    watch->waiting.store(false);
    pending->Set(std::move(r));
  };
  if (watching) {
    game::WatchGameAsync(conn, state.Nickname(), game_id, std::move(log), std::move(draw),
                         std::move(clock), std::move(done), std::move(hooks));
  } else {
    game::JoinGameAsync(conn, state.Nickname(), game_id, listing, std::move(log), std::move(draw),
                        std::move(clock), std::move(done), std::move(hooks));
  }
  return pending->Wait();
}

void ShowLobby(JoinEnv& env, const Session& s, std::string reason) {
  if (env.show_lobby) env.show_lobby({s.practice, s.address, std::move(reason)});
}

// The join failed: the session ends, the player is taken back and told why.
std::unexpected<Error> FailJoin(ClientState& state, JoinEnv& env, std::string reason) {
  Session s = EndCurrentSession(state, false);
  ShowLobby(env, s, reason);
  return std::unexpected(Error{std::move(reason)});
}

// The joined game's end of the join: a game, a refusal or close, or an error.
std::expected<void, Error> FinishJoin(ClientState& state, JoinEnv& env, std::uint64_t session,
                                      game::JoinResult joined, SessionWatch& watch) {
  if (!joined) return FailJoin(state, env, Sentence(joined.error().What()));
  if (!*joined) {
    std::string reason = watch.Reason();
    return FailJoin(state, env, reason.empty() ? std::string(kJoinClosed) : reason);
  }
  (*joined)->LogLevel.store(state.LogLevel());
  state.PublishGame(session, *joined);
  state.Redraw(event::DrawObject::DrawAll);
  return {};
}

// An ordinary game on the practice server for the player and count bots.
std::expected<std::int32_t, Error> NewBotGame(game::Server& server, int count) {
  // The server's lock covers just the creation; the game's own lock then guards its fields.
  server.Lock();
  auto made = server.NewGameL();
  server.Unlock();
  if (!made) return std::unexpected(made.error());
  // The player needs a seat too: 3 bots give MaxPlayers 4. The lock is held until the ID has been
  // read.
  std::lock_guard lock(**made);
  (*made)->Name = "Practice";
  (*made)->MaxPlayers = count + 1;
  return (*made)->ID;
}

std::expected<void, Error> JoinPractice(ClientState& state, JoinEnv& env) {
  const std::uint64_t session = state.BeginSession({.practice = true});
  if (env.set_title_visible) env.set_title_visible(false);

  auto made = game::NewServer({}, state.LogLevel(), env.clock);
  if (!made) return FailJoin(state, env, Sentence(made.error().What()));
  auto server = *made;
  if (state.LogLevel() > game::kLogStandard) {
    server->SetLogger([&state](std::string line) { state.LogMessage("Local server: " + line); });
  } else {
    server->SetLogger([](std::string) {});
  }
  state.ExchangePracticeServer(server);

  auto dir = MakePracticeDirectory(env.temp_root);
  if (!dir) return FailJoin(state, env, Sentence(dir.error().What()));
  state.ExchangePracticeDirectory(*dir);
  const std::string socket = PracticeSocketPath(*dir);

  if (auto listening = server->Listen(*env.io, socket); !listening)
    return FailJoin(state, env,
                    Sentence(Wrap("failed to create local game: {}", listening.error()).What()));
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
  if (!conn)
    return FailJoin(state, env,
                    Sentence(Wrap("failed to create local game: {}", conn.error()).What()));
  state.SetConnection(*conn);

  // With bots, an ordinary game that the bots and then the player join by its number (the
  // player's join returns once the match starts, so the bots go first).
  std::int32_t game_id = kJoinPractice;
  if (env.bots > 0) {
    auto id = NewBotGame(*server, env.bots);
    if (!id)
      return FailJoin(state, env,
                      Sentence(Wrap("failed to create local game: {}", id.error()).What()));
    game_id = *id;
    std::uint64_t seed = env.bot_seed;
    if (seed == 0) seed = (std::uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    auto bots = PracticeBots::Start(*env.io, env.clock, socket, game_id, env.bots, env.bot_level,
                                    seed, env.conn_settings);
    if (!bots)
      return FailJoin(state, env, Sentence(Wrap("failed to start bots: {}", bots.error()).What()));
    state.ExchangePracticeBots(*bots);
  }
  // Alone, the game runs on a clock of its own that the player can stop (pause.h).
  std::shared_ptr<GamePause> pause;
  if (env.bots == 0) {
    pause = std::make_shared<GamePause>(env.clock);
    state.SetPause(pause);
  }
  std::shared_ptr<SessionWatch> watch;
  auto joined = JoinThrough(state, env, session, env.bots == 0, 0, *conn, game_id, std::nullopt,
                            watch, pause ? pause->Clock() : nullptr);
  if (!joined) return {};  // a newer request ends this session
  if (auto finished = FinishJoin(state, env, session, std::move(*joined), *watch); !finished)
    return finished;

  if (std::string cells = state.TakeCustomMatrix(); !cells.empty()) {
    auto game = state.JoinedGame();
    std::shared_ptr<mino::Matrix> matrix;
    if (game) {
      std::lock_guard lock(*game);
      if (auto it = game->Players.find(game->LocalPlayer); it != game->Players.end())
        matrix = it->second->Matrix;
    }
    if (matrix) {
      std::lock_guard lock(*matrix);
      if (auto filled = FillCustomMatrixL(*matrix, cells); !filled)
        state.LogMessage("* " + Sentence(filled.error().What()));
    }
  }
  return {};
}

std::expected<void, Error> JoinRemote(ClientState& state, JoinEnv& env,
                                      const JoinRequest& request) {
  std::int32_t game_id = request.game_id;
  std::optional<game::ListedGame> listing;
  std::int32_t speed_limit = request.listed_speed_limit;
  if (game_id == kJoinNewGame) {
    listing = NewGameListing(request);
    game_id = 0;
    speed_limit = std::clamp(listing->SpeedLimit, 0, 999);
  }
  const std::string address = state.ServerAddress();
  const std::uint64_t session =
      state.BeginSession({.practice = false, .address = address, .speed_limit = speed_limit});
  if (env.set_title_visible) env.set_title_visible(false);

  if (game::NetworkAndAddress(address).network != "unix")
    state.LogMessage("* Connecting to " + address + "...");
  auto dialled = std::make_shared<Pending<game::ConnectResult>>(state, [](game::ConnectResult r) {
    if (r) (*r)->Close();
  });
  game::AsyncConnect(
      *env.io, env.clock, address, [dialled](game::ConnectResult r) { dialled->Set(std::move(r)); },
      env.conn_settings);
  auto conn = dialled->Wait();
  if (!conn) return {};  // a newer request ends this session
  if (!*conn) return FailJoin(state, env, Sentence(conn->error().What()));
  state.SetConnection(**conn);

  std::shared_ptr<SessionWatch> watch;
  const bool watching = request.watch && request.game_id >= 0;
  auto joined = JoinThrough(state, env, session, false, speed_limit, **conn, game_id, listing,
                            watch, nullptr, watching);
  if (!joined) return {};
  return FinishJoin(state, env, session, std::move(*joined), *watch);
}

}  // namespace

game::ListedGame NewGameListing(const JoinRequest& request) {
  game::ListedGame listing;
  listing.Name = game::GameName(request.name);
  // A limit of "8" gives 8, while "" or "abc" gives 0.
  listing.MaxPlayers = ParseJoinDecimal<std::int32_t>(request.max_players).value_or(0);
  listing.SpeedLimit = ParseJoinDecimal<std::int32_t>(request.speed_limit).value_or(0);
  return listing;
}

std::expected<void, Error> FillCustomMatrixL(mino::Matrix& matrix, std::string_view cells) {
  return ForEachCustomCell(cells, [&matrix](std::int64_t x, std::int64_t y) {
    matrix.SetBlock(x, y, mino::BlockGarbage, false);
  });
}

std::expected<void, Error> CheckCustomMatrix(std::string_view cells) {
  return ForEachCustomCell(cells, [](std::int64_t, std::int64_t) {});
}

std::string KnockOutReason(std::int32_t limit) {
  if (limit <= 0) return "You went too fast and crashed: this game has a speed limit";
  return fmt::format("You went too fast and crashed: this game allows at most {} pieces a minute",
                     limit);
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

Session EndCurrentSession(ClientState& state, bool tell_server) {
  // The session ends first: what its connection reports from here on is not news.
  const Session s = state.CurrentSession();
  state.EndSession(s.id);
  auto conn = state.Connection();
  auto game = state.JoinedGame();
  state.SetConnection(nullptr);
  state.SetJoinedGame(nullptr);
  if (auto countdown = state.ExchangeCountdown(nullptr)) countdown->Stop();
  if (game) game->StopTimers();
  if (conn) {
    if (tell_server && !s.practice && !conn->Terminated()) {
      conn->Write(game::GameCommandDisconnect{});
      conn->WhenWritesDone([conn] { conn->Close(); });
    } else {
      conn->Close();
    }
  }
  ForgetPractice(state);
  state.Redraw(event::DrawObject::DrawAll);
  return s;
}

std::expected<void, Error> HandleJoin(ClientState& state, JoinEnv& env,
                                      const JoinRequest& request) {
  switch (request.kind) {
    case JoinKind::kEnded: {
      const Session s = state.CurrentSession();
      if (s.id == 0 || s.id != request.session) return {};  // over already
      if (state.ShutdownRequested()) return {};
      if (request.reason == kLinkLost) state.LogMessage(std::string(kConnectionLost));
      EndCurrentSession(state, false);
      ShowLobby(env, s, request.reason);
      return {};
    }
    case JoinKind::kLeave: {
      const Session s = state.CurrentSession();
      if (s.id == 0 || (request.session != 0 && request.session != s.id)) return {};
      EndCurrentSession(state, true);
      ShowLobby(env, s, request.reason);
      return {};
    }
    case JoinKind::kJoin:
      break;
  }
  EndCurrentSession(state, true);
  if (request.game_id == kJoinNewGame || request.game_id >= 0)
    return JoinRemote(state, env, request);
  return JoinPractice(state, env);
}

void RunJoinLoop(ClientState& state, JoinEnv& env) {
  while (auto request = state.NextJoin()) HandleJoin(state, env, *request);
}

}  // namespace quadrel::client
