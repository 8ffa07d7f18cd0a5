/*
 * Builds a list of playfield snapshots from the commands a joined client receives. Hooks wraps the
 * caller's received hook with one that appends to state shared with Frames, which returns a copy
 * taken under the mutex.
 */
#include "pkg/game/spectator_frames.h"

#include <utility>

#include "pkg/mino/matrix.h"

namespace quadrel::game {

SpectatorFrames::SpectatorFrames(std::shared_ptr<clock::Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
}

JoinHooks SpectatorFrames::Hooks(JoinHooks inner) const {
  JoinHooks hooks = inner;
  hooks.received = [shared = shared_,
                    received = std::move(inner.received)](const GameCommandAny& c) {
    if (const auto* u = std::get_if<GameCommandUpdateMatrix>(&c)) {
      // Read once, so all the playfields of one command carry the same time.
      const auto at = shared->clock->Now();
      std::vector<SpectatorFrame> arrived;
      for (const auto& [id, m] : u->Matrixes) {
        if (!m) continue;
        std::lock_guard ml(*m);
        arrived.push_back(SpectatorFrame{.at = at,
                                         .player = id,
                                         .name = m->PlayerName,
                                         .cells = m->M,
                                         .game_over = m->GameOver});
      }
      // One lock for the whole append: a concurrent Frames sees all of a command's playfields or
      // none.
      std::lock_guard lock(shared->mu);
      for (auto& f : arrived) shared->frames.push_back(std::move(f));
    }
    if (received) received(c);
  };
  return hooks;
}

std::vector<SpectatorFrame> SpectatorFrames::Frames() const {
  std::lock_guard lock(shared_->mu);
  return shared_->frames;
}

}  // namespace quadrel::game
