#pragma once
// The seeded generator every peer uses for pieces and garbage holes: PCG32 (XSH-RR output,
// 64-bit LCG state), written here so that one seed gives one sequence on every platform.
// Never replace a draw with a standard-library distribution: those differ between
// implementations and peers would deal different pieces.

#include <cstdint>

namespace quadrel::mino {

class Pcg32 {
 public:
  // The published seeding: state 0, increment 2*seq+1, step, add initstate, step.
  Pcg32(std::uint64_t initstate, std::uint64_t initseq);

  // How a game's 64-bit seed becomes a generator: initstate is the seed's two's-complement
  // bit pattern, initseq the fixed stream kSeedStream. Every peer must keep this.
  static Pcg32 FromSeed(std::int64_t seed);
  static constexpr std::uint64_t kSeedStream = 0x7175616472656cULL;

  // The next 32-bit output.
  std::uint32_t Next();
  // Uniform in [0, bound) by rejection below 2^32 mod bound (the published bounded draw):
  // each result may take more than one output. bound 0 gives 0 and draws nothing.
  std::uint32_t Bounded(std::uint32_t bound);
  // Uniform in [0, n); n <= 0 gives 0 and draws nothing.
  std::int32_t Intn(std::int32_t n);

  bool operator==(const Pcg32&) const = default;

 private:
  std::uint64_t state_ = 0;
  std::uint64_t inc_ = 1;
};

// The rejection step of Bounded, on any source of 32-bit outputs; exposed so the rejection
// can be checked with scripted outputs.
template <typename Source>
std::uint32_t BoundedDraw(Source&& next, std::uint32_t bound) {
  if (bound == 0) return 0;
  const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
  for (;;) {
    const std::uint32_t r = next();
    if (r >= threshold) return r % bound;
  }
}

}  // namespace quadrel::mino
