#pragma once
// What a spectator (or any joined client) received of the playfields, report by report, to
// compare with another view of the same match (a replay's frames, an opponent's screen).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/game/game.h"
#include "pkg/mino/block.h"

namespace quadrel::game {

// One playfield of one UpdateMatrix, as it arrived.
struct ReceivedFrame {
  clock::TimePoint at{};  // on the recorder's clock
  std::int32_t player = 0;
  std::string name;                // "pn"
  std::vector<mino::Block> cells;  // "M", bottom row first
  bool game_over = false;          // "go"
  bool operator==(const ReceivedFrame&) const = default;
};

// Records every playfield that arrives through the hooks it gives. Thread-safe; the hooks
// keep what they record alive, so the recorder may go first.
class ReceivedFrames {
 public:
  explicit ReceivedFrames(std::shared_ptr<clock::Clock> clock);

  // Hooks for JoinGameAsync / WatchGameAsync that record, then call inner's.
  JoinHooks Hooks(JoinHooks inner = {}) const;
  // What has arrived so far, in arrival order.
  std::vector<ReceivedFrame> Frames() const;

 private:
  struct Shared {
    std::shared_ptr<clock::Clock> clock;
    mutable std::mutex mu;
    std::vector<ReceivedFrame> frames;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quadrel::game
