#pragma once
// The replay of a recorded match (pkg/replay) on the game screen: a client-side game without
// a server, whose players' playfields take each recorded playfield at its time, exactly as a
// live client takes its opponents' (Matrix::Replace). The first player of the recording is
// shown as the screen's own playfield, the others as its opponents.
//
// Time is virtual: a ticker on the clock (kReplayTick) moves the position on by the tick
// times the speed, so tests drive it with the manual clock. Keys (HandleReplayKey) pause,
// step to the next distribution, change the speed from 0.25x to 8x, and jump to the next
// clear or garbage; at the end each player's figures go to the message view.
//
// Threads: the ticker runs on the clock's thread, the keys on the application's; mu_ guards
// the position. Lock order: mu_, then the game's lock, then the playfields'.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/event/draw.h"
#include "pkg/game/game.h"
#include "pkg/replay/recording.h"
#include "toolkit/term/event.h"

namespace quadrel::client {

inline constexpr clock::Duration kReplayTick = std::chrono::milliseconds(50);
inline constexpr std::array<double, 6> kReplaySpeeds{0.25, 0.5, 1, 2, 4, 8};

class ReplayPlayer : public std::enable_shared_from_this<ReplayPlayer> {
  struct PassKey {};

 public:
  // messages: lines for the message view; draw: redraw requests (both must not block).
  static std::shared_ptr<ReplayPlayer> Make(replay::Recording recording,
                                            std::shared_ptr<clock::Clock> clock,
                                            game::LogSink messages, event::DrawSink draw);
  ReplayPlayer(PassKey, replay::Recording recording, std::shared_ptr<clock::Clock> clock,
               game::LogSink messages, event::DrawSink draw);
  ~ReplayPlayer();

  // The game the screen shows.
  const std::shared_ptr<game::Game>& Game() const { return game_; }

  // Starts the ticker (playing at 1x from the start); Stop ends it.
  void Start();
  void Stop();

  void TogglePause();
  // Pauses and shows the next distribution (every playfield recorded at the next time).
  void Step();
  void Faster();
  void Slower();
  // Jumps to the next playfield that has cleared lines / the next garbage; false when none
  // follows (nothing changes then).
  bool NextClear();
  bool NextGarbage();

  bool Paused() const;
  double Speed() const;
  std::int64_t Position() const;  // ms since the start of the match
  bool Ended() const;
  // One line: position, length, speed, paused or playing.
  std::string Status() const;
  // Each player's figures at the end (a line each), winner first.
  std::vector<std::string> FinalFigures() const;

 private:
  void Tick();
  // mu_ held: shows everything recorded up to t.
  void SeekL(std::int64_t t);
  void SayStatusL();
  std::string StatusL() const;

  const replay::Recording rec_;
  const std::shared_ptr<clock::Clock> clock_;
  const game::LogSink messages_;
  const event::DrawSink draw_;
  std::shared_ptr<game::Game> game_;

  mutable std::mutex mu_;
  std::int64_t position_ = 0;
  double elapsed_ = 0;  // ms, with the fraction of slow speeds
  std::size_t next_frame_ = 0;
  std::size_t next_garbage_ = 0;
  std::size_t speed_ = 2;  // index into kReplaySpeeds: 1x
  bool paused_ = false;
  bool ended_ = false;
  std::map<std::int32_t, std::int64_t> cleared_;  // each player's lines as shown
  std::map<std::int32_t, std::int64_t> filled_;   // and filled cells
  clock::TimerId ticker_ = clock::kNoTimer;
};

// What a key does in the replay: handled (true) or left to the screen.
//   Space or p: pause / play      n or Right: step      + or =: faster      -: slower
//   c: next clear                 g: next garbage
// (q and Esc, which end the program, are the caller's.)
bool HandleReplayKey(ReplayPlayer& player, const term::KeyEvent& key);

// The help line shown in the message view at the start.
inline constexpr std::string_view kReplayHelp =
    "Replay: Space pause, n step, +/- speed, c next clear, g next garbage, q quit";

}  // namespace quadrel::client
