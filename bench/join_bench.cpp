// Joins and game creation on the server, with in-memory connections in virtual time.
//
// BM_Join/N: one player joins a game that already holds N; the time is what the joining
// thread spends in FindGame (the placing and every write the join causes, queued on the
// connections). BM_JoinDelivered/N adds running the queued deliveries, so it includes the
// in-memory peers' decoding of every line: what N clients would spend, not the server.
// BM_StatsWhileCreating: 5,000 custom games created by three threads while two other
// threads ask Stats and ListGames without pause; worst_stats_ms and worst_list_ms are the
// longest single answer. BM_StatsWhileJoining/N: the same for joins into a game of N.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pkg/clock/manual_clock.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"

namespace {

using namespace quadrel;
using Steady = std::chrono::steady_clock;

struct Bench {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<game::Server> server;
  // The client ends, kept open so that every player stays connected.
  std::vector<std::shared_ptr<game::Conn>> clients;

  Bench() {
    game::ServerSettings settings;
    settings.max_players_per_game = 1000;
    server = *game::NewServer({}, game::kLogStandard, clock, settings);
  }
  ~Bench() {
    server->Stop();
    clock->RunDue();
  }
  std::shared_ptr<game::Player> NewPlayer(const std::string& name) {
    auto [client, server_side] = game::NewLocalConnPair(clock);
    clients.push_back(client);
    return game::NewPlayer(name, server_side, clock->Now());
  }
  // A custom game of n players; its identifier.
  std::int32_t Crowd(int n) {
    auto g = server->FindGame(NewPlayer("host"), 0, {.Name = "Crowd", .MaxPlayers = 999});
    // Drained as it fills: every join sends the whole roster to everyone, and undrained
    // rosters of a crowd of 500 take gigabytes.
    for (int i = 1; i < n; ++i) {
      server->FindGame(NewPlayer("p" + std::to_string(i)), g->ID, {});
      if (i % 10 == 0) Drain();
    }
    Drain();
    // One join and leave first: the allocator's first reuse of what the setup freed is slow.
    auto p = NewPlayer("warm-up");
    server->FindGame(p, g->ID, {});
    g->RemovePlayer(p->ID());
    p->Close();
    clients.pop_back();
    Drain();
    return g->ID;
  }
  // Runs every queued delivery; clients drop what they read.
  void Drain() {
    clock->RunDue();
    for (auto& c : clients) {
      while (c->TryReceive()) {
      }
    }
  }
};

void Leave(Bench& b, const std::shared_ptr<game::Game>& g, const std::shared_ptr<game::Player>& p) {
  g->RemovePlayer(p->ID());
  p->Close();
  b.clients.pop_back();
  b.Drain();
}

// One join into a crowd and its leave; with delivered, the in-memory peers also decode
// every line the join sent them.
void JoinOnce(benchmark::State& state, bool delivered) {
  Bench b;
  const auto id = b.Crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto p = b.NewPlayer("joiner");
    state.ResumeTiming();
    auto g = b.server->FindGame(p, id, {});
    if (delivered) b.Drain();
    state.PauseTiming();
    if (!g) state.SkipWithError("not placed");
    Leave(b, g, p);
    state.ResumeTiming();
  }
}

void BM_Join(benchmark::State& state) { JoinOnce(state, false); }
BENCHMARK(BM_Join)
    ->Arg(250)
    ->Arg(500)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_JoinDelivered(benchmark::State& state) { JoinOnce(state, true); }
BENCHMARK(BM_JoinDelivered)
    ->Arg(250)
    ->Arg(500)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Asks fn without pause until stop; the longest single call in ms.
template <typename Fn>
std::thread Asker(std::atomic<bool>& stop, std::atomic<double>& worst_ms, Fn fn) {
  return std::thread([&stop, &worst_ms, fn] {
    double worst = 0;
    while (!stop.load()) {
      const auto t0 = Steady::now();
      benchmark::DoNotOptimize(fn());
      worst =
          std::max(worst, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    worst_ms.store(worst);
  });
}

void BM_StatsWhileCreating(benchmark::State& state) {
  constexpr int kGames = 5000;
  constexpr int kCreators = 3;
  double worst_stats = 0, worst_list = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    std::vector<std::shared_ptr<game::Player>> players;
    for (int i = 0; i < kGames; ++i) players.push_back(b->NewPlayer("p" + std::to_string(i)));
    std::atomic<bool> stop{false};
    std::atomic<double> stats_ms{0}, list_ms{0};
    auto stats = Asker(stop, stats_ms, [&] { return b->server->StatsTotals().Players; });
    auto list = Asker(stop, list_ms, [&] { return b->server->ListGames().size(); });
    state.ResumeTiming();
    // As many creators as a server has io threads.
    std::vector<std::thread> creators;
    for (int t = 0; t < kCreators; ++t) {
      creators.emplace_back([&, t] {
        for (int i = t; i < kGames; i += kCreators) {
          b->server->FindGame(players[i], 0,
                              {.Name = "Game " + std::to_string(i), .MaxPlayers = 4});
        }
      });
    }
    for (auto& c : creators) c.join();
    state.PauseTiming();
    stop.store(true);
    stats.join();
    list.join();
    worst_stats = std::max(worst_stats, stats_ms.load());
    worst_list = std::max(worst_list, list_ms.load());
    b.reset();
    state.ResumeTiming();
  }
  state.counters["worst_stats_ms"] = worst_stats;
  state.counters["worst_list_ms"] = worst_list;
  // Seconds per creation.
  state.counters["per_game"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kGames,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StatsWhileCreating)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatsWhileJoining(benchmark::State& state) {
  constexpr int kJoins = 200;
  Bench b;
  const auto id = b.Crowd(static_cast<int>(state.range(0)));
  double worst_stats = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<game::Player>> players;
    for (int i = 0; i < kJoins; ++i) players.push_back(b.NewPlayer("j" + std::to_string(i)));
    std::atomic<bool> stop{false};
    std::atomic<double> stats_ms{0};
    auto stats = Asker(stop, stats_ms, [&] { return b.server->StatsTotals().Players; });
    state.ResumeTiming();
    std::shared_ptr<game::Game> g;
    for (int i = 0; i < kJoins; ++i) {
      g = b.server->FindGame(players[i], id, {});
      if (i % 10 == 9) {
        state.PauseTiming();
        b.Drain();
        state.ResumeTiming();
      }
    }
    state.PauseTiming();
    stop.store(true);
    stats.join();
    worst_stats = std::max(worst_stats, stats_ms.load());
    for (int i = 0; i < kJoins; ++i) {
      g->RemovePlayer(players[i]->ID());
      if (i % 10 == 9) b.Drain();
    }
    for (const auto& p : players) p->Close();
    b.clients.resize(b.clients.size() - kJoins);
    b.Drain();
    state.ResumeTiming();
  }
  state.counters["worst_stats_ms"] = worst_stats;
}
BENCHMARK(BM_StatsWhileJoining)
    ->Arg(500)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
