/*
 * Taps a client's command stream: the wrapped received hook copies the playfields of an
 * UpdateMatrix into shared state, then passes the command on, and Frames copies that state out
 * under the same mutex.
 */
#include "pkg/game/received_frames.h"

#include <utility>

#include "pkg/mino/matrix.h"

namespace quadrel::game {

ReceivedFrames::ReceivedFrames(std::shared_ptr<clock::Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
}

JoinHooks ReceivedFrames::Hooks(JoinHooks inner) const {
  JoinHooks hooks = inner;
  hooks.received = [shared = shared_,
                    received = std::move(inner.received)](const GameCommandAny& c) {
    if (const auto* u = std::get_if<GameCommandUpdateMatrix>(&c)) {
      const auto at = shared->clock->Now();
      // Gathered in a local list so that mu is never held together with a matrix's lock.
      std::vector<ReceivedFrame> arrived;
      for (const auto& [id, m] : u->Matrixes) {
        if (!m) continue;
        std::lock_guard ml(*m);
        arrived.push_back(ReceivedFrame{.at = at,
                                        .player = id,
                                        .name = m->PlayerName,
                                        .cells = m->M,
                                        .game_over = m->GameOver});
      }
      std::lock_guard lock(shared->mu);
      for (auto& f : arrived) shared->frames.push_back(std::move(f));
    }
    // Runs for every kind of command and after mu is released, so inner's hook may call Frames.
    if (received) received(c);
  };
  return hooks;
}

std::vector<ReceivedFrame> ReceivedFrames::Frames() const {
  std::lock_guard lock(shared_->mu);
  return shared_->frames;
}

}  // namespace quadrel::game
