/*
 * Ties a game server to its Agones sidecar. Construction starts the health beat and a repeating
 * player count, Ready announces the instance, and Drain waits for running matches before it asks
 * for the shutdown. The beat holds the client weakly and the counter's timer holds the shared
 * block, so neither callback touches the Lifecycle itself.
 */
#include "pkg/fleet/lifecycle.h"

#include <mutex>
#include <thread>

#include "pkg/fleet/fleet_view.h"
#include "pkg/fleet/member.h"
#include "pkg/server/server.h"

namespace quadrel::fleet {

// The counter's timer may still be running when the lifecycle goes: it checks `live` under
// the lock that the destructor takes to clear it.
struct Lifecycle::Shared {
  std::mutex mu;
  bool live = true;
  std::shared_ptr<game::Server> server;
  Member* member;
  std::shared_ptr<AgonesClient> agones;

  void Count() {
    std::lock_guard lock(mu);
    if (!live) return;
    std::int64_t players = server->StatsTotals().Players;
    // Relayed players sit on another instance's server, so this server's totals lack them: 3
    // players here and 2 relays count as 5 and keep the instance allocated.
    if (member) players += member->Relays();
    agones->SetPlayers(players);
    agones->SetAllocated(players > 0);
  }
};

Lifecycle::Lifecycle(std::shared_ptr<clock::Clock> ticker,
                     std::vector<std::shared_ptr<clock::Clock>> probes,
                     std::shared_ptr<game::Server> server, Member* member,
                     LifecycleSettings settings)
    : ticker_(std::move(ticker)),
      server_(std::move(server)),
      member_(member),
      settings_(std::move(settings)),
      agones_(std::make_shared<AgonesClient>(settings_.agones)),
      shared_(std::make_shared<Shared>()) {
  shared_->server = server_;
  shared_->member = member_;
  shared_->agones = agones_;
  beat_ = HealthBeat::Start(ticker_, std::move(probes), settings_.health_every,
                            [a = std::weak_ptr<AgonesClient>(agones_)] {
                              if (auto agones = a.lock()) agones->Health();
                            });
  counter_ = ticker_->RunEvery(settings_.count_every, [s = shared_] { s->Count(); });
}

Lifecycle::~Lifecycle() {
  beat_->Stop();
  ticker_->Cancel(counter_);
  std::lock_guard lock(shared_->mu);
  shared_->live = false;
}

void Lifecycle::Ready() {
  // The count goes in first, so the client has a player number before it is told Ready.
  shared_->Count();
  agones_->Ready();
}

bool Lifecycle::Drain(clock::Duration deadline, const std::function<void()>& stop_listening) {
  if (member_) member_->Drain();
  if (stop_listening) stop_listening();
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The deadline ends only the wait: the shutdown is then asked for even with matches running. A
  // cancel is seen at the next poll and skips that call.
  while (!cancelled_ && RunningMatches(*server_) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(settings_.drain_poll);  // a poll of the server's state
  }
  if (cancelled_) return false;
  return agones_->Shutdown(settings_.shutdown_wait);
}

}  // namespace quadrel::fleet
