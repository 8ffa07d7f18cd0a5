// The client's mirror of a server game: the join handshake and the command reader.

#include <charconv>
#include <future>
#include <set>
#include <utility>

#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn.h"

namespace quadrel::game {
namespace {

// Keeps a client's game in step with the server by applying incoming commands to it, and runs the
// handshake that creates that game. A join or watch request is written first, then a Joiner reads
// commands one at a time: the server's answer creates the Game, and the first start command
// completes the join. From there a CommandReader takes over the same connection and passes what it
// reads to HandleCommand. Both readers live through the handler they leave pending on the
// connection and hold that connection weakly. HandleCommandL and processUpdateGameL need the
// game's lock; the variants without L take it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Decimal 64-bit integer with an optional sign, nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand.
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // With the plus gone, "+-5" would otherwise parse as -5. A lone "+" or an empty text gives no
  // value.
  if (s.empty() || (plus && s.starts_with('-'))) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" stops at the x and is refused, as is a number beyond 64
  // bits, which sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Full nanosecond precision matters because a pong is matched to its ping by comparing this number
// for equality.
std::int64_t UnixNanos(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The zero date-time, 0001-01-01T00:00:00Z, in seconds since the Unix epoch.
constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

}  // namespace

// Chat lines read "<name> text", a spectator's "<name (watching)> text"; server notices
// "* text".
static std::string MessagePrefix(const std::map<std::int32_t, std::shared_ptr<Player>>* players,
                                 const GameCommandMessage& m) {
  // Identifiers of players are positive, so zero or less marks a line from the server itself.
  if (m.Player <= 0) return "* ";
  // players is null during the handshake, when there is no roster yet to look the sender up in.
  if (players) {
    auto it = players->find(m.Player);
    if (it != players->end()) return "<" + it->second->Name + "> ";
  }
  // Only a sender outside the roster is named by the line itself.
  if (!m.Name.empty()) return "<" + Nickname(m.Name) + " (watching)> ";
  return "<Anonymous> ";
}

void Game::HandleCommand(const GameCommandAny& c) {
  std::lock_guard lock(mu_);
  HandleCommandL(c);
}

// Dispatches on the command's type. The game's lock is held throughout, so a handler here must
// call the L variants; one that takes the lock again would block on itself.
void Game::HandleCommandL(const GameCommandAny& c) {
  QUADREL_ASSERT_HELD(mu_);
  Command code = CommandOf(c);
  int level = (code == Command::Ping || code == Command::Pong || code == Command::UpdateMatrix)
                  ? kLogVerbose
                  : kLogDebug;
  // Checked before the call because the arguments of Log are evaluated first, and EncodeData would
  // otherwise run for a line nobody sees.
  if (LogEnabled(level)) {
    Log(level, "LOCAL handle ", String(code), " from ", Source(c), " ", EncodeData(c));
  }
  auto local = LocalPlayerL();

  std::visit(
      Overloaded{
          [&](const GameCommandDisconnect& d) {
            // A disconnect that names another player changes nothing here; the roster shrinks
            // through the quit and update commands.
            if (d.Player != LocalPlayer) return;
            if (d.Message.empty()) {
              Log(kLogStandard, "* Disconnected");
            } else {
              Logf(kLogStandard, "* Disconnected - Reason: {}", d.Message);
            }
            setGameOverL(true);
          },
          [&](const GameCommandPong& p) {
            // Keep-alive answers begin with 'a'; ours with 'm'.
            if (p.Message.size() < 2 || p.Message[0] != 'm') return;
            auto sent = ParseInt64(std::string_view(p.Message).substr(1));
            // Accepts just the answer to the latest ping still waiting: a zero sentPing_ means
            // none is, and a text such as "m17" must equal that ping's time in nanoseconds.
            if (!sent || sentPing_ == clock::WallTime{} || *sent != UnixNanos(sentPing_)) return;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow() -
                                                                                 sentPing_);
            Logf(kLogStandard, "* Server latency is {}ms", elapsed.count());
            // Cleared so that a repeated pong does not report the latency a second time.
            sentPing_ = {};
          },
          [&](const GameCommandNickname& n) {
            auto it = Players.find(n.Player);
            if (it == Players.end()) return;
            auto& p = *it->second;
            std::string name = Nickname(n.Nickname);
            if (name.empty() || name == p.Name) return;
            std::string old = p.Name;
            p.Name = name;
            // The playfield carries its own copy of the name, so the local one is renamed too,
            // under its own lock, taken after the game's as the lock order demands.
            if (n.Player == LocalPlayer && p.Matrix) {
              std::lock_guard ml(*p.Matrix);
              p.Matrix->PlayerName = name;
            }
            Logf(kLogStandard, "* {} is now known as {}", old, name);
          },
          [&](const GameCommandMessage& m) {
            Log(kLogStandard, MessagePrefix(&Players, m), m.Message);
          },
          [&](const GameCommandJoinGame&) { ResetL(); },
          [&](const GameCommandQuitGame& q) { RemovePlayerL(q.Player); },
          [&](const GameCommandUpdateGame& u) { processUpdateGameL(u); },
          [&](const GameCommandStartGame& s) {
            StartL(s.Seed);
            // With Started set, the local playfield is ended straight after StartL, so the local
            // player does not play in this match.
            if (s.Started) {
              if (auto l = LocalPlayerL()) l->Matrix->SetGameOver();
            }
          },
          [&](const GameCommandGameOver& g) {
            // A named winner ends the whole match. Without one, the command reports a single
            // player who is out, and just that playfield is ended.
            if (!g.Winner.empty()) {
              setGameOverL(true);
              return;
            }
            auto it = Players.find(g.Player);
            if (it != Players.end() && it->second->Matrix) it->second->Matrix->SetGameOver();
            Draw(event::DrawObject::DrawMultiplayerMatrixes);
          },
          [&](const GameCommandUpdateMatrix& u) {
            for (const auto& [id, m] : u.Matrixes) {
              if (!m) continue;
              if (id == LocalPlayer) {
                // Our own playfield is ours to simulate: take only the server's counts.
                if (!local) continue;
                // Both counts change under one hold of the playfield's lock. The rest of the local
                // playfield stays untouched, since the server's copy may lag behind the local
                // simulation.
                std::lock_guard ml(*local->Matrix);
                local->Matrix->GarbageSent = m->GarbageSent;
                local->Matrix->GarbageReceived = m->GarbageReceived;
                continue;
              }
              auto it = Players.find(id);
              if (it == Players.end() || !it->second->Matrix) continue;
              it->second->Matrix->Replace(*m);
              // The name under the playfield is a peer's text: cleaned as players' names are.
              mino::Matrix& shown = *it->second->Matrix;
              std::lock_guard ml(shown);
              // An empty name is left empty, because Nickname would turn it into "Anonymous".
              if (!shown.PlayerName.empty()) shown.PlayerName = Nickname(shown.PlayerName);
            }
            Draw(event::DrawObject::DrawMultiplayerMatrixes);
          },
          [&](const GameCommandReceiveGarbage& g) {
            // Zero or negative line counts are dropped, and so is garbage that arrives while there
            // is no local player.
            if (local && g.Lines > 0) local->Matrix->AddPendingGarbage(g.Lines);
          },
          [&](const GameCommandStats& s) {
            const clock::WallTime now = clock_->WallNow();
            // The exact difference, cut down: flooring both instants first could turn
            // 59.2 s into a minute.
            std::chrono::seconds up;
            if (s.Created) {
              // For example, created at 10.9 s and now at 70.1 s gives 59.2 s, cut to 59; flooring
              // both first would give 70 - 10 = 60.
              up = std::chrono::floor<std::chrono::seconds>(now - *s.Created);
            } else {  // the zero date-time lies beyond what nanoseconds can span
              // Counted in whole seconds: with now at 1700000000 the uptime is 1700000000 +
              // 62135596800 = 63835596800 s, while 64-bit nanoseconds end at about 292 years.
              up = std::chrono::seconds(
                  std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() -
                  kZeroTimeUnixSeconds);
            }
            Logf(kLogStandard, "* {} players in {} games - uptime: {}", s.Players, s.Games,
                 FormatUptime(up));
          },
          [&](const auto&) {
            // Chosen for command types without a handler above, because an exact non-template
            // overload wins over this generic one. A newly added command therefore compiles and
            // ends up here as a log line.
            Log(kLogStandard, "unknown handle read command", String(code), " ", EncodeData(c));
          },
      },
      c);
}

void Game::processUpdateGame(const GameCommandUpdateGame& c) {
  std::lock_guard lock(mu_);
  processUpdateGameL(c);
}

// Makes the roster match the command, which is a full list and not a change: with players 1 and 2
// here and 2 and 3 in the command, 2 gets its name refreshed, 3 is added and 1 is removed.
void Game::processUpdateGameL(const GameCommandUpdateGame& c) {
  QUADREL_ASSERT_HELD(mu_);
  for (const auto& [id, name] : c.Players) {
    // Identifiers are positive; anything else cannot name a player.
    if (id <= 0) continue;
    auto it = Players.find(id);
    if (it != Players.end()) {
      it->second->Name = Nickname(name);
      continue;
    }
    // Mirrored players have no connection of their own, hence the null.
    auto p = NewPlayer(name, nullptr, clock_->Now());
    // The identifier is the server's and is set before AddPlayerL, so the player joins the roster
    // under the number that later commands use.
    p->SetID(id);
    AddPlayerL(std::move(p));
  }
  // Collected first, because removing a player while walking the map would invalidate the loop's
  // iterator.
  std::vector<std::int32_t> gone;
  for (const auto& [id, p] : Players) {
    if (!c.Players.contains(id)) gone.push_back(id);
  }
  for (auto id : gone) RemovePlayerL(id);
  Draw(event::DrawObject::DrawMultiplayerMatrixes);
}

// --- Joining.

namespace {

// Applies every command after the join to the game, until the connection's In ends.
class CommandReader : public std::enable_shared_from_this<CommandReader> {
 public:
  CommandReader(std::shared_ptr<Conn> conn, std::shared_ptr<Game> game,
                std::function<void(const GameCommandAny&)> observe, std::function<void()> ended)
      : conn_(std::move(conn)),
        game_(std::move(game)),
        observe_(std::move(observe)),
        ended_(std::move(ended)) {}

  // Asks for one command and asks again only after applying it, so commands reach the game in the
  // order received. The handler's copy of self keeps the reader alive; when the stream ends no new
  // handler is left and the reader goes away.
  void Next() {
    auto conn = conn_.lock();
    if (!conn) return;
    conn->Receive([self = shared_from_this()](std::optional<GameCommandAny> c) {
      if (!c) {
        // Emptied before the call, so ended_ runs at most once and what it captured is released
        // afterwards.
        if (auto ended = std::exchange(self->ended_, nullptr)) ended();
        return;
      }
      // Runs before HandleCommand and without the game's lock, so the observer sees the game as it
      // was before the command.
      if (self->observe_) self->observe_(*c);
      self->game_->HandleCommand(*c);
      self->Next();
    });
  }

 private:
  // Weak: the connection holds the pending handler, which holds this reader.
  std::weak_ptr<Conn> conn_;
  // Strong, so the game lives at least as long as the reader.
  std::shared_ptr<Game> game_;
  std::function<void(const GameCommandAny&)> observe_;
  std::function<void()> ended_;
};

// The handshake as a small state machine: game_ is null until the server's answer arrives, and set
// while waiting for the first start. Each command goes through Handle, whose result decides
// whether another one is read.
class Joiner : public std::enable_shared_from_this<Joiner> {
 public:
  Joiner(std::shared_ptr<Conn> conn, LogSink log, event::DrawSink draw,
         std::shared_ptr<clock::Clock> clock, std::function<void(JoinResult)> done, JoinHooks hooks,
         bool watch)
      : watch_(watch),
        conn_(std::move(conn)),
        log_(std::move(log)),
        draw_(std::move(draw)),
        clock_(std::move(clock)),
        done_(std::move(done)),
        hooks_(std::move(hooks)) {}

  void Next() {
    auto conn = conn_.lock();
    if (!conn) {
      // A lost connection is reported as a null game, not as an error; callers must check the
      // pointer even when the result holds a value.
      Finish(std::shared_ptr<Game>());
      return;
    }
    conn->Receive([self = shared_from_this()](std::optional<GameCommandAny> c) {
      if (!c) {
        self->Finish(std::shared_ptr<Game>());
        return;
      }
      if (self->hooks_.received) self->hooks_.received(*c);
      if (self->Handle(*c)) self->Next();
    });
  }

 private:
  // Moves the callback out before running it, so a second call does nothing and the callback is
  // free to drop its references to this join.
  void Finish(JoinResult r) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(r));
  }

  // False once the join has finished.
  bool Handle(const GameCommandAny& c) {
    // Before the answer there is no game to log through or roster to search, so notices go
    // straight to the sink. Later ones fall through to HandleCommand.
    if (const auto* m = std::get_if<GameCommandMessage>(&c); m && !game_) {
      if (log_) log_(MessagePrefix(nullptr, *m) + m->Message);
      return true;
    }
    if (const auto* j = std::get_if<GameCommandJoinGame>(&c)) {
      // A repeated answer is swallowed here, because HandleCommand would reset the game on it.
      if (game_) return true;
      // Without an identifier the client cannot play; end the join instead of starting.
      if (j->PlayerID <= 0) {
        Finish(std::unexpected(Error{"failed to start game: player unknown"}));
        return false;
      }
      // The game keeps this function for life. A strong pointer would close a ring: connection,
      // pending handler, joiner, game, connection.
      std::weak_ptr<Conn> weak = conn_;
      auto g = NewGame(
          4,
          [weak, sent = hooks_.sent](const GameCommandAny& cmd) {
            // The hook sees the command even when the connection is gone and nothing gets written.
            if (sent) sent(cmd);
            if (auto conn = weak.lock()) {
              if (!conn->Terminated()) conn->Write(EncodeCommand(cmd));
            }
          },
          log_, draw_, clock_);
      if (!g) {
        Finish(std::unexpected(g.error()));
        return false;
      }
      game_ = *g;
      {
        std::lock_guard lock(*game_);
        game_->LocalPlayer = j->PlayerID;
        // Watching needs both the request and the server's consent; a server that answers without
        // the flag has given a seat.
        game_->Watching = watch_ && j->Watch;
        if (watch_ && !j->Watch) game_->Log(kLogStandard, kSeatedNotWatching);
      }
      // Called after the lock is released, so the hook may lock the game or send commands through
      // it.
      if (auto made = std::move(hooks_.made)) made(game_);
      return true;
    }
    if (const auto* s = std::get_if<GameCommandStartGame>(&c)) {
      // A start before the answer has no game to act on and is skipped; reading goes on.
      if (!game_) return true;
      {
        std::lock_guard lock(*game_);
        game_->StartL(s->Seed);
        if (s->Started) {
          // A watcher's LocalPlayer names nobody in the roster, so the lookup finds nothing and no
          // playfield is touched.
          auto it = game_->Players.find(game_->LocalPlayer);
          if (it != game_->Players.end() && it->second->Matrix) {
            it->second->Matrix->SetGameOver();
          }
        }
      }
      // The reader takes over before the result is handed out, and returning false stops this
      // joiner from reading, so the two never compete for commands. If the connection has already
      // gone, the reader's Next returns at once.
      std::make_shared<CommandReader>(conn_.lock(), game_, std::move(hooks_.received),
                                      std::move(hooks_.ended))
          ->Next();
      Finish(game_);
      return false;
    }
    // While the player waits for the first match: roster changes, answers to its commands
    // (latency, statistics, names), a disconnect. Before the answer they mean nothing.
    if (game_) game_->HandleCommand(c);
    return true;
  }

  const bool watch_;          // asked to watch
  std::weak_ptr<Conn> conn_;  // weak for the same reason as the reader's
  LogSink log_;
  event::DrawSink draw_;
  std::shared_ptr<clock::Clock> clock_;
  std::function<void(JoinResult)> done_;
  JoinHooks hooks_;
  std::shared_ptr<Game> game_;
};

}  // namespace

// The request is written before the first read is posted. No reference to the joiner is kept here:
// its pending handler owns it until the join finishes.
void JoinGameAsync(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                   const std::optional<ListedGame>& listing, LogSink log, event::DrawSink draw,
                   std::shared_ptr<clock::Clock> clock, std::function<void(JoinResult)> done,
                   JoinHooks hooks) {
  GameCommandJoinGame request;
  request.Name = std::string(name);
  request.GameID = game_id;
  // Just the name and the two limits are passed on from the listing; the remaining request fields
  // keep their defaults.
  if (listing) {
    request.Listing.Name = listing->Name;
    request.Listing.MaxPlayers = listing->MaxPlayers;
    request.Listing.SpeedLimit = listing->SpeedLimit;
  }
  conn->Write(EncodeCommand(request));
  std::make_shared<Joiner>(conn, std::move(log), std::move(draw), std::move(clock), std::move(done),
                           std::move(hooks), false)
      ->Next();
}

void WatchGameAsync(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                    LogSink log, event::DrawSink draw, std::shared_ptr<clock::Clock> clock,
                    std::function<void(JoinResult)> done, JoinHooks hooks) {
  GameCommandJoinGame request;
  request.Name = std::string(name);
  request.GameID = game_id;
  request.Watch = true;
  conn->Write(EncodeCommand(request));
  // The final true lets the joiner notice when the server answers with a seat instead.
  std::make_shared<Joiner>(conn, std::move(log), std::move(draw), std::move(clock), std::move(done),
                           std::move(hooks), true)
      ->Next();
}

JoinResult WatchGame(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                     LogSink log, event::DrawSink draw, std::shared_ptr<clock::Clock> clock,
                     JoinHooks hooks) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto result = std::make_shared<std::promise<JoinResult>>();
  auto future = result->get_future();
  WatchGameAsync(
      conn, name, game_id, std::move(log), std::move(draw), std::move(clock),
      [result](JoinResult r) { result->set_value(std::move(r)); }, std::move(hooks));
  // Blocks until the joiner calls done, which happens on another thread; waiting on the thread
  // that delivers commands would never end.
  return future.get();
}

JoinResult JoinGame(const std::shared_ptr<Conn>& conn, std::string_view name, std::int32_t game_id,
                    const std::optional<ListedGame>& listing, LogSink log, event::DrawSink draw,
                    std::shared_ptr<clock::Clock> clock, JoinHooks hooks) {
  // The callback owns the promise jointly with this call, so setting the value stays valid even as
  // this function returns.
  auto result = std::make_shared<std::promise<JoinResult>>();
  auto future = result->get_future();
  JoinGameAsync(
      conn, name, game_id, listing, std::move(log), std::move(draw), std::move(clock),
      [result](JoinResult r) { result->set_value(std::move(r)); }, std::move(hooks));
  return future.get();
}

}  // namespace quadrel::game
