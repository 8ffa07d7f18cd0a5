// What the server does with each command of a joined player.

#include <limits>

#include "pkg/game/match_observer.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"
#include "pkg/wire/relayed_text.h"

namespace quadrel::game {

namespace {

// Unicode white space trimmed from both ends, every line feed removed, and what receivers
// cannot be sure how to draw (noncharacters, unassigned code points) replaced.
std::string ChatText(std::string_view m) {
  m = TrimSpace(m);
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    if (c != '\n') out.push_back(c);
  }
  return ReplaceUnassigned(out);
}

GameCommandGameOver KnockedOut(std::int32_t player) {
  GameCommandGameOver c;
  c.Player = player;
  return c;
}

// True when not one character of text is allowed in a nickname. Nickname itself gives the
// fallback name then, which must not rename anybody.
bool CleansToNothing(std::string_view text) { return Nickname(std::string(text) + "x") == "x"; }

// The relayed chat line, its text cut (at a character boundary) so that the line fits what
// receivers accept: the relay adds the sender and may escape more than the peer did, and a
// line over the limit would cut every receiver's connection.
EncodedCommand RelayedChat(std::int32_t source, std::string text, const std::string& name = {}) {
  for (;;) {
    auto encoded =
        EncodeCommand(GameCommandMessage{.Player = source, .Message = text, .Name = name});
    const std::size_t size = encoded.line->size() - 1;  // without the line feed
    if (size <= kMaxLineBytes || text.empty()) return encoded;
    std::size_t keep = text.size() - std::min(text.size(), size - kMaxLineBytes);
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
}

bool PlayfieldOver(const mino::Matrix& m) {
  std::lock_guard lock(m);
  return m.GameOver;
}

bool Verbose(Command c) {
  return c == Command::Ping || c == Command::Pong || c == Command::UpdateMatrix;
}

}  // namespace

bool BreaksSpeedLimit(std::int32_t limit, std::int64_t speed, clock::Duration since_start) {
  return limit > 0 && speed > std::int64_t{limit} + kSpeedTolerance && since_start > kSpeedGrace;
}

void Server::handleGameCommands(const std::shared_ptr<Player>& player,
                                const std::shared_ptr<Game>& game) {
  // The loop owns itself until In ends, so the handler it gives the connection for each
  // command is a bare pointer, which the handler holds without an allocation. It lives as
  // long as a handler holding all three would: until the connection's last delivery.
  struct Loop {
    std::shared_ptr<Server> server;
    std::shared_ptr<Player> player;
    std::shared_ptr<Game> game;
    std::shared_ptr<Loop> self;

    void Next() {
      player->Conn->Receive([this](std::optional<GameCommandAny> command) {
        if (!command) {
          const auto last = std::move(self);  // ends the loop on leaving
          return;
        }
        server->HandleGameCommand(player, *game, *command);
        Next();
      });
    }
  };
  auto loop = std::make_shared<Loop>(Loop{shared_from_this(), player, game, nullptr});
  loop->self = loop;
  loop->Next();
}

void Server::HandleGameCommand(const std::shared_ptr<Player>& player, Game& game,
                               const GameCommandAny& command) {
  // Gathered before the game's lock: the server's lock is never taken under a game's.
  GameCommandStats totals;
  if (CommandOf(command) == Command::Stats) totals = StatsTotals();

  std::lock_guard lock(game);
  auto it = game.Players.find(Source(command));
  if (it == game.Players.end()) {
    if (auto w = game.Spectators.find(Source(command)); w != game.Spectators.end()) {
      LogCommandL(*w->second, game, command);
      ApplySpectatorCommandL(*w->second, game, command, totals);
    }
    return;  // otherwise removed already (idling, Disconnect)
  }
  LogCommandL(*it->second, game, command);
  ApplyCommandL(*it->second, game, command, totals);
}

void Server::ApplySpectatorCommandL(Player& spectator, Game& game, const GameCommandAny& command,
                                    const GameCommandStats& totals) {
  QUADREL_ASSERT_HELD(game);
  const std::int32_t source = Source(command);
  if (const auto* c = std::get_if<GameCommandMessage>(&command)) {
    if (!game.SpectatorChat) return;
    std::string text = ChatText(c->Message);
    if (text.empty() || !TakeChatL(spectator, game)) return;
    logs_->Put(
        fmt::format("<{} (watching)> {}", spectator.Name, CutLogText(c->Message, kMaxLoggedLine)));
    // Outside the roster: the line names its sender.
    game.WriteAllEncodedL(RelayedChat(source, std::move(text), spectator.Name));
  } else if (std::holds_alternative<GameCommandStats>(command)) {
    spectator.Write(GameCommandAny(totals));
  } else if (std::holds_alternative<GameCommandDisconnect>(command)) {
    game.RemoveSpectatorL(source);
    spectator.Close();  // ends its command handler, which holds the game
  }
  // A spectator plays no part: its reports, knock-outs, garbage and renames are ignored.
}

void Server::LogCommandL(Player& player, Game& game, const GameCommandAny& command) {
  QUADREL_ASSERT_HELD(game);
  const Command code = CommandOf(command);
  // Chat and renames have lines of their own, written once they are taken.
  if (code == Command::Message || code == Command::Nickname) return;
  const bool verbose = game.LogLevel.load() >= kLogVerbose;
  if (Verbose(code) && !verbose) return;
  if (!game.LogEnabled(kLogStandard)) return;
  // Verbose logging is asked for to see everything; below it a flood costs little log.
  if (!verbose && !player.commandLog.Take(clock_->Now())) {
    player.commandsNotLogged = SaturatingAdd(player.commandsNotLogged, 1);
    return;
  }
  std::string line = fmt::format("{} -> {} {}", Source(command), String(code),
                                 CutLogText(EncodeData(command), kMaxLoggedLine));
  if (const auto left_out = std::exchange(player.commandsNotLogged, 0); left_out > 0) {
    line +=
        fmt::format(" ({} commands of player {} not logged before it)", left_out, Source(command));
  }
  game.Log(kLogStandard, line);
}

bool Server::TakeChatL(Player& player, Game& game) {
  QUADREL_ASSERT_HELD(game);
  const auto now = clock_->Now();
  if (player.chat.Take(now)) {
    player.chatTold = false;
    return true;
  }
  if (!std::exchange(player.chatTold, true)) {
    player.Write(GameCommandAny(GameCommandMessage{.Message = std::string(kChatRateMessage)}));
  }
  // However long the flood, the log says so once a minute at most.
  if (player.chatLogged && now - *player.chatLogged < kChatLogInterval) {
    player.chatDropped = SaturatingAdd(player.chatDropped, 1);
    return false;
  }
  player.chatLogged = now;
  std::string line = fmt::format("{} sends chat too fast: its lines are dropped", player.Name);
  if (const auto before = std::exchange(player.chatDropped, 0); before > 0) {
    line += fmt::format(" ({} more since the last such line)", before);
  }
  game.Log(kLogStandard, line);
  return false;
}

void Server::ApplyCommandL(Player& player, Game& game, const GameCommandAny& command,
                           const GameCommandStats& totals) {
  QUADREL_ASSERT_HELD(game);
  const std::int32_t source = Source(command);
  if (const auto* c = std::get_if<GameCommandNickname>(&command)) {
    std::string name = Nickname(c->Nickname);
    if (name.empty() || CleansToNothing(c->Nickname) || name == player.Name) return;
    if (!TakeChatL(player, game)) return;
    std::string old = std::exchange(player.Name, name);
    game.Logf(kLogStandard, "* {} is now known as {}", old, name);
    game.WriteAllL(GameCommandNickname{.Player = source, .Nickname = name});
  } else if (const auto* c = std::get_if<GameCommandSendGarbage>(&command)) {
    // A count below 1 would steer everyone's garbage to one player and swallow it.
    if (c->Lines < 1) return;
    Player* receiver = nullptr;
    std::int32_t receiver_id = 0;
    for (const auto& [id, p] : game.Players) {
      if (id == source || !p->Matrix) continue;
      bool over;
      {
        std::lock_guard m(*p->Matrix);
        over = p->Matrix->GameOver;
      }
      if (over) continue;
      if (!receiver || p->totalGarbageReceived < receiver->totalGarbageReceived) {
        receiver = p.get();
        receiver_id = id;
      }
    }
    if (!receiver) return;
    receiver->totalGarbageReceived = SaturatingAdd(receiver->totalGarbageReceived, c->Lines);
    game.AddGarbageL(*receiver, c->Lines);
    player.totalGarbageSent = SaturatingAdd(player.totalGarbageSent, c->Lines);
    if (game.Observer) game.Observer->GarbageRoutedL(game, source, receiver_id, c->Lines);
  } else if (std::holds_alternative<GameCommandStats>(command)) {
    player.Write(GameCommandAny(totals));
  } else if (const auto* c = std::get_if<GameCommandMessage>(&command)) {
    std::string text = ChatText(c->Message);
    if (text.empty() || !TakeChatL(player, game)) return;
    // The printer escapes it, so that a peer's line feeds cannot forge lines of the log.
    logs_->Put(fmt::format("<{}> {}", player.Name, CutLogText(c->Message, kMaxLoggedLine)));
    game.WriteAllEncodedL(RelayedChat(source, std::move(text)));
  } else if (std::holds_alternative<GameCommandDisconnect>(command)) {
    game.RemovePlayerL(source);
    player.Close();  // ends its command handler, which holds the game
  } else if (std::holds_alternative<GameCommandGameOver>(command)) {
    // A player already out (or watching) is not knocked out again.
    if (!player.Matrix || PlayfieldOver(*player.Matrix)) return;
    player.Matrix->SetGameOver();
    game.WriteMessage(fmt::format("{} was knocked out", player.Name));
    game.WriteAllL(KnockedOut(source));
  } else if (const auto* c = std::get_if<GameCommandUpdateMatrix>(&command)) {
    if (!player.Matrix) return;
    const auto now = clock_->Now();
    // A client reports one playfield, its own: only the first entry counts.
    const auto first = c->Matrixes.begin();
    if (first != c->Matrixes.end() && first->second) {
      const mino::Matrix& received = *first->second;
      // The rule knocks a player out at most once per match, and only while one runs.
      const bool in_play = game.Started && !game.GameOverL() && !PlayfieldOver(*player.Matrix);
      player.Matrix->Replace(received);
      if (in_play && BreaksSpeedLimit(game.SpeedLimit, received.Speed, now - game.TimeStarted)) {
        player.Matrix->SetGameOver();
        game.WriteMessage(fmt::format("{} went too fast and crashed", player.Name));
        game.WriteAllL(KnockedOut(source));
      }
    }
    // Moving the piece away from where it spawned is what counts as playing.
    bool moved = false;
    {
      std::lock_guard m(*player.Matrix);
      if (const auto& piece = player.Matrix->P) {
        mino::Point spawn = player.Matrix->SpawnLocationL(piece.get());
        std::lock_guard pl(piece->Mutex());
        moved = spawn.X >= 0 && spawn.Y >= 0 && piece->Position.X != spawn.X;
      }
    }
    if (moved) {
      player.Moved = now;
      player.Idle = clock::Duration::zero();
    }
  }
  // Ping, Pong, JoinGame, QuitGame, UpdateGame, StartGame, ReceiveGarbage, ListGames:
  // nothing to do once joined.
}

}  // namespace quadrel::game
