/*
 * Plays a game over a connection, one piece per interval, and reports what happens through
 * counters and a listener. Start sets off the join and a repeating tick; each tick ends the bot if
 * the connection is gone, or else calls Step, which turns and shifts the piece and leaves the hard
 * drop to a second timer. mu_ guards the game pointer, timers, counters and random source. Step
 * locks the game, then the matrix, and takes mu_ inside them; the listener is called after mu_ is
 * released.
 */
#include "pkg/bot/bot.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/owned_mutex.h"
#include "pkg/event/action.h"
#include "pkg/game/game.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/net/conn.h"

namespace quadrel::bot {

// 60 pieces a minute give one second; zero and negative rates count as 1, which avoids a division
// by zero.
clock::Duration PieceInterval(int pieces_per_minute) {
  return std::chrono::duration_cast<clock::Duration>(std::chrono::minutes(1)) /
         std::max(pieces_per_minute, 1);
}

std::shared_ptr<Bot> Bot::Start(std::shared_ptr<game::Conn> conn,
                                std::shared_ptr<clock::Clock> clock, BotSettings settings,
                                std::shared_ptr<BotListener> listener) {
  auto bot = std::make_shared<Bot>(PassKey{}, std::move(conn), std::move(clock),
                                   std::move(settings), std::move(listener));
  // Cannot move into the constructor: weak_from_this gives an empty pointer until a shared_ptr
  // owns the bot.
  bot->begin();
  return bot;
}

Bot::Bot(PassKey, std::shared_ptr<game::Conn> conn, std::shared_ptr<clock::Clock> clock,
         BotSettings settings, std::shared_ptr<BotListener> listener)
    : conn_(std::move(conn)),
      strand_(clock->MakeStrand()),
      settings_(std::move(settings)),
      listener_(std::move(listener)),
      blunders_(mino::Pcg32::FromSeed(std::int64_t(settings_.seed))) {}

Bot::~Bot() {
  std::lock_guard lock(mu_);
  if (timer_ != clock::kNoTimer) strand_->Cancel(timer_);
  if (drop_timer_ != clock::kNoTimer) strand_->Cancel(drop_timer_);
}

void Bot::begin() {
  // The hooks and timers hold only weak pointers, so they do not keep the bot alive and do nothing
  // once it is gone.
  std::weak_ptr<Bot> weak = weak_from_this();
  game::JoinHooks hooks;
  hooks.received = [weak](const game::GameCommandAny& c) {
    if (auto b = weak.lock()) b->received(c);
  };
  hooks.sent = [weak](const game::GameCommandAny& c) {
    if (auto b = weak.lock()) b->sent(c);
  };
  game::JoinGameAsync(
      conn_, settings_.name, settings_.game_id, settings_.listing, nullptr, nullptr, strand_,
      [weak](game::JoinResult r) {
        auto b = weak.lock();
        if (!b) return;
        // A failed join is dropped here: game_ stays empty, and Step returns false at each tick.
        if (r && *r) b->joined(*r);
      },
      std::move(hooks));
  // The same step watches the connection, so a close before the join is noticed too.
  std::lock_guard lock(mu_);
  // Runs under mu_, so a tick on another thread that reaches closed() cannot read timer_ before it
  // is stored.
  timer_ = strand_->RunEvery(PieceInterval(settings_.pieces_per_minute), [weak] {
    if (auto b = weak.lock()) b->tick();
  });
}

void Bot::joined(std::shared_ptr<game::Game> game) {
  {
    std::lock_guard lock(mu_);
    game_ = std::move(game);
    counters_.joined = true;
  }
  if (listener_) listener_->OnJoined();
}

void Bot::tick() {
  if (conn_->Terminated()) return closed();
  Step();
}

// Reached from tick and from Stop, possibly both; the closed flag lets only the first call cancel
// the timers and tell the listener. The expected flag is copied out so that the listener can be
// called without the lock.
void Bot::closed() {
  bool expected;
  {
    std::lock_guard lock(mu_);
    if (counters_.closed) return;
    counters_.closed = true;
    expected = leaving_;
    counters_.closed_unexpectedly = !expected;
    if (timer_ != clock::kNoTimer) strand_->Cancel(timer_);
    if (drop_timer_ != clock::kNoTimer) strand_->Cancel(drop_timer_);
    timer_ = drop_timer_ = clock::kNoTimer;
  }
  if (listener_) listener_->OnClosed(expected);
}

// Gives true once the piece has been turned and shifted and its drop is scheduled; false when
// there is no running game, no local player, no falling piece or no reachable placement.
bool Bot::Step() {
  std::shared_ptr<game::Game> game = Game();
  if (!game) return false;
  std::lock_guard lock(*game);
  if (!game->Started || game->GameOverL()) return false;
  auto it = game->Players.find(game->LocalPlayer);
  if (it == game->Players.end() || !it->second->Matrix) return false;
  std::optional<Placement> plan;
  {
    // The matrix's lock covers only the planning and is released before the actions, while the
    // game's lock stays held.
    mino::Matrix& m = *it->second->Matrix;
    std::lock_guard ml(m);
    if (m.GameOver || !m.P) return false;
    plan = PlanL(m);
  }
  if (!plan) return false;
  // Planned and acted on in one hold of the game's lock, so gravity cannot move the piece
  // in between. The drop follows later, as a player's would: the server only counts a
  // piece it sees away from where it entered as playing.
  if (plan->turns == 3) {
    // Three turns stand for one counter-clockwise turn, matching the shape PlanPieceOf stores at
    // index 3.
    game->ProcessActionL(event::ActionRotateCCW);
  } else {
    for (int i = 0; i < plan->turns; ++i) game->ProcessActionL(event::ActionRotateCW);
  }
  const std::string_view side = plan->shift < 0 ? event::ActionMoveLeft : event::ActionMoveRight;
  // Moves follow the turns because the search checked the path in that order. A shift of -2 sends
  // two moves left, a shift of 0 none.
  for (std::int32_t i = 0; i < std::abs(plan->shift); ++i) game->ProcessActionL(side);
  std::weak_ptr<Bot> weak = weak_from_this();
  std::lock_guard counters_lock(mu_);
  // Replaces a drop still waiting from an earlier step, so at most one is scheduled. At 60 pieces
  // a minute it comes 500 ms after the step.
  if (drop_timer_ != clock::kNoTimer) strand_->Cancel(drop_timer_);
  drop_timer_ = strand_->RunAfter(PieceInterval(settings_.pieces_per_minute) / 2, [weak] {
    if (auto b = weak.lock()) b->drop();
  });
  return true;
}

std::optional<Placement> Bot::PlanL(mino::Matrix& m) {
  QUADREL_ASSERT_HELD(m);
  if (!m.P) return std::nullopt;
  const Board board = BoardOfL(m);
  const PlanPiece piece = PlanPieceOf(*m.P);
  // Needed for blunders_, whose state changes with each draw.
  std::lock_guard lock(mu_);
  // With a percentage of 0 the first test fails and no random number is drawn.
  if (settings_.blunder_percent > 0 && blunders_.Intn(100) < settings_.blunder_percent) {
    // A blunder is judged on the current piece alone, even when look_ahead is set.
    std::optional<Placement> best = ChoosePlacement(board, piece, settings_.weights);
    std::vector<Placement> worse;
    for (const Placement& p : Placements(board, piece, settings_.weights))
      if (best && p.score < best->score) worse.push_back(p);
    // When every placement ties with the best there is nothing worse to pick, and planning goes on
    // as usual.
    if (!worse.empty()) return worse[std::size_t(blunders_.Intn(std::int32_t(worse.size())))];
  }
  if (settings_.look_ahead && m.Bag) {
    const mino::Mino next_shape = m.Bag->Next();
    auto next = mino::NewPiece(next_shape, 0, 0);
    const mino::Point spawn = m.SpawnLocationL(next.get());
    // A negative X is taken as no place to spawn, and the plan falls back to the current piece
    // alone.
    if (spawn.X >= 0) {
      next->Position = spawn;
      return ChoosePlacement(board, piece, PlanPieceOf(*next), settings_.weights);
    }
  }
  return ChoosePlacement(board, piece, settings_.weights);
}

void Bot::drop() {
  std::shared_ptr<game::Game> game;
  {
    std::lock_guard lock(mu_);
    // This timer has fired, so its handle is forgotten before Step or closed() could cancel it.
    drop_timer_ = clock::kNoTimer;
    if (counters_.closed) return;
    // Copied so that mu_ is free before calling into the game: Step takes mu_ while holding the
    // game's lock, and the opposite order here could deadlock.
    game = game_;
  }
  if (!game) return;
  game->ProcessAction(event::ActionHardDrop);
  std::lock_guard counters_lock(mu_);
  ++counters_.pieces;
}

void Bot::received(const game::GameCommandAny& c) {
  if (std::holds_alternative<game::GameCommandUpdateMatrix>(c)) {
    const clock::TimePoint now = strand_->Now();
    std::optional<clock::Duration> interval;
    {
      std::lock_guard lock(mu_);
      // The first broadcast has no predecessor, so the listener gets an empty interval.
      if (last_broadcast_) interval = now - *last_broadcast_;
      last_broadcast_ = now;
      ++counters_.broadcasts;
    }
    if (listener_) listener_->OnBroadcast(interval);
  } else if (const auto* g = std::get_if<game::GameCommandReceiveGarbage>(&c)) {
    {
      std::lock_guard lock(mu_);
      counters_.garbage_received += g->Lines;
    }
    if (listener_) listener_->OnGarbageReceived(g->Lines, strand_->Now());
  } else if (const auto* o = std::get_if<game::GameCommandGameOver>(&c)) {
    // Without a winner it only says that one player is out.
    if (listener_ && !o->Winner.empty()) listener_->OnMatchOver(o->Winner, strand_->Now());
  } else if (std::holds_alternative<game::GameCommandStartGame>(c)) {
    if (listener_) listener_->OnMatchStarted(strand_->Now());
  }
}

void Bot::sent(const game::GameCommandAny& c) {
  if (const auto* g = std::get_if<game::GameCommandSendGarbage>(&c)) {
    {
      std::lock_guard lock(mu_);
      counters_.garbage_sent += g->Lines;
    }
    if (listener_) listener_->OnGarbageSent(g->Lines, strand_->Now());
  }
}

void Bot::Leave() {
  {
    std::lock_guard lock(mu_);
    leaving_ = true;
  }
  // The disconnect command is written first and the connection closed only when writes are done.
  // leaving_ is already set, so the tick that notices the close reports it as expected. The
  // callback holds the connection itself and does not need the bot.
  conn_->Write(game::GameCommandDisconnect{});
  conn_->WhenWritesDone([conn = conn_] { conn->Close(); });
}

void Bot::Stop() {
  {
    std::lock_guard lock(mu_);
    leaving_ = true;
  }
  conn_->Close();
  // Called directly rather than left to the next tick, so the listener can hear of the close on
  // the caller's thread before Stop returns.
  closed();
}

BotCounters Bot::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// Empty until the join succeeds. The returned pointer keeps the game alive, so callers can lock
// the game without holding mu_.
std::shared_ptr<game::Game> Bot::Game() const {
  std::lock_guard lock(mu_);
  return game_;
}

}  // namespace quadrel::bot
