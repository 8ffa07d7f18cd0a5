#pragma once
// The seeded bag: deals shapes in cycles (each shape once per cycle, shuffled) and the
// columns of garbage holes. Every peer of a game builds its bags from the game's seed and
// the same list, so all of them deal the same pieces and holes.
//
// Both generators are Pcg32::FromSeed(seed) (the same sequence each). A cycle restarts from
// the fixed starting order and is permuted by Fisher-Yates from the last position down:
// for k = n-1 .. 1, j = minoRandomizer.Bounded(k + 1), swap k and j (n - 1 draws per cycle,
// nothing else draws from it). A hole is garbageRandomizer.Intn(width), one draw per row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "pkg/base/owned_mutex.h"
#include "pkg/mino/mino.h"
#include "pkg/mino/rng.h"

namespace quadrel::mino {

// Locking: Take, Next and GarbageHole take the bag's lock for their whole run; the ...L
// forms expect it held. Lock order: a playfield's lock before its bag's lock; the bag
// calls nothing while it holds its own.
class Bag {
 public:
  // Deals the first cycle before returning. An empty list deals empty shapes.
  Bag(std::int64_t seed, std::vector<Mino> minos, std::int32_t width);
  Bag(const Bag&) = delete;
  Bag& operator=(const Bag&) = delete;

  // Deals the next shape; the last shape of a cycle draws the next cycle.
  Mino Take();
  Mino TakeL();
  // The shape the following Take deals.
  Mino Next();
  Mino NextL() const;
  // The column of one garbage row's hole, in [0, width); 0 when width <= 0.
  std::int32_t GarbageHole();
  std::int32_t GarbageHoleL();

  // The shapes in their fixed starting order; never written, so no lock needed.
  const std::vector<Mino>& Original() const { return original_; }
  std::int32_t Width() const { return width_; }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  base::OwnedMutex& Mutex() { return mu_; }
  // Aborts unless the calling thread holds the lock (lock-check builds; see owned_mutex.h).
  void AssertHeld(std::source_location where = std::source_location::current()) const {
    mu_.AssertHeld(where);
  }

 private:
  void ShuffleL();

  // The current cycle as a permutation of indices into original_.
  std::vector<std::size_t> minos_;
  const std::vector<Mino> original_;
  Pcg32 minoRandomizer_;
  Pcg32 garbageRandomizer_;
  std::size_t i_ = 0;
  const std::int32_t width_;
  mutable base::OwnedMutex mu_;
};

std::shared_ptr<Bag> NewBag(std::int64_t seed, std::vector<Mino> minos, std::int32_t width);

}  // namespace quadrel::mino
