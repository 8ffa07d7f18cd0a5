#include "cmd/quadrel/held_keys.h"

#include <algorithm>
#include <utility>

namespace quadrel::client {
namespace {

// With ARR 0 a held key keeps pushing against the wall once a frame, so that the next piece
// goes there too.
constexpr clock::Duration kWallRetry = std::chrono::milliseconds(16);

HeldMove Opposite(HeldMove m) { return m == HeldMove::kLeft ? HeldMove::kRight : HeldMove::kLeft; }

}  // namespace

HeldKeys::HeldKeys(std::shared_ptr<clock::Clock> clock, std::function<bool(HeldMove)> step,
                   std::function<clock::Duration()> gravity, HeldKeySettings settings)
    : clock_(std::move(clock)),
      step_(std::move(step)),
      gravity_(std::move(gravity)),
      settings_(settings) {}

HeldKeys::~HeldKeys() { ReleaseAll(); }

void HeldKeys::SetSettings(const HeldKeySettings& settings) { settings_ = settings; }

void HeldKeys::Cancel(clock::TimerId& id) {
  if (id != clock::kNoTimer) clock_->Cancel(id);
  id = clock::kNoTimer;
}

void HeldKeys::Stop(HeldMove move) {
  Key& k = key(move);
  k.held = false;
  Cancel(k.repeat);
  Cancel(k.limit);
}

void HeldKeys::ArmLimit(HeldMove move) {
  Key& k = key(move);
  Cancel(k.limit);
  k.limit = clock_->RunAfter(settings_.hold_limit, [this, move] {
    key(move).limit = clock::kNoTimer;
    Release(move);
  });
}

void HeldKeys::Press(HeldMove move) {
  Key& k = key(move);
  if (k.held) {
    ArmLimit(move);
    return;
  }
  k.held = true;
  ArmLimit(move);
  if (move == HeldMove::kSoftDrop) {
    step_(move);
    if (!k.held) return;  // the step let go of everything
    const int factor = std::max(settings_.soft_drop_factor, 1);
    const clock::Duration period = std::max(gravity_() / factor, kMinRepeat);
    k.repeat = clock_->RunEvery(period, [this] { step_(HeldMove::kSoftDrop); });
    return;
  }
  // The last pressed moves; the other waits while this one is held.
  Cancel(key(Opposite(move)).repeat);
  shifting_ = move;
  step_(move);
  if (k.held) StartShift(move);
}

void HeldKeys::Repeat(HeldMove move) {
  if (!key(move).held) {
    Press(move);
    return;
  }
  ArmLimit(move);
}

void HeldKeys::Release(HeldMove move) {
  if (!key(move).held) return;
  Stop(move);
  if (move == HeldMove::kSoftDrop) return;
  // The key that waited takes over, with its delay from now: it has not moved since the other
  // was pressed.
  HeldMove other = Opposite(move);
  if (shifting_ == move && key(other).held) {
    shifting_ = other;
    StartShift(other);
  }
}

void HeldKeys::ReleaseAll() {
  for (HeldMove m : {HeldMove::kLeft, HeldMove::kRight, HeldMove::kSoftDrop}) Stop(m);
}

void HeldKeys::StartShift(HeldMove move) {
  Key& k = key(move);
  Cancel(k.repeat);
  const clock::Duration arr = settings_.arr;  // the settings of this press to its release
  k.repeat = clock_->RunAfter(settings_.das, [this, move, arr] {
    Key& held = key(move);
    held.repeat = clock::kNoTimer;
    Shift(move, arr);
    if (!held.held || held.repeat != clock::kNoTimer) return;  // released or restarted meanwhile
    const clock::Duration period =
        arr > clock::Duration::zero() ? std::max(arr, kMinRepeat) : kWallRetry;
    held.repeat = clock_->RunEvery(period, [this, move, arr] { Shift(move, arr); });
  });
}

void HeldKeys::Shift(HeldMove move, clock::Duration arr) {
  if (arr > clock::Duration::zero()) {
    step_(move);
    return;
  }
  for (int i = 0; i < kMaxBurst && key(move).held && step_(move); ++i) {
  }
}

}  // namespace quadrel::client
