#pragma once
// The client program from its command line to its exit: start-up in order, the join loop on
// the calling thread, the shutdown task, and the catcher of unexpected faults.

#include <span>
#include <string_view>

namespace quadrel::client {

// Runs the client; returns only for the option parser's exits (status 0 or 2) and the fatal
// errors before the screen starts (status 1). Every later end leaves the process from the
// shutdown task (status 0) or a fatal path (status 1) after restoring the terminal and
// saving the configuration.
int Run(std::string_view program, std::span<const std::string_view> args);

}  // namespace quadrel::client
