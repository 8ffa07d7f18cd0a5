#pragma once
// An instance's life under Agones: Ready once it serves, a health beat that stops when an
// io thread stalls, the players counter (the server's players plus the relays it carries)
// with Allocated while there are any, and the drain that ends it on SIGTERM.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/clock/clock.h"
#include "pkg/fleet/agones.h"

namespace quadrel::game {
class Server;
}

namespace quadrel::fleet {

class Member;

struct LifecycleSettings {
  AgonesSettings agones{};
  clock::Duration health_every = std::chrono::seconds(2);
  clock::Duration count_every = std::chrono::seconds(1);
  // How often a drain looks whether matches still run.
  clock::Duration drain_poll = std::chrono::milliseconds(200);
  clock::Duration shutdown_wait = std::chrono::seconds(10);
};

class Lifecycle {
 public:
  // `ticker` runs the beat and the counter; `probes` are one clock per io thread. `member`
  // may be null (no fleet directory: Agones alone).
  Lifecycle(std::shared_ptr<clock::Clock> ticker, std::vector<std::shared_ptr<clock::Clock>> probes,
            std::shared_ptr<game::Server> server, Member* member, LifecycleSettings settings);
  ~Lifecycle();

  // Marks the game server Ready (once it listens).
  void Ready();
  // Stops new players and joins (the gateway refuses them, the directory lists the games
  // closed, other instances relay nothing here), waits until no match runs or `deadline`
  // passed, then asks the sidecar to shut down. Blocks the calling thread (not an io
  // thread). True when the sidecar took the shutdown.
  bool Drain(clock::Duration deadline, const std::function<void()>& stop_listening);
  // Ends a drain under way at once, without the shutdown call (any thread).
  void CancelDrain() { cancelled_.store(true); }

  AgonesClient& agones() { return *agones_; }

 private:
  struct Shared;

  std::shared_ptr<clock::Clock> ticker_;
  std::shared_ptr<game::Server> server_;
  Member* member_;
  const LifecycleSettings settings_;
  std::shared_ptr<AgonesClient> agones_;
  std::shared_ptr<Shared> shared_;  // what the counter's timer reads, until Stop
  std::shared_ptr<HealthBeat> beat_;
  clock::TimerId counter_ = clock::kNoTimer;
  std::atomic<bool> cancelled_{false};
};

}  // namespace quadrel::fleet
