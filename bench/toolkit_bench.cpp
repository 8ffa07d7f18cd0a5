// Drawing costs of the widget toolkit: a game-screen-like grid of coloured text views redrawn
// whole, and a log view that takes a line and redraws.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "toolkit/grid.h"
#include "toolkit/input_field.h"
#include "toolkit/markup.h"
#include "toolkit/term/memory_screen.h"
#include "toolkit/text_view.h"

namespace {

using namespace quadrel;

// Twenty rows of ten two-cell blocks, each with its own colour tags, as a playfield draws.
std::string Playfield() {
  std::string out;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 10; ++x)
      out += (x + y) % 3 ? "[-:#444444]  [-:-]" : "[#000000:#ff8800]  [-:-]";
    out += "\n";
  }
  return out;
}

void BM_GameScreenDraw(benchmark::State& state) {
  term::MemoryScreen screen(120, 40);
  auto grid = std::make_shared<toolkit::Grid>();
  grid->SetRows({1, 22, 1, -1}).SetColumns({1, 22, 12, -1});
  std::vector<std::shared_ptr<toolkit::TextView>> views;
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<toolkit::TextView>();
    v->SetDynamicColors(true).SetWrap(false).SetScrollable(false);
    v->SetText(Playfield());
    grid->AddItem(v, 1, 1 + i, 1, 1, 0, 0, false);
    views.push_back(v);
  }
  auto log = std::make_shared<toolkit::TextView>();
  log->SetWordWrap(true);
  for (int i = 0; i < 200; ++i) log->Write("player " + std::to_string(i) + " joined the game\n");
  grid->AddItem(log, 3, 1, 1, 3, 0, 0, false);
  auto chat = std::make_shared<toolkit::InputField>();
  chat->SetLabel("> ").SetText("Press Enter to chat");
  grid->AddItem(chat, 2, 1, 1, 3, 0, 0, false);
  grid->SetRect(0, 0, 120, 40);
  for (auto _ : state) {
    // A peer's report replaces the playfield text every time.
    views[2]->SetText(Playfield());
    grid->Draw(screen);
    benchmark::DoNotOptimize(screen.GetContent(2, 2));
  }
}
BENCHMARK(BM_GameScreenDraw);

void BM_LogWriteAndDraw(benchmark::State& state) {
  term::MemoryScreen screen(80, 10);
  toolkit::TextView log;
  log.SetWordWrap(true).SetRect(0, 0, 80, 10);
  int i = 0;
  for (auto _ : state) {
    log.Write("\n" + toolkit::Escape("<someone> says [hello] to " + std::to_string(i++)));
    log.Draw(screen);
  }
  state.counters["lines"] = i;
}
BENCHMARK(BM_LogWriteAndDraw);

void BM_WordWrap(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += "Joining another server by IP via GUI, not yet implemented. ";
  for (auto _ : state) benchmark::DoNotOptimize(toolkit::WordWrap(text, 26));
}
BENCHMARK(BM_WordWrap);

}  // namespace

BENCHMARK_MAIN();
