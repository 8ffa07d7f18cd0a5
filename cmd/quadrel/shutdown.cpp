/*
 * Ends the client by one of two routes, RunShutdownTask after a request or PrepareFatalExit before
 * a fatal message. ClaimExit on the shared state decides between them, so the clean-up runs on one
 * route only. On both, the application stops before the configuration is saved, so a save warning
 * is printed after the terminal has been restored.
 */
#include "cmd/quadrel/shutdown.h"

#include <csignal>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/quadrel/join_loop.h"
#include "pkg/net/conn.h"
#include "pkg/wire/command.h"

namespace quadrel::client {

namespace {

void StopApplicationOnce(ClientState& state, const ShutdownEnv& env) {
  // The stop is marked even when there is no function to call.
  if (state.MarkStopped() && env.stop_application) env.stop_application();
}

void SaveOrWarn(const ShutdownEnv& env) {
  if (!env.save_config) return;
  if (auto saved = env.save_config(); !saved && env.print)
    env.print("warning: failed to save configuration: " + saved.error().What());
}

}  // namespace

void ShutDown(ClientState& state, const ShutdownEnv& env) {
  if (auto conn = state.Connection()) {
    if (!state.PracticeServer()) {
      conn->Write(game::GameCommandDisconnect{});  // nothing is written once terminated
      // Close must not come before this wait, or the disconnect command could be lost.
      conn->Wait();
    }
    conn->Close();
  }
  ForgetPractice(state);
  StopApplicationOnce(state, env);
  SaveOrWarn(env);
}

void RunShutdownTask(ClientState& state, const ShutdownEnv& env, std::function<void(int)> exit) {
  state.WaitForShutdown();
  if (!state.ClaimExit()) return;
  ShutDown(state, env);
  exit(0);
}

std::shared_ptr<void> WatchSignals(boost::asio::io_context& io, ClientState& state) {
  auto signals = std::make_shared<boost::asio::signal_set>(io, SIGINT, SIGTERM, SIGHUP);
  // Just one wait is started, so a second signal makes no further request. Destroying the set
  // cancels the wait with an error, which requests nothing.
  signals->async_wait([&state](const boost::system::error_code& ec, int) {
    if (!ec) state.RequestShutdown();
  });
  return signals;
}

bool PrepareFatalExit(ClientState& state, const ShutdownEnv& env) {
  if (!state.ClaimExit()) return false;
  if (auto conn = state.Connection()) conn->Close();
  ForgetPractice(state);
  StopApplicationOnce(state, env);
  SaveOrWarn(env);
  return true;
}

}  // namespace quadrel::client
