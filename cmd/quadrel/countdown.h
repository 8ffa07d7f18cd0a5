#pragma once
// The countdown to the next match start, from what the server sends: "Starting game..." is
// followed by the start 2 s later; a match end (the winner) by a restart 7 s later, or on a
// later 7 s step once two players are there; a practice game's "Game over" by a restart 3 s
// later. The start itself (StartGame) ends the countdown. While it runs, the shown number is
// redrawn as it changes.
//
// Threads. Observe runs on the connection's strand, Text on the terminal application's
// thread, the ticks on the clock; a mutex guards the state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/wire/command.h"

namespace quadrel::client {

inline constexpr std::string_view kStartingNotice = "Starting game...";
inline constexpr std::string_view kPracticeOverNotice = "Game over";

class MatchCountdown : public std::enable_shared_from_this<MatchCountdown> {
 public:
  // redraw asks for the own playfield to be drawn again; practice: a single-player practice
  // game (its restart delay differs).
  static std::shared_ptr<MatchCountdown> Make(std::shared_ptr<clock::Clock> clock, bool practice,
                                              std::function<void()> redraw);
  ~MatchCountdown();

  // A command from the server, as it arrives.
  void Observe(const game::GameCommandAny& c);
  // "Next match in 5" (the whole seconds left, rounded up), or empty when no start is due.
  std::string Text() const;
  // The same, and a shorter form for a narrow playfield ("Start in 5"); empty when none.
  std::vector<std::string> Labels() const;
  // Ends the ticks (the session is over).
  void Stop();

 private:
  MatchCountdown(std::shared_ptr<clock::Clock> clock, bool practice, std::function<void()> redraw);
  // Time left to the next start at now; zero or less: none due.
  clock::Duration LeftL(clock::TimePoint now) const;
  // A tick at the next change of the shown number, while one is due.
  void ArmL(clock::TimePoint now);
  void Tick();

  const std::shared_ptr<clock::Clock> clock_;
  const bool practice_;
  const std::function<void()> redraw_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  // A start at start_ (fixed), or restarts on steps of step_ from ended_ while the game
  // has two players.
  clock::TimePoint start_{};
  bool has_start_ = false;
  clock::TimePoint ended_{};
  bool restarting_ = false;
  std::size_t players_ = 0;
  clock::TimerId tick_ = clock::kNoTimer;
};

// Writes the first of labels that fits over the middle row of a rendered playfield
// (renderMatrixes of one playfield), centred between the frame's edges (the last one is cut
// when none fits); a text of another shape is left as it is.
void OverlayPlayfieldLabel(std::string& playfield, const std::vector<std::string>& labels);

}  // namespace quadrel::client
