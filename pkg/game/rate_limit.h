#pragma once
// A budget of events in time: a burst, then a steady rate. Takes the time from its caller,
// so that rules built on it run in virtual time. Not thread-safe: its owner's lock guards it.

#include <algorithm>
#include <cstdint>

#include "pkg/clock/clock.h"

namespace quadrel::game {

class RateLimit {
 public:
  // burst events at once, then one per interval.
  RateLimit(std::int64_t burst, clock::Duration interval)
      : interval_(interval), slack_((std::max<std::int64_t>(burst, 1) - 1) * interval) {}

  // True, and the event is counted, when the budget has room for one more at now.
  bool Take(clock::TimePoint now) {
    // due_ is when the budget would be full again; it may run up to a burst ahead of now.
    if (started_ && due_ - now > slack_) return false;
    due_ = (started_ ? std::max(due_, now) : now) + interval_;
    started_ = true;
    return true;
  }

 private:
  clock::Duration interval_;
  clock::Duration slack_;
  clock::TimePoint due_{};
  bool started_ = false;
};

}  // namespace quadrel::game
