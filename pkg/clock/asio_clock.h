#pragma once
// The production clock: std::chrono clocks and Asio timers on an io_context.

#include <memory>

#include "pkg/clock/clock.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::clock {

// Callbacks run on the threads that run io. The io_context must outlive the clock and
// every strand made from it.
std::shared_ptr<Clock> NewAsioClock(boost::asio::io_context& io);

}  // namespace quadrel::clock
