// The client's game screen as it runs: one frame after the falling piece moved one row (the
// redraw request, the playfield's text, the widgets' drawing and the flush), against a full
// repaint of the same screen (every view rewritten and every cell sent again), per scale.
//
// Each benchmark reports both, side by side: its own time is the step frame; the counters
// give the full repaint's time and bytes measured in the same run, and the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_sink.h"
#include "cmd/quadrel/client_state.h"
#include "cmd/quadrel/game_screen.h"
#include "cmd/quadrel/gui.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/game/game.h"
#include "pkg/mino/matrix.h"

namespace {

using namespace quadrel;

struct Client {
  client::ClientState state;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  bench::Sink sink;
  std::shared_ptr<client::Gui> gui;
  std::shared_ptr<game::Game> game;
  std::shared_ptr<mino::Matrix> own;

  // Handles what is queued; with no frame limit, a wanted frame is drawn at once.
  void Pump() { gui->app->Pump(); }
};

// A started game on a real terminal screen (writing into memory) at a fixed scale, with the
// own playfield half full and the opponents' too. The virtual clock never moves, so no
// game timer runs: only the requests the benchmark makes cause work.
std::unique_ptr<Client> Open(benchmark::State& st) {
  const int scale = static_cast<int>(st.range(0)), w = static_cast<int>(st.range(1)),
            h = static_cast<int>(st.range(2)), opponents = static_cast<int>(st.range(3));
  auto c = std::make_unique<Client>();
  std::shared_ptr<term::Screen> screen = bench::OpenScreen(c->sink, w, h, term::ColorDepth::kTrue);
  if (!screen) return nullptr;
  c->state.SetFixedScale(true);
  c->state.SetScale(scale);
  auto made = client::initGUI(c->state, true, client::GuiEnv{.clock = c->clock, .screen = screen});
  if (!made) return nullptr;
  c->gui = *made;
  c->gui->app->SetFrameInterval(std::chrono::nanoseconds(0));
  if (!c->gui->app->Start()) return nullptr;
  auto g = game::NewGame(
      4, [](const game::GameCommandAny&) {}, nullptr, c->state.DrawSink(), c->clock);
  if (!g) return nullptr;
  c->game = *g;
  {
    std::lock_guard lock(*c->game);
    c->game->LocalPlayer = 1;
  }
  game::GameCommandUpdateGame update{.Players = {{1, "me"}}};
  for (int i = 0; i < opponents; ++i) update.Players[2 + i] = "p" + std::to_string(2 + i);
  c->game->processUpdateGame(update);
  c->game->Start(4242);
  c->state.SetJoinedGame(c->game);
  {
    std::lock_guard lock(*c->game);
    for (auto& [id, p] : c->game->Players) {
      std::lock_guard ml(*p->Matrix);
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 10; ++x)
          if ((x * 7 + y * 3 + id) % 10 != 0)
            p->Matrix->SetBlock(x, y, static_cast<mino::Block>(9 + (x + y + id) % 7), false);
    }
    c->own = c->game->Players.at(1)->Matrix;
  }
  c->state.Redraw(event::DrawObject::DrawAll);
  c->Pump();
  return c;
}

// Moves the falling piece one row down (from the top again once it reaches the stack) and
// asks for the redraw the playfield would ask for.
void StepPiece(Client& c, int& row) {
  std::lock_guard lock(*c.own);
  if (!c.own->P) return;
  row = row > 10 ? row - 1 : 19;
  c.own->P->SetLocation(3, row);
  c.own->Draw();
}

// One full repaint: every view written again and every cell sent again. Gives its bytes.
long FullRepaint(Client& c) {
  c.gui->game_screen->ForgetShown();
  c.sink.Reset();
  c.state.Redraw(event::DrawObject::DrawAll);
  c.Pump();
  c.gui->app->GetScreen()->Sync();
  return c.sink.Bytes();
}

void BM_GameScreenStepVersusFullRepaint(benchmark::State& st) {
  auto c = Open(st);
  if (!c) {
    st.SkipWithError("client screen did not start");
    return;
  }
  int row = 19;
  long bytes = 0, frames = 0;
  const std::uint64_t frames_before = c->gui->app->Frames();
  auto loop_start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    StepPiece(*c, row);
    c->sink.Reset();
    c->Pump();
    bytes += c->sink.Bytes();
    ++frames;
  }
  const double step_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - loop_start)
          .count() /
      static_cast<double>(frames ? frames : 1);
  const double drawn = static_cast<double>(c->gui->app->Frames() - frames_before);
  // The full repaint, timed here so that both figures come from one run.
  constexpr int kFull = 200;
  long full_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFull; ++i) full_bytes = FullRepaint(*c);
  double full_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      kFull;
  double step_bytes = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
  st.counters["frames_per_step"] = frames ? drawn / static_cast<double>(frames) : 0;
  st.counters["step_bytes"] = step_bytes;
  st.counters["full_ns"] = full_ns;
  st.counters["full_bytes"] = static_cast<double>(full_bytes);
  st.counters["bytes_pct_of_full"] = 100.0 * step_bytes / static_cast<double>(full_bytes);
  st.counters["step_ns"] = step_ns;
  st.counters["full_over_step"] = full_ns / step_ns;
  c->gui->app->Stop();
}

void BM_GameScreenFullRepaint(benchmark::State& st) {
  auto c = Open(st);
  if (!c) {
    st.SkipWithError("client screen did not start");
    return;
  }
  long bytes = 0;
  for (auto _ : st) bytes = FullRepaint(*c);
  st.counters["bytes"] = static_cast<double>(bytes);
  c->gui->app->Stop();
}

// scale, width, height, opponents: each scale on a terminal that fits it, with one opponent,
// and scale 1 with the seven opponents a wide terminal shows.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"scale", "w", "h", "opp"});
  b->Args({1, 80, 24, 1});
  b->Args({2, 100, 30, 1});
  b->Args({3, 120, 50, 1});
  b->Args({1, 160, 24, 7});
}

BENCHMARK(BM_GameScreenStepVersusFullRepaint)->Apply(Args);
BENCHMARK(BM_GameScreenFullRepaint)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
