/*
 * Keeps the reasons for a pause as bits under one mutex and, after each change, stops or resumes
 * the clock by whether any bit is left.
 */
#include "cmd/quadrel/pause.h"

#include <utility>

namespace quadrel::client {

GamePause::GamePause(std::shared_ptr<clock::Clock> inner)
    : clock_(clock::PausableClock::Make(std::move(inner))) {}

bool GamePause::Paused() const {
  std::lock_guard lock(mu_);
  return reasons_ != 0;
}

bool GamePause::PausedByPlayer() const {
  std::lock_guard lock(mu_);
  return (reasons_ & kByPlayer) != 0;
}

bool GamePause::Toggle() {
  std::lock_guard lock(mu_);
  reasons_ ^= kByPlayer;
  ApplyL();
  return reasons_ != 0;
}

void GamePause::Set(Reason reason, bool on) {
  std::lock_guard lock(mu_);
  // Closing the menu during the player's own pause gives 3 & ~2 = 1, so the clock stays stopped.
  reasons_ = on ? reasons_ | reason : reasons_ & ~unsigned{reason};
  ApplyL();
}

// Needs mu_ held by the caller.
void GamePause::ApplyL() {
  if (reasons_ != 0)
    clock_->Pause();
  else
    clock_->Resume();
}

}  // namespace quadrel::client
