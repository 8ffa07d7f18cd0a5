// The running match: events, gravity, actions, and the server's distribution, idle rule,
// end of match, restart, garbage routing and dropping of closed connections.

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/event/action.h"
#include "pkg/game/conn.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace quadrel::game {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool IsGameOver(const mino::Matrix& m) {
  std::lock_guard lock(m);
  return m.GameOver;
}

std::vector<std::int32_t> IDs(const std::map<std::int32_t, std::shared_ptr<Player>>& players) {
  std::vector<std::int32_t> ids;
  ids.reserve(players.size());
  for (const auto& [id, p] : players) ids.push_back(id);
  return ids;
}

}  // namespace

// --- Events.

void Game::PostEvent(event::AnyEvent e) {
  std::weak_ptr<Game> weak = weak_from_this();
  strand_->Post([weak, e = std::move(e)] {
    if (auto g = weak.lock()) g->handle(e);
  });
}

void Game::handle(const event::AnyEvent& e) {
  Log(kLogDebug, "Game handle", event::ToString(e));
  // Runs on the strand; producers never wait for it, so taking the lock here is safe.
  // Commands go out after the lock is released.
  std::optional<GameCommandAny> send;
  std::visit(Overloaded{
                 [&](const event::MessageEvent& m) {
                   GameCommandMessage c;
                   c.Message = m.Message;
                   send = c;
                 },
                 [&](const event::GameOverEvent&) {
                   {
                     std::lock_guard lock(mu_);
                     if (auto local = localPlayerL()) local->Matrix->SetGameOver();
                   }
                   send = GameCommandGameOver{};
                 },
                 [&](const event::NicknameEvent& n) {
                   GameCommandNickname c;
                   c.Nickname = n.Nickname;
                   send = c;
                 },
                 [&](const event::SendGarbageEvent& s) {
                   GameCommandSendGarbage c;
                   c.Lines = ClampToInt32(s.Lines);
                   send = c;
                 },
                 [&](const event::ScoreEvent& s) {
                   {
                     std::lock_guard lock(mu_);
                     if (s.Header.Player >= std::numeric_limits<std::int32_t>::min() &&
                         s.Header.Player <= std::numeric_limits<std::int32_t>::max()) {
                       auto it = Players.find(static_cast<std::int32_t>(s.Header.Player));
                       if (it != Players.end())
                         it->second->Score = SaturatingAdd(it->second->Score, s.Score);
                     }
                   }
                   if (!s.Header.Message.empty()) Log(kLogStandard, s.Header.Message);
                 },
                 [&](const event::Event& ev) {
                   if (!ev.Message.empty()) Log(kLogStandard, ev.Message);
                 },
             },
             e);
  if (send && out_) out_(*send);
}

// --- Client: gravity, sender, actions.

void Game::restartGravity() {
  std::weak_ptr<Game> weak = weak_from_this();
  std::lock_guard lock(timers_mu_);
  if (!gravity_running_ || timers_stopped_) return;
  if (gravity_timer_ != clock::kNoTimer) {
    strand_->Cancel(gravity_timer_);
    timers_.erase(gravity_timer_);
  }
  // The next fall comes one full period after the latest move down or landing.
  gravity_timer_ = strand_->RunEvery(gravity_period_, [weak] {
    if (auto g = weak.lock()) g->handleLowerPiece();
  });
  timers_.insert(gravity_timer_);
}

void Game::handleLowerPiece() {
  std::lock_guard lock(mu_);
  if (auto local = localPlayerL()) local->Matrix->LowerPiece();
}

void Game::handleSendMatrix() {
  std::lock_guard lock(mu_);
  if (!Started || !out_) return;
  auto local = localPlayerL();
  if (!local) return;
  bool over = IsGameOver(*local->Matrix);
  // A topped-out playfield goes out once more, then no longer until the next match.
  if (sentGameOverMatrix_ && over) return;
  GameCommandUpdateMatrix update;
  update.Matrixes[0] = local->Matrix;
  out_(update);
  if (over) sentGameOverMatrix_ = true;
}

void Game::ProcessAction(std::string_view action) {
  std::lock_guard lock(mu_);
  ProcessActionL(action);
}

void Game::ProcessActionL(std::string_view action) {
  auto local = localPlayerL();
  if (!local) return;
  auto& m = *local->Matrix;
  if (action == event::ActionRotateCCW) {
    m.RotatePiece(1, mino::kRotateCCW);
  } else if (action == event::ActionRotateCW) {
    m.RotatePiece(1, mino::kRotateCW);
  } else if (action == event::ActionMoveLeft) {
    m.MovePiece(-1, 0);
  } else if (action == event::ActionMoveRight) {
    m.MovePiece(1, 0);
  } else if (action == event::ActionSoftDrop) {
    m.MovePiece(0, -1);
  } else if (action == event::ActionHardDrop) {
    m.HardDropPiece();
  } else if (action == event::ActionPing) {
    sentPing_ = clock_->WallNow();
    GameCommandPing ping;
    ping.Message = fmt::format(
        "m{}",
        std::chrono::duration_cast<std::chrono::nanoseconds>(sentPing_.time_since_epoch()).count());
    if (out_) out_(ping);
  } else if (action == event::ActionStats) {
    if (out_) out_(GameCommandStats{});
  } else if (action == event::ActionNick) {
    GameCommandNickname nick;
    nick.Nickname = Nickname(local->Name);
    if (out_) out_(nick);
  }
}

// --- Server: distribution, idle rule, end of match.

void Game::handleDistributeMatrixes() {
  std::lock_guard lock(mu_);
  if (Terminated) {
    cancel(distribute_timer_);
    return;
  }
  auto now = clock_->Now();
  std::int32_t in_play = 0;
  std::int32_t last_in_play = 0;
  // Removing a player (and maybe stopping the game) while walking: walk a copy.
  for (auto id : IDs(Players)) {
    auto it = Players.find(id);
    if (it == Players.end()) continue;
    auto p = it->second;
    bool over = IsGameOver(*p->Matrix);
    if (!gameOver_ && !Local && !over && now - p->Moved >= kIdleGrace &&
        now - TimeStarted >= kIdleGrace) {
      p->Idle += kDistributeInterval;
      if (p->Idle >= kIdleLimit) {
        GameCommandDisconnect bye;
        bye.Player = id;
        bye.Message = std::string(kIdleMessage);
        p->Write(GameCommandAny(bye));
        RemovePlayerL(id);
        // The notice must be written before the link goes. Not a game timer: the game
        // may be stopped by this removal, the connection must close all the same.
        std::weak_ptr<game::Conn> conn = p->Conn;
        clock_->RunAfter(kIdleCloseDelay, [conn] {
          if (auto c = conn.lock()) c->Close();
        });
      }
    }
    // A player removed for idling just now still counts in this pass.
    if (!gameOver_ && !over) {
      ++in_play;
      last_in_play = id;
    }
  }
  if (Terminated) {
    cancel(distribute_timer_);
    return;
  }
  if (!gameOver_ && in_play < (Local ? 1 : 2)) endMatchL(in_play, last_in_play);

  GameCommandUpdateMatrix update;
  for (const auto& [id, p] : Players) {
    {
      std::lock_guard ml(*p->Matrix);
      p->Matrix->PlayerName = p->Name;
      p->Matrix->GarbageSent = p->totalGarbageSent;
      p->Matrix->GarbageReceived = p->totalGarbageReceived;
    }
    update.Matrixes[id] = p->Matrix;
  }
  WriteAllL(update);
}

void Game::endMatchL(std::int32_t in_play, std::int32_t last_in_play) {
  setGameOverL(true);
  if (Local) {
    WriteMessage("Game over");
    cancel(restart_timer_);
    restart_timer_ = after(kPracticeRestartDelay, [](Game& g) {
      std::lock_guard lock(g.mu_);
      g.restart_timer_ = clock::kNoTimer;
      g.ResetL();
      g.StartL(0);
    });
    return;
  }

  std::string winner(kTie);
  if (in_play > 0) {
    auto it = Players.find(last_in_play);
    if (it != Players.end()) winner = it->second->Name;
  }
  std::vector<std::shared_ptr<Player>> ranked;
  for (const auto& [id, p] : Players) ranked.push_back(p);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a->totalGarbageSent < b->totalGarbageSent;
  });
  std::string results;
  for (const auto& p : ranked) {
    if (!results.empty()) results += ", ";
    results += fmt::sprintf("%s %d/%d", p->Name, p->totalGarbageSent, p->totalGarbageReceived);
  }
  GameCommandGameOver over;
  over.Winner = winner;
  WriteAllL(over);
  WriteMessage(fmt::sprintf("Winner: %s - Garbage sent/received: %s", winner, results));
  if (Players.size() < 2) WriteMessage("Game will start when there are at least two players");

  cancel(restart_timer_);
  restart_timer_ = every(kRestartInterval, [](Game& g) {
    std::lock_guard lock(g.mu_);
    if (g.Terminated) {
      g.cancel(g.restart_timer_);
      g.restart_timer_ = clock::kNoTimer;
      return;
    }
    if (g.Players.size() < 2) return;
    g.cancel(g.restart_timer_);
    g.restart_timer_ = clock::kNoTimer;
    g.ResetL();
    g.StartL(0);
  });
}

// --- Server: garbage; both: dropping closed connections.

void Game::handleDistributeGarbage() {
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : Players) {
    if (p->pendingGarbage <= 0) continue;
    GameCommandReceiveGarbage g;
    g.Lines = ClampToInt32(p->pendingGarbage);
    p->Write(GameCommandAny(g));
    p->pendingGarbage = 0;
  }
}

void Game::handleDropTerminatedPlayers() {
  std::lock_guard lock(mu_);
  if (Terminated) {
    StopTimers();
    return;
  }
  for (auto id : IDs(Players)) {
    auto it = Players.find(id);
    if (it != Players.end() && it->second->Terminated()) RemovePlayerL(id);
  }
}

}  // namespace quadrel::game
