#pragma once
// The orderly end of the client, and the clean-up every fatal exit after the screen has
// started does first (so that a failed join neither leaves the terminal in raw mode nor
// loses the configuration).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quadrel/client_state.h"
#include "pkg/base/error.h"

namespace boost::asio {
class io_context;
}

namespace quadrel::client {

struct ShutdownEnv {
  // Stops the terminal application and restores the terminal. May be empty (headless).
  std::function<void()> stop_application;
  // Writes the configuration file.
  std::function<std::expected<void, Error>()> save_config;
  // One line to standard error (the line feed is added by the callee).
  std::function<void(std::string_view)> print;
};

// Everything the shutdown task does before the process ends with status 0: disconnects
// from a remote server (the disconnect command is written and waited for), closes the
// connection, stops the practice server and removes its directory, stops the application
// once, and saves the configuration (a failure only warns). Blocks: never call it on the
// io thread or the application's thread.
void ShutDown(ClientState& state, const ShutdownEnv& env);

// The shutdown task: waits for the shutdown request, then ShutDown, then exit(0) through
// `exit` (tests pass their own). Returns without doing anything when a fatal exit has
// claimed the end first.
void RunShutdownTask(ClientState& state, const ShutdownEnv& env, std::function<void(int)> exit);

// Interrupt, terminate and hang-up signals request the shutdown once one arrives. The
// returned watcher must live as long as the io runs; install it before the terminal screen
// starts, so that the screen's own handlers leave these signals to the client.
std::shared_ptr<void> WatchSignals(boost::asio::io_context& io, ClientState& state);

// Before a fatal message: false when the orderly shutdown has already claimed the end (the
// caller then leaves the end to it). Otherwise closes the connection, stops the practice server and
// removes its directory, stops the application once and saves the configuration (a failure warns).
bool PrepareFatalExit(ClientState& state, const ShutdownEnv& env);

}  // namespace quadrel::client
