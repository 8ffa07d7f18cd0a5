// How long a server game's lock is held per distribution period (850 ms of game time: one
// playfield broadcast and the garbage ticks), with 4 and 64 players on stream-less
// connections. A second thread spins on try_lock, as a command handler of the game would
// wait, and adds up the stretches in which the lock was taken. The spinning thread may be
// descheduled across a stretch (longer, or missed), so the median over steps (held_us) is the
// figure to compare. Real time per step includes the connections' own
// delivery (decoding the lines), which runs outside the game's lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/game/player.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/net/conn.h"

namespace {

using namespace quadrel;
using Clock = std::chrono::steady_clock;

// A mid-game playfield: a few rows of cells, a piece, counters.
void FillPlayfield(mino::Matrix& m, int id) {
  std::lock_guard lock(m);
  for (int i = 0; i < 60; ++i) m.M[i] = static_cast<mino::Block>(1 + (i * 7 + id) % 15);
  m.P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 4, 18);
  m.Combo = 2;
  m.Speed = 47;
}

// Adds up the time the game's lock is taken by others while it runs.
class LockWatch {
 public:
  explicit LockWatch(game::Game& g) : thread_([this, &g] { Spin(g); }) {}
  ~LockWatch() {
    stop_ = true;
    thread_.join();
  }
  // The time held since the last call.
  std::int64_t TakeHeldNs() { return held_ns_.exchange(0); }

 private:
  void Spin(game::Game& g) {
    bool busy = false;
    Clock::time_point since;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (g.try_lock()) {
        g.unlock();
        if (busy) {
          const auto ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
          held_ns_ += ns;
          busy = false;
        }
      } else if (!busy) {
        busy = true;
        since = Clock::now();
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> held_ns_{0};
  std::thread thread_;
};

void BM_DistributionLockHeld(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  auto clk = std::make_shared<clock::ManualClock>();
  auto game = *game::NewGame(4, nullptr, nullptr, nullptr, clk);
  for (int i = 1; i <= players; ++i) {
    auto conn = game::NewLocalConn(clk, [](game::GameCommandAny) {});
    game->AddPlayer(game::NewPlayer("player" + std::to_string(i), conn, clk->Now()));
  }
  game->Start(5);
  clk->RunDue();
  {
    std::lock_guard lock(*game);
    for (auto& [id, p] : game->Players) FillPlayfield(*p->Matrix, id);
  }
  std::int64_t steps = 0;
  std::vector<std::int64_t> held;
  LockWatch watch(*game);
  for (auto _ : state) {
    state.PauseTiming();
    if (steps > 0) held.push_back(watch.TakeHeldNs());
    {
      // Reports arrive between steps, and moving keeps every player clear of the idle rule.
      // Nothing else runs now (the clock runs on this thread), so the game's lock, which the
      // watch would count, is not needed.
      for (auto& [id, p] : game->Players) {
        p->Moved = clk->Now();
        std::lock_guard ml(*p->Matrix);
        p->Matrix->M[100] = static_cast<mino::Block>(1 + steps % 7);
      }
    }
    state.ResumeTiming();
    clk->Advance(game::kDistributeInterval);
    ++steps;
  }
  if (held.empty()) return;
  std::sort(held.begin(), held.end());
  state.counters["held_us"] = static_cast<double>(held[held.size() / 2]) / 1e3;
}
BENCHMARK(BM_DistributionLockHeld)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
