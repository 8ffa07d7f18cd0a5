#pragma once
// Pause of a practice game played alone (no bots): the game runs on a clock of its own
// (pkg/clock/pausable_clock.h) which stops while the game is paused, so that gravity, the lock
// delay and the combo window wait and carry on afterwards as if nothing had happened. The
// player pauses with P; the menu and the help pause it while they are open. Nobody else plays
// in such a game and its server runs no rule against time for it, so nothing is owed to peers.
// Thread-safe.

#include <memory>
#include <mutex>

#include "pkg/clock/clock.h"
#include "pkg/clock/pausable_clock.h"

namespace quadrel::client {

class GamePause {
 public:
  // Why the game stands still; it runs when there is no reason left.
  enum Reason : unsigned {
    kByPlayer = 1u << 0,  // P
    kMenu = 1u << 1,      // the title screens are open over the game
    kHelp = 1u << 2,      // the help is open
  };

  // The game's clock, over inner.
  explicit GamePause(std::shared_ptr<clock::Clock> inner);

  // The clock to give the game: the practice join runs the game on it.
  const std::shared_ptr<clock::PausableClock>& Clock() const { return clock_; }
  bool Paused() const;
  // Whether the player paused it (P), as opposed to an open menu or help.
  bool PausedByPlayer() const;
  // P: flips the player's own pause; gives whether the game stands still now.
  bool Toggle();
  // A menu or the help opened or closed over the game.
  void Set(Reason reason, bool on);

 private:
  void ApplyL();

  const std::shared_ptr<clock::PausableClock> clock_;
  mutable std::mutex mu_;
  unsigned reasons_ = 0;
};

}  // namespace quadrel::client
