#pragma once
// The wait before the next try of something that keeps failing (a directory or a sidecar
// that is not there yet): doubling from `first` up to `most`, reset by a success.

#include <algorithm>
#include <chrono>

#include "pkg/clock/clock.h"

namespace quadrel::fleet {

class Backoff {
 public:
  Backoff(clock::Duration first, clock::Duration most)
      : first_(first), most_(std::max(first, most)) {}

  // The wait after one more failure.
  clock::Duration Failed() {
    clock::Duration wait = next_ == clock::Duration::zero() ? first_ : next_;
    next_ = std::min(most_, wait * 2);
    ++failures_;
    return wait;
  }
  void Succeeded() {
    next_ = clock::Duration::zero();
    failures_ = 0;
  }
  int Failures() const { return failures_; }

 private:
  clock::Duration first_;
  clock::Duration most_;
  clock::Duration next_{};
  int failures_ = 0;
};

}  // namespace quadrel::fleet
