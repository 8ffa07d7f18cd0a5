/*
 * Steps a 64-bit linear congruential state and scrambles the old state into each output; seeding
 * and bounded draws also advance it through Next, so one extra call shifts everything after it.
 */
#include "pkg/mino/rng.h"

namespace quadrel::mino {

Pcg32::Pcg32(std::uint64_t initstate, std::uint64_t initseq) {
  state_ = 0;
  inc_ = (initseq << 1u) | 1u;
  Next();
  state_ += initstate;
  Next();
}

Pcg32 Pcg32::FromSeed(std::int64_t seed) {
  return Pcg32(static_cast<std::uint64_t>(seed), kSeedStream);
}

std::uint32_t Pcg32::Next() {
  const std::uint64_t old = state_;
  state_ = old * 6364136223846793005ULL + inc_;
  const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
  const auto rot = static_cast<std::uint32_t>(old >> 59u);
  // The mask turns the left shift into 0 when rot is 0; shifting by 32 would be undefined.
  return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

std::uint32_t Pcg32::Bounded(std::uint32_t bound) {
  return BoundedDraw([this] { return Next(); }, bound);
}

std::int32_t Pcg32::Intn(std::int32_t n) {
  if (n <= 0) return 0;
  return static_cast<std::int32_t>(Bounded(static_cast<std::uint32_t>(n)));
}

}  // namespace quadrel::mino
