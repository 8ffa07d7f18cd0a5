#pragma once
// The fleet's part of the server program: its options as texts (the program's option
// table fills them), their checks, and the running parts (directory, internal listener,
// gateway, Agones lifecycle) in the order the program needs them: the directory before the
// server (the server's game identifiers come from it), the rest once the server exists.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"
#include "pkg/log/log.h"
#include "pkg/net/conn.h"

namespace quadrel::clock {
class AsioPool;
}
namespace quadrel::game {
class Server;
}

namespace quadrel::fleet {

class Directory;
class Lifecycle;
class Member;

struct FleetOptions {
  std::string directory;       // redis://host:port/db
  std::string fleet_listen;    // the internal listener
  std::string fleet_address;   // published instead of fleet_listen's bound address
  std::string fleet_instance;  // the name in the directory
  std::string fleet_ttl = "10s";
  std::string fleet_renew = "3s";
  std::string fleet_refresh = "1s";
  int max_relays = 0;
  bool agones = false;
  std::string health_every = "2s";
  std::string drain_timeout = "10m";
  std::string game_server;  // the SSH tier plays there
};

// "250ms", "10s", "2m", "1h" (a whole number and a unit).
std::expected<clock::Duration, Error> ParseDuration(std::string_view text);

// Empty when the fleet options can work together with the listen options; else the message.
std::string FleetOptionError(const FleetOptions& options, bool listen_tcp, bool listen_ssh);

class FleetRuntime {
 public:
  // Starts the directory (when one is given); nothing listens yet. The options must have
  // passed FleetOptionError.
  static std::expected<std::unique_ptr<FleetRuntime>, Error> Prepare(const FleetOptions& options,
                                                                     game::LogSink log);
  ~FleetRuntime();

  bool HasDirectory() const { return directory_ != nullptr; }
  // A fresh game identifier from the directory (for the server's settings).
  std::int32_t AllocateId();
  // Waits a moment for the first identifiers, so that the first games get the counter's.
  void WaitForIds(clock::Duration timeout);

  // With a directory: opens the internal listener, then the players' gateway on
  // players_tcp (empty: none). With --agones: starts the lifecycle. Call before the pool
  // runs; `conn` are the settings of the players' connections.
  std::expected<void, Error> Serve(clock::AsioPool& pool, std::shared_ptr<game::Server> server,
                                   std::string_view players_tcp, game::ConnSettings conn,
                                   std::int32_t ceiling);
  // Once everything listens and the pool runs: Ready.
  void Serving();
  bool Agones() const { return lifecycle_ != nullptr; }
  // With --agones, at SIGTERM: blocks until drained and the sidecar told.
  void Drain();
  // Ends a Drain under way at once (from another thread).
  void CancelDrain();
  // Ends the gateway, relays, directory and lifecycle.
  void Stop();

 private:
  FleetRuntime() = default;
  FleetOptions options_;
  clock::Duration drain_timeout_{};
  clock::Duration health_every_{};
  game::LogSink log_;
  std::shared_ptr<Directory> directory_;
  std::shared_ptr<game::Server> server_;
  std::unique_ptr<Member> member_;
  std::unique_ptr<Lifecycle> lifecycle_;
};

}  // namespace quadrel::fleet
