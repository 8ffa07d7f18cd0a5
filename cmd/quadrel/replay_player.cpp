/*
 * Plays a recorded match into a client-side game by moving one position forward over two lists,
 * the frames and the garbage. Ticks, steps and jumps set elapsed_ and then go through SeekL, which
 * copies the due playfields into the game's matrices, announces garbage and detects the end. The
 * cursors next_frame_ and next_garbage_ never go back, so there is no rewinding. Methods ending in
 * L expect mu_ to be held already, and mu_ is not recursive.
 */
#include "cmd/quadrel/replay_player.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pkg/mino/matrix.h"

namespace quadrel::client {

namespace {

// The fraction of a second is dropped, not rounded: 1700 gives "0:01" and 125000 gives "2:05".
std::string Clock(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string SpeedText(double s) { return fmt::format("{}x", s); }

// The playfield's lock held.
std::int64_t Filled(const mino::Matrix& m) {
  return std::count_if(m.M.begin(), m.M.end(), [](mino::Block b) { return b != mino::BlockEmpty; });
}

}  // namespace

std::shared_ptr<ReplayPlayer> ReplayPlayer::Make(replay::Recording recording,
                                                 std::shared_ptr<clock::Clock> clock,
                                                 game::LogSink messages, event::DrawSink draw) {
  // Shared ownership is required, because Start hands the clock a weak_from_this pointer. PassKey
  // is private, yet the constructor must be public for make_shared to reach it.
  return std::make_shared<ReplayPlayer>(PassKey{}, std::move(recording), std::move(clock),
                                        std::move(messages), std::move(draw));
}

ReplayPlayer::ReplayPlayer(PassKey, replay::Recording recording,
                           std::shared_ptr<clock::Clock> clock, game::LogSink messages,
                           event::DrawSink draw)
    : rec_(std::move(recording)),
      clock_(std::move(clock)),
      messages_(std::move(messages)),
      draw_(std::move(draw)) {
  // Everyone the recording names, with the name it gives first.
  game::GameCommandUpdateGame roster;
  for (const auto& p : rec_.header.players) roster.Players.emplace(p.id, p.name);
  // SeekL skips a frame whose player the game does not hold, so ids that occur only in frames are
  // gathered too.
  for (const auto& f : rec_.frames) {
    std::lock_guard lock(*f.playfield);
    roster.Players.emplace(f.player, f.playfield->PlayerName);
  }
  for (const auto& p : rec_.end.players) roster.Players.emplace(p.id, p.name);
  // A client-side game that never writes anywhere and never starts: nothing moves in it but
  // what the recording shows.
  auto made = game::NewGame(
      4, [](const game::GameCommandAny&) {}, nullptr, draw_, clock_);
  if (made) game_ = *made;
  if (!game_) return;
  std::lock_guard lock(*game_);
  game_->Name = rec_.header.name;
  // With an empty header list the roster's first entry becomes the local player; a recording that
  // names nobody leaves LocalPlayer as NewGame set it.
  if (!rec_.header.players.empty()) {
    game_->LocalPlayer = rec_.header.players.front().id;
  } else if (!roster.Players.empty()) {
    game_->LocalPlayer = roster.Players.begin()->first;
  }
  game_->processUpdateGameL(roster);
}

ReplayPlayer::~ReplayPlayer() {
  // The ticker does not keep the player alive, so the last owner may let go while it is still
  // scheduled.
  Stop();
  if (game_) game_->StopTimers();
}

void ReplayPlayer::Start() {
  std::lock_guard lock(mu_);
  // A second Start while the ticker runs would otherwise double the pace.
  if (ticker_ != clock::kNoTimer) return;
  // The clock holds this callback, so a strong pointer in it would keep the player alive until
  // Stop.
  ticker_ = clock_->RunEvery(kReplayTick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Tick();
  });
  // Shows the frames of time 0 at once instead of one tick later. After a Stop, a new Start does
  // not rewind, since SeekL keeps the larger position.
  SeekL(0);
}

void ReplayPlayer::Stop() {
  clock::TimerId id;
  {
    std::lock_guard lock(mu_);
    // Taking the id out under the lock makes a repeated Stop harmless, as when the destructor
    // follows an explicit one. Cancel is called after mu_ is released, because a Tick on the
    // clock's thread may be waiting for it.
    id = std::exchange(ticker_, clock::kNoTimer);
  }
  if (id != clock::kNoTimer) clock_->Cancel(id);
}

void ReplayPlayer::Tick() {
  std::lock_guard lock(mu_);
  if (paused_ || ended_) return;
  // At 0.25x a tick adds 12.5 ms, so the positions run 12, 25, 37, 50. Rounding elapsed_ itself
  // would lose the halves and slow the replay down.
  elapsed_ +=
      std::chrono::duration<double, std::milli>(kReplayTick).count() * kReplaySpeeds[speed_];
  SeekL(static_cast<std::int64_t>(std::floor(elapsed_)));
}

void ReplayPlayer::SeekL(std::int64_t t) {
  // Clamps to the end and never moves back: with an end of 2000 and a position of 1700, t = 2100
  // gives 2000 and t = 850 leaves 1700.
  position_ = std::max(position_, std::min(t, rec_.end.t));
  bool changed = false;
  while (next_frame_ < rec_.frames.size() && rec_.frames[next_frame_].t <= position_) {
    // The cursor moves before the player is looked up, so a frame of an unknown player is passed
    // over and cannot hold up the loop.
    const replay::Frame& f = rec_.frames[next_frame_++];
    std::shared_ptr<mino::Matrix> shown;
    {
      std::lock_guard lock(*game_);
      auto it = game_->Players.find(f.player);
      if (it != game_->Players.end()) shown = it->second->Matrix;
    }
    if (!shown) continue;
    shown->Replace(*f.playfield);
    std::lock_guard lock(*f.playfield);
    // A live client learns of a knock-out from its own command, just before the playfield
    // that says so: at this distribution both views agree.
    if (f.playfield->GameOver) shown->SetGameOver();
    // The last shown values per player: NextClear compares from them, and FinalFigures reports the
    // lines.
    cleared_[f.player] = f.playfield->LinesCleared;
    filled_[f.player] = Filled(*f.playfield);
    changed = true;
  }
  while (next_garbage_ < rec_.garbage.size() && rec_.garbage[next_garbage_].t <= position_) {
    const replay::Garbage& g = rec_.garbage[next_garbage_++];
    // An id the game does not hold stays a number in the message, as in "7 sent 2 rows to bob".
    std::string from = std::to_string(g.from), to = std::to_string(g.to);
    {
      std::lock_guard lock(*game_);
      if (auto it = game_->Players.find(g.from); it != game_->Players.end())
        from = it->second->Name;
      if (auto it = game_->Players.find(g.to); it != game_->Players.end()) to = it->second->Name;
    }
    if (messages_) messages_(fmt::format("{} sent {} rows to {}", from, g.lines, to));
  }
  // ended_ lets the figures out once and makes later ticks return early.
  if (!ended_ && position_ >= rec_.end.t && next_frame_ == rec_.frames.size()) {
    ended_ = true;
    if (messages_) {
      for (const auto& line : FinalFigures()) messages_(line);
    }
  }
  // One request after the loops, however many frames a jump passed.
  if (changed && draw_) draw_(event::DrawObject::DrawAll);
}

void ReplayPlayer::TogglePause() {
  std::lock_guard lock(mu_);
  paused_ = !paused_;
  SayStatusL();
}

void ReplayPlayer::Step() {
  std::lock_guard lock(mu_);
  paused_ = true;
  const std::int64_t t = next_frame_ < rec_.frames.size() ? rec_.frames[next_frame_].t : rec_.end.t;
  // Without this the next ticks would go on from the old time: after a step from 100 to 850 they
  // would count 150, 200 and so on, showing nothing new until they passed 850.
  elapsed_ = static_cast<double>(t);
  SeekL(t);
}

void ReplayPlayer::Faster() {
  std::lock_guard lock(mu_);
  if (speed_ + 1 < kReplaySpeeds.size()) ++speed_;
  SayStatusL();
}

void ReplayPlayer::Slower() {
  std::lock_guard lock(mu_);
  // speed_ is unsigned, so going below 0 would wrap to a huge index.
  if (speed_ > 0) --speed_;
  SayStatusL();
}

bool ReplayPlayer::NextClear() {
  std::lock_guard lock(mu_);
  // A clear shows as more lines cleared, or as fewer filled cells than the player's
  // playfield had the distribution before (landing adds cells, garbage adds rows: only a
  // clear takes cells away). Not every client counts its lines.
  auto cleared = cleared_;
  auto filled = filled_;
  for (std::size_t i = next_frame_; i < rec_.frames.size(); ++i) {
    const replay::Frame& f = rec_.frames[i];
    std::int64_t lines, cells;
    {
      std::lock_guard pl(*f.playfield);
      lines = f.playfield->LinesCleared;
      cells = Filled(*f.playfield);
    }
    // A player not shown yet starts from 0 lines and from this frame's own cell count, so a first
    // frame can count as a clear by its lines but not by its cells.
    auto [lc, fresh_lc] = cleared.try_emplace(f.player, 0);
    auto [fc, fresh_fc] = filled.try_emplace(f.player, cells);
    // With uncounted lines and cells of 5, 7 and 2, the 7 is a landing and the 2 is the clear.
    if (lines > lc->second || cells < fc->second) {
      elapsed_ = static_cast<double>(f.t);
      // Shows the other frames of the same time as well, so a second player's clear at that moment
      // is not a separate stop.
      SeekL(f.t);
      SayStatusL();
      return true;
    }
    lc->second = lines;
    fc->second = cells;
  }
  return false;
}

bool ReplayPlayer::NextGarbage() {
  std::lock_guard lock(mu_);
  if (next_garbage_ >= rec_.garbage.size()) return false;
  const std::int64_t t = rec_.garbage[next_garbage_].t;
  elapsed_ = static_cast<double>(t);
  SeekL(t);
  SayStatusL();
  return true;
}

bool ReplayPlayer::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

double ReplayPlayer::Speed() const {
  std::lock_guard lock(mu_);
  return kReplaySpeeds[speed_];
}

std::int64_t ReplayPlayer::Position() const {
  std::lock_guard lock(mu_);
  return position_;
}

bool ReplayPlayer::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string ReplayPlayer::Status() const {
  std::lock_guard lock(mu_);
  return StatusL();
}

std::string ReplayPlayer::StatusL() const {
  return fmt::format("Replay {} / {} at {}{}", Clock(position_), Clock(rec_.end.t),
                     SpeedText(kReplaySpeeds[speed_]),
                     ended_    ? ", ended"
                     : paused_ ? ", paused"
                               : "");
}

void ReplayPlayer::SayStatusL() {
  // The sink runs with mu_ held, so it must not call a method that locks mu_.
  if (messages_) messages_(StatusL());
}

std::vector<std::string> ReplayPlayer::FinalFigures() const {
  std::vector<std::string> out{fmt::format("Winner: {}", rec_.end.winner)};
  for (const auto& p : rec_.end.players) {
    // Lines come from the last playfield shown, so before the end they are the count so far, and 0
    // for a player with none shown; sent and received come from the recording's end.
    const auto it = cleared_.find(p.id);
    out.push_back(fmt::format("{}: garbage sent {}, received {}, lines cleared {}", p.name, p.sent,
                              p.received, it == cleared_.end() ? 0 : it->second));
  }
  return out;
}

bool HandleReplayKey(ReplayPlayer& player, const term::KeyEvent& key) {
  if (key.kind == term::KeyKind::kRelease) return false;
  // Tested before the modifiers, so Right steps with any of them held.
  if (key.key == term::kKeyRight) {
    player.Step();
    return true;
  }
  // Shift is how some terminals report "+".
  if (key.key != term::kKeyRune || (key.mods & ~term::kModShift) != 0) return false;
  switch (key.rune) {
    case U' ':
    case U'p':
      player.TogglePause();
      return true;
    case U'n':
      player.Step();
      return true;
    case U'+':
    case U'=':
      player.Faster();
      return true;
    case U'-':
      player.Slower();
      return true;
    case U'c':
      // The key counts as handled even when no clear follows.
      player.NextClear();
      return true;
    case U'g':
      player.NextGarbage();
      return true;
    default:
      return false;
  }
}

}  // namespace quadrel::client
