/*
 * Deals shapes by walking i_ through minos_, a shuffled list of indices into original_, and picks
 * hole columns with a second generator, so garbage never disturbs the shape order. The constructor
 * shuffles the first cycle and TakeL shuffles again as it hands out a cycle's last shape, which
 * keeps i_ in range whenever the list is not empty. Public calls lock mu_ and forward to the ...L
 * forms.
 */
#include "pkg/mino/bag.h"

#include <utility>

namespace quadrel::mino {

Bag::Bag(std::int64_t seed, std::vector<Mino> minos, std::int32_t width)
    : original_(std::move(minos)),
      minoRandomizer_(Pcg32::FromSeed(seed)),
      garbageRandomizer_(Pcg32::FromSeed(seed)),
      width_(width) {
  // ShuffleL asserts the lock, even here where no other thread can reach the bag.
  std::lock_guard lock(mu_);
  ShuffleL();
}

void Bag::ShuffleL() {
  QUADREL_ASSERT_HELD(mu_);
  // Every cycle starts from the fixed order, not the previous cycle's.
  minos_.resize(original_.size());
  for (std::size_t k = 0; k < minos_.size(); ++k) minos_[k] = k;
  for (std::size_t k = minos_.size(); k-- > 1;) {
    const std::size_t j = minoRandomizer_.Bounded(static_cast<std::uint32_t>(k + 1));
    std::swap(minos_[k], minos_[j]);
  }
}

Mino Bag::Take() {
  std::lock_guard lock(mu_);
  return TakeL();
}

Mino Bag::TakeL() {
  QUADREL_ASSERT_HELD(mu_);
  if (minos_.empty()) return {};
  // The reference survives ShuffleL, which permutes minos_ and leaves original_ alone.
  const Mino& m = original_[minos_[i_]];
  if (i_ + 1 == minos_.size()) {
    // Drawn at the last shape of a cycle, so Next always shows the true next shape.
    ShuffleL();
    i_ = 0;
  } else {
    ++i_;
  }
  return m;
}

Mino Bag::Next() {
  std::lock_guard lock(mu_);
  return NextL();
}

Mino Bag::NextL() const {
  QUADREL_ASSERT_HELD(mu_);
  if (minos_.empty()) return {};
  return original_[minos_[i_]];
}

std::int32_t Bag::GarbageHole() {
  std::lock_guard lock(mu_);
  return GarbageHoleL();
}

std::int32_t Bag::GarbageHoleL() {
  QUADREL_ASSERT_HELD(mu_);
  return garbageRandomizer_.Intn(width_);
}

std::shared_ptr<Bag> NewBag(std::int64_t seed, std::vector<Mino> minos, std::int32_t width) {
  return std::make_shared<Bag>(seed, std::move(minos), width);
}

}  // namespace quadrel::mino
