// Bytes a flush writes after a falling piece moves one row on a full game-like screen, against
// the bytes of a full repaint of the same screen.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "bench/bench_sink.h"
#include "toolkit/term/terminal_screen.h"

namespace {

using quadrel::term::Color;
using quadrel::term::ColorDepth;
using quadrel::term::Screen;
using quadrel::term::Style;

constexpr std::array<uint32_t, 7> kBlockColours = {0xffff00, 0x00ffff, 0x800080, 0x0000ff,
                                                   0xffa500, 0x00ff00, 0xff0000};
const Style kFrame = Style().Background(Color::Hex(0x444444));
constexpr const char* kFull = "\xe2\x96\x88";
constexpr const char* kUpper = "\xe2\x96\x80";

void Text(Screen& s, int x, int y, std::string_view text, Style st) {
  for (char c : text) s.SetContent(x++, y, std::string_view(&c, 1), st);
}

// One playfield cell at scale 2: two full blocks, or two blanks.
void Block(Screen& s, int left, int top, int col, int row, int colour) {
  int x = left + 2 + col * 2, y = top + 19 - row;
  if (colour < 0) {
    s.SetContent(x, y, " ", Style());
    s.SetContent(x + 1, y, " ", Style());
  } else {
    Style st = Style().Foreground(Color::Hex(kBlockColours[colour]));
    s.SetContent(x, y, kFull, st);
    s.SetContent(x + 1, y, kFull, st);
  }
}

// The game screen: own playfield with its frame, side panel, opponents at half-block scale,
// chat and message lines; every cell holds something.
void DrawGame(Screen& s) {
  int w = s.GetSize().width, h = s.GetSize().height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s.SetContent(x, y, ".", Style().Foreground(Color::Hex(0x303030)));
  for (int y = 0; y < 21; ++y) {
    for (int e : {0, 1, 22, 23}) s.SetContent(e, y, " ", kFrame);
  }
  for (int x = 0; x < 24; ++x) s.SetContent(x, 20, " ", kFrame);
  for (int row = 0; row < 20; ++row)
    for (int col = 0; col < 10; ++col)
      Block(s, 0, 0, col, row, row < 12 && (row * 7 + col * 3) % 10 != 0 ? (row + col) % 7 : -1);
  Text(s, 25, 1, "Next", Style().Foreground(quadrel::term::kYellow));
  Text(s, 25, 6, "Combo    3", Style().Foreground(quadrel::term::kWhite));
  Text(s, 25, 7, "Timer  2.1", Style().Foreground(quadrel::term::kWhite));
  Text(s, 25, 8, "Pending  4", Style().Foreground(quadrel::term::kWhite));
  Text(s, 25, 9, "Speed  142", Style().Foreground(quadrel::term::kWhite));
  for (int x = 38; x < w; ++x)
    for (int y = 0; y < 12 && y < h; ++y) {
      int c = (x * 5 + y * 3) % 9;
      if (c < 7) {
        Style st = Style()
                       .Foreground(Color::Hex(kBlockColours[c]))
                       .Background(Color::Hex(kBlockColours[(c + 2) % 7]));
        s.SetContent(x, y, kUpper, st);
      }
    }
  for (int y = 21; y < h; ++y)
    Text(s, 0, y, "12:00:00 <player> nice combo, see you next round  ",
         Style().Foreground(Color::Hex(0x00ffff)));
}

struct Piece {
  int col, row;
  void Draw(Screen& s, int colour) const {
    const int cells[4][2] = {{0, 0}, {1, 0}, {2, 0}, {1, -1}};  // a T
    for (const auto& c : cells) Block(s, 0, 0, col + c[0], row + c[1], colour);
  }
};

using quadrel::bench::Sink;

std::unique_ptr<Screen> Open(Sink& sink, int w, int h, ColorDepth depth) {
  return quadrel::bench::OpenScreen(sink, w, h, depth);
}

long FullRepaintBytes(Screen& s, Sink& sink) {
  sink.Reset();
  s.Sync();
  return sink.Bytes();
}

// The screen of the benchmark's size and depth (its arguments), with the game drawn on it.
std::unique_ptr<Screen> OpenGame(benchmark::State& state, Sink& sink) {
  int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto s = Open(sink, w, h, static_cast<ColorDepth>(state.range(2)));
  if (!s) {
    state.SkipWithError("screen did not start");
    return nullptr;
  }
  DrawGame(*s);
  return s;
}

void BM_FlushPieceMovedOneRow(benchmark::State& state) {
  Sink sink;
  auto s = OpenGame(state, sink);
  if (!s) return;
  Piece p{3, 19};
  p.Draw(*s, 2);
  long full = FullRepaintBytes(*s, sink);
  long total = 0, flushes = 0;
  for (auto _ : state) {
    p.Draw(*s, -1);
    p.row = p.row > 13 ? p.row - 1 : 19;  // falls through the empty rows, then starts again
    p.Draw(*s, 2);
    sink.Reset();
    s->Show();
    total += sink.Bytes();
    ++flushes;
  }
  double per_flush = flushes ? static_cast<double>(total) / static_cast<double>(flushes) : 0;
  state.counters["bytes_per_flush"] = per_flush;
  state.counters["full_repaint_bytes"] = static_cast<double>(full);
  state.counters["percent_of_full"] = 100.0 * per_flush / static_cast<double>(full);
  s->Fini();
}

void BM_FullRepaint(benchmark::State& state) {
  Sink sink;
  auto s = OpenGame(state, sink);
  if (!s) return;
  long bytes = 0;
  for (auto _ : state) bytes = FullRepaintBytes(*s, sink);
  state.counters["bytes"] = static_cast<double>(bytes);
  s->Fini();
}

// Sizes and colour depths: 0 sixteen colours, 1 256, 2 24-bit.
void Args(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{80, 24}, std::pair{160, 48}})
    for (int depth : {2, 1, 0}) b->Args({w, h, depth});
}

BENCHMARK(BM_FlushPieceMovedOneRow)->Apply(Args);
BENCHMARK(BM_FullRepaint)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
