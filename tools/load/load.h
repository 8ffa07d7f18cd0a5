#pragma once
// The load tool: many bot players in one process against a server (started by the tool,
// listening on a Unix socket or loopback TCP), and the same load against the bare relay
// floor. Prints one summary table and one machine-readable line per target.

#include <span>
#include <string_view>

namespace quadrel::load {

// Gives the exit status: 0, 1 when a smoke run's bots did not all join, play and stay
// connected (or the run failed), 2 for an option error.
int Run(std::string_view program, std::span<const std::string_view> args);

}  // namespace quadrel::load
