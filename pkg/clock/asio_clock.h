#pragma once
// The production clock: std::chrono clocks and Asio timers on an io_context.

#include <functional>
#include <memory>

#include "pkg/clock/clock.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::clock {

// Callbacks run on the threads that run io; strands made from the clock (and from its
// strands) run there too. The io_context must outlive the clock and every strand made
// from it.
std::shared_ptr<Clock> NewAsioClock(boost::asio::io_context& io);

// A clock whose own callbacks run on home and whose strands go onto the io_context that
// place gives, one call per strand made from it (strands of those strands stay where they
// are). AsioPool spreads its work so.
std::shared_ptr<Clock> NewPlacingAsioClock(boost::asio::io_context& home,
                                           std::function<boost::asio::io_context&()> place);

// The io_context an Asio clock or strand runs its callbacks on; null for any other clock
// (a ManualClock, say). Stable for the clock's life.
boost::asio::io_context* AsioContextOf(const Clock& c);

// Marks io as run by exactly one thread for its whole life (AsioPool's contexts). Strands
// made there (MakeStrand, and a connection's socket work) use io's own executor: one
// thread already runs its handlers one at a time, in the order they were queued, so an
// Asio strand would add only its locking and queueing. Mark before anything is placed
// there; never run a marked io_context on more than one thread.
void MarkOneThread(boost::asio::io_context& io);
bool IsOneThread(boost::asio::io_context& io);

}  // namespace quadrel::clock
