// The running match: events, gravity, actions, and the server's distribution, idle rule,
// end of match, restart, garbage routing and dropping of closed connections.

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/event/action.h"
#include "pkg/game/game.h"
#include "pkg/game/match_observer.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/net/conn.h"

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
                     if (auto local = LocalPlayerL()) local->Matrix->SetGameOver();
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

void Game::RestartGravity() {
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
  if (auto local = LocalPlayerL()) local->Matrix->LowerPiece();
}

void Game::handleSendMatrix() {
  std::lock_guard lock(mu_);
  if (!Started || !out_) return;
  auto local = LocalPlayerL();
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
  QUADREL_ASSERT_HELD(mu_);
  auto local = LocalPlayerL();
  // A spectator has no playfield of its own, but still measures the latency and asks for
  // figures; a player no longer in the game does neither.
  if (!local && !Watching) return;
  if (action == event::ActionPing) {
    sentPing_ = clock_->WallNow();
    GameCommandPing ping;
    ping.Message = fmt::format(
        "m{}",
        std::chrono::duration_cast<std::chrono::nanoseconds>(sentPing_.time_since_epoch()).count());
    if (out_) out_(ping);
    return;
  }
  if (action == event::ActionStats) {
    if (out_) out_(GameCommandStats{});
    return;
  }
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
  } else if (action == event::ActionNick) {
    GameCommandNickname nick;
    nick.Nickname = Nickname(local->Name);
    if (out_) out_(nick);
  }
}

// --- Server: distribution, idle rule, end of match.
//
// The playfields are encoded without the game's lock. A first short hold copies what each
// playfield will carry (its wire form, with the name and garbage totals the step sets); the
// copies are encoded; a second hold makes the step's decisions as before and writes. When
// nobody else held the lock in between and the step itself removed nobody and ended
// nothing, every playfield still equals its copy (they change only under the lock).
// Otherwise the step checks each against its copy and, when one changed (a report, a
// knock-out, a rename, an idle removal, the match's end), encodes again under the lock. So
// the bytes are those an encode at the moment of writing would give. The writes stay under
// the lock: the game's other writers (rosters, notices, chat) write to the connections
// under it, and only there does the broadcast keep its place among them.

struct DistributionCopies {
  struct Copy {
    std::shared_ptr<mino::Matrix> matrix;
    std::shared_ptr<mino::Piece> piece;  // kept for reuse while the playfield has none
  };
  std::map<std::int32_t, Copy> copies;
  GameCommandUpdateMatrix update;      // the copies, by player
  std::uint64_t holds = 0;             // the game lock's holds when the copies were made
  std::vector<std::int32_t> idle_out;  // players the step removes for idling
};

namespace {

// The members of the wire form (matrix_json.h). from's lock held; to is the distribution's.
void CopyWireFormL(const mino::Matrix& from, DistributionCopies::Copy& to) {
  QUADREL_ASSERT_HELD(from);
  mino::Matrix& m = *to.matrix;
  m.M = from.M;
  if (from.P) {
    if (!to.piece) to.piece = std::make_shared<mino::Piece>();
    std::lock_guard piece_lock(from.P->Mutex());
    to.piece->Position = from.P->Position;
    to.piece->Shape = from.P->Shape;
    to.piece->Ghost = from.P->Ghost;
    to.piece->Solid = from.P->Solid;
    to.piece->Rotation = from.P->Rotation;
    m.P = to.piece;
  } else {
    m.P.reset();
  }
  m.PlayerName = from.PlayerName;
  m.Type = from.Type;
  m.Combo = from.Combo;
  m.LinesCleared = from.LinesCleared;
  m.GarbageSent = from.GarbageSent;
  m.GarbageReceived = from.GarbageReceived;
  m.Speed = from.Speed;
  m.GameOver = from.GameOver;
}

// live's lock held.
bool SameWireFormL(const mino::Matrix& live, const mino::Matrix& copy) {
  QUADREL_ASSERT_HELD(live);
  if (live.M != copy.M || live.PlayerName != copy.PlayerName || live.Type != copy.Type ||
      live.Combo != copy.Combo || live.LinesCleared != copy.LinesCleared ||
      live.GarbageSent != copy.GarbageSent || live.GarbageReceived != copy.GarbageReceived ||
      live.Speed != copy.Speed || live.GameOver != copy.GameOver) {
    return false;
  }
  if (!live.P || !copy.P) return !live.P && !copy.P;
  std::lock_guard piece_lock(live.P->Mutex());
  const mino::Piece& a = *live.P;
  const mino::Piece& b = *copy.P;
  return a.Position == b.Position && a.Shape == b.Shape && a.Ghost == b.Ghost &&
         a.Solid == b.Solid && a.Rotation == b.Rotation;
}

// What the step sets on a playfield. Its lock held.
void SetNameAndTotalsL(const Player& p, mino::Matrix& m) {
  QUADREL_ASSERT_HELD(m);
  m.PlayerName = p.Name;
  m.GarbageSent = p.totalGarbageSent;
  m.GarbageReceived = p.totalGarbageReceived;
}

// Sets what the step sets on every player's playfield and copies it as the step will send
// it. Game's lock held. False when nobody's connection is open (nothing to encode).
bool CopyPlayfieldsL(const Game& game, DistributionCopies& d) {
  QUADREL_ASSERT_HELD(game);
  const auto& players = game.Players;
  bool anyone = false;
  // Both tables are in identifier order: one walk drops the copies of who left and makes
  // those of who joined.
  auto c = d.copies.begin();
  auto drop = [&d](std::map<std::int32_t, DistributionCopies::Copy>::iterator it) {
    d.update.Matrixes.erase(it->first);
    return d.copies.erase(it);
  };
  for (const auto& [id, p] : players) {
    while (c != d.copies.end() && c->first < id) c = drop(c);
    if (c == d.copies.end() || c->first != id) {
      auto matrix = mino::NewMatrix(0, 0, 0, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
      d.update.Matrixes[id] = matrix;
      c = d.copies.emplace_hint(c, id, DistributionCopies::Copy{std::move(matrix), nullptr});
    }
    anyone = anyone || !p->Terminated();
    {
      std::lock_guard ml(*p->Matrix);
      SetNameAndTotalsL(*p, *p->Matrix);
      CopyWireFormL(*p->Matrix, c->second);
    }
    ++c;
  }
  while (c != d.copies.end()) c = drop(c);
  return anyone;
}

// Sets what the step sets on each playfield and tells whether every one still equals its
// copy. Game's lock held.
bool SetAndCompareL(const Game& game, const DistributionCopies& d) {
  QUADREL_ASSERT_HELD(game);
  const auto& players = game.Players;
  bool same = players.size() == d.copies.size();
  for (const auto& [id, p] : players) {
    std::lock_guard ml(*p->Matrix);
    SetNameAndTotalsL(*p, *p->Matrix);
    if (!same) continue;
    auto it = d.copies.find(id);
    same = it != d.copies.end() && SameWireFormL(*p->Matrix, *it->second.matrix);
  }
  return same;
}

}  // namespace

void Game::handleDistributeMatrixes() {
  if (!distribution_) distribution_ = std::make_shared<DistributionCopies>();
  DistributionCopies& d = *distribution_;
  std::vector<EncodedCommand> lines;
  bool encoded;
  {
    std::lock_guard lock(mu_);
    if (Terminated) {
      Cancel(distribute_timer_);
      return;
    }
    encoded = CopyPlayfieldsL(*this, d);
    // Spectators watch a game whose players' links have all gone too.
    if (!encoded) encoded = AnyoneOpenL();
    d.holds = mu_.HoldsL();
  }
  if (encoded) {
    if (OnEncodePlayfields) OnEncodePlayfields();
    lines = EncodeUpdateMatrixLines(d.update, kMaxLineBytes);
  }

  std::lock_guard lock(mu_);
  if (Terminated) {
    Cancel(distribute_timer_);
    return;
  }
  // Nobody else held the lock since the copies: they are the playfields as they are now.
  bool unchanged = encoded && mu_.HoldsL() == d.holds + 1;
  auto now = clock_->Now();
  std::int32_t in_play = 0;
  std::int32_t last_in_play = 0;
  d.idle_out.clear();
  auto c = d.copies.begin();
  for (const auto& [id, p] : Players) {
    bool over;
    if (unchanged) {
      over = c->second.matrix->GameOver;
      ++c;
    } else {
      over = IsGameOver(*p->Matrix);
    }
    if (Started && !gameOver_ && !Local && !over && now - p->Moved >= kIdleGrace &&
        now - TimeStarted >= kIdleGrace) {
      p->Idle += kDistributeInterval;
      if (p->Idle >= kIdleLimit) d.idle_out.push_back(id);
    }
    // A player removed for idling in this pass still counts in it.
    if (!gameOver_ && !over) {
      ++in_play;
      last_in_play = id;
    }
  }
  // Removed after the walk, in table order: a removal writes only to the others and touches
  // nothing the walk reads.
  for (auto id : d.idle_out) {
    auto it = Players.find(id);
    if (it == Players.end()) continue;
    auto p = it->second;
    GameCommandDisconnect bye;
    bye.Player = id;
    bye.Message = std::string(kIdleMessage);
    p->Write(GameCommandAny(bye));
    Logf(kLogStandard, "{} is removed for idling", p->Name);
    RemovePlayerL(id);
    unchanged = false;
    // The notice must be written before the link goes. Not a game timer: the game
    // may be stopped by this removal, the connection must close all the same.
    std::weak_ptr<game::Conn> conn = p->Conn;
    clock_->RunAfter(kIdleCloseDelay, [conn] {
      if (auto c = conn.lock()) c->Close();
    });
  }
  if (Terminated) {
    Cancel(distribute_timer_);
    return;
  }
  // Only a running match ends (a game emptied and reset runs none).
  if (Started && !gameOver_ && in_play < (Local ? 1 : 2)) {
    EndMatchL(in_play, last_in_play);
    unchanged = false;
  }

  if (!unchanged) {
    const bool current = SetAndCompareL(*this, d);
    if (!AnyoneOpenL()) return;
    if (!encoded || !current) {
      CopyPlayfieldsL(*this, d);
      if (OnEncodePlayfields) OnEncodePlayfields();
      lines = EncodeUpdateMatrixLines(d.update, kMaxLineBytes);
    }
  }
  for (const auto& line : lines) WriteAllEncodedL(line);
  if (Observer && Started && !lines.empty()) Observer->PlayfieldsSentL(*this, lines);
}

void Game::EndMatchL(std::int32_t in_play, std::int32_t last_in_play) {
  QUADREL_ASSERT_HELD(mu_);
  setGameOverL(true);
  if (Local) {
    WriteMessage("Game over");
    Cancel(restart_timer_);
    restart_timer_ = After(kPracticeRestartDelay, [](Game& g) {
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
    results += fmt::format("{} {}/{}", p->Name, p->totalGarbageSent, p->totalGarbageReceived);
  }
  GameCommandGameOver over;
  over.Winner = winner;
  WriteAllL(over);
  if (Observer) Observer->MatchEndedL(*this, winner);
  WriteMessage(fmt::format("Winner: {} - Garbage sent/received: {}", winner, results));
  if (Players.size() < 2) WriteMessage("Game will start when there are at least two players");

  Cancel(restart_timer_);
  restart_timer_ = Every(kRestartInterval, [](Game& g) {
    std::lock_guard lock(g.mu_);
    if (g.Terminated) {
      g.Cancel(g.restart_timer_);
      g.restart_timer_ = clock::kNoTimer;
      return;
    }
    if (g.Players.size() < 2) return;
    g.Cancel(g.restart_timer_);
    g.restart_timer_ = clock::kNoTimer;
    g.ResetL();
    g.StartL(0);
  });
}

// --- Server: garbage; both: dropping closed connections.

// Today's rows go out on a fixed grid from the first start. A tick with nothing to send
// would only cost, so one is scheduled when rows are routed and none is: on the grid's next
// point after now, the point at which a tick running every interval would send them.
void Game::AddGarbageL(Player& receiver, std::int64_t lines) {
  QUADREL_ASSERT_HELD(mu_);
  receiver.pendingGarbage = SaturatingAdd(receiver.pendingGarbage, lines);
  if (receiver.pendingGarbage > 0) ArmGarbageL();
}

void Game::ArmGarbageL() {
  QUADREL_ASSERT_HELD(mu_);
  if (garbage_timer_ != clock::kNoTimer || !tasks_started_ || !server_ || Terminated) return;
  const auto now = clock_->Now();
  const auto next =
      garbage_grid_ + ((now - garbage_grid_) / kGarbageInterval + 1) * kGarbageInterval;
  garbage_timer_ = After(next - now, [](Game& g) { g.handleDistributeGarbage(); });
}

void Game::handleDistributeGarbage() {
  std::lock_guard lock(mu_);
  garbage_timer_ = clock::kNoTimer;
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
  // The last player's leaving may have ended the game and dismissed its spectators.
  for (auto id : IDs(Spectators)) {
    auto it = Spectators.find(id);
    if (it != Spectators.end() && it->second->Terminated()) RemoveSpectatorL(id);
  }
}

}  // namespace quadrel::game
