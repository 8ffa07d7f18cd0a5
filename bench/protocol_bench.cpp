// Encoding and decoding an UpdateMatrix with 1 to 64 playfields, beside Boost.JSON's own
// parse and serialize of the same bytes as the floor, and simdjson's parse of those bytes as
// the fastest floor there is. Compare per_playfield across rows: Decode against JsonParse
// and SimdjsonParse, Encode against JsonSerialize.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <simdjson.h>

#include "pkg/game/command.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace {

using namespace quadrel;

// A mid-game playfield: a few rows of cells, a piece, a name and counters.
std::shared_ptr<mino::Matrix> Playfield(int id) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           {}, {}, mino::MatrixPlayfield, nullptr);
  for (int i = 0; i < 60; ++i) m->M[i] = static_cast<mino::Block>(1 + (i * 7 + id) % 15);
  for (int x = 0; x < 10; x += 3) m->M[x] = mino::BlockEmpty;
  m->P = mino::NewPiece(mino::Mino{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, 4, 18);
  m->PlayerName = "player" + std::to_string(id);
  m->Combo = 2;
  m->GarbageSent = 12;
  m->GarbageReceived = 9;
  m->Speed = 47;
  return m;
}

game::GameCommandUpdateMatrix Command(int n) {
  game::GameCommandUpdateMatrix c;
  for (int id = 1; id <= n; ++id) c.Matrixes[id] = Playfield(id);
  return c;
}

std::string Line(int n) {
  std::string line = *game::EncodeCommand(Command(n)).line;
  line.pop_back();  // the line feed: the reader hands lines on without it
  return line;
}

void Count(benchmark::State& state, std::size_t bytes) {
  const auto n = state.range(0);
  state.counters["per_playfield"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Encode(benchmark::State& state) {
  const game::GameCommandAny c = Command(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    game::EncodedCommand e = game::EncodeCommand(c);
    bytes = e.line->size();
    benchmark::DoNotOptimize(e);
  }
  Count(state, bytes);
}

void BM_JsonSerialize(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(Line(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = boost::json::serialize(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  Count(state, bytes);
}

void BM_Decode(benchmark::State& state) {
  const std::string line = Line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = game::DecodeLine(line);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  Count(state, line.size());
}

void BM_JsonParse(benchmark::State& state) {
  const std::string line = Line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  Count(state, line.size());
}

// The same parse with the scratch-buffer allocation the decoder uses: the strictest floor.
void BM_JsonParseScratch(benchmark::State& state) {
  const std::string line = Line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    unsigned char scratch[4096];
    boost::json::monotonic_resource mr(scratch, sizeof scratch);
    boost::json::value v = boost::json::parse(line, &mr);
    benchmark::DoNotOptimize(v);
  }
  Count(state, line.size());
}

// simdjson's DOM parse of the same line (the whole document, into its tape), with its
// parser reused as it is meant to be.
void BM_SimdjsonParse(benchmark::State& state) {
  const simdjson::padded_string line(Line(static_cast<int>(state.range(0))));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(line);
    if (doc.error()) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(doc);
  }
  Count(state, line.size());
}

BENCHMARK(BM_Encode)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JsonSerialize)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_Decode)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JsonParse)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JsonParseScratch)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SimdjsonParse)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
