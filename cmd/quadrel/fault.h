#pragma once
// The catcher of unexpected faults: an exception that reaches the top of the main task (whose
// body is noexcept, so nothing is unwound first) or leaves any thread. It gives the terminal
// back, saves the configuration, waits 1 s, prints two empty lines, the stack at the fault,
// two more empty lines and "caught panic: <type>: <what>", and ends the process with status 1.

#include <expected>
#include <functional>

#include "cmd/quadrel/client_state.h"
#include "pkg/base/error.h"

namespace quadrel::client {

// Installs the catcher (std::set_terminate). Without a state, only the trace and the message.
void InstallFaultCatcher();
// What the catcher restores and saves; both must outlive the process's run.
void SetFaultContext(ClientState* state, std::function<std::expected<void, Error>()> save_config);

}  // namespace quadrel::client
