// Encoding and decoding an UpdateMatrix with 1 to 64 playfields, beside Boost.JSON's own
// parse and serialize of the same bytes as the floor, and simdjson's parse of those bytes as
// the fastest floor there is. Compare per_playfield across rows: Decode against JsonParse
// and SimdjsonParse, Encode against JsonSerialize. allocs counts the heap allocations per
// operation (operator new is counted in this program); BM_ServerLine is a player's report
// taken by the server over an in-memory connection: decode, delivery, the game's handler.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <boost/json.hpp>

#include "pkg/clock/manual_clock.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"
#include "pkg/net/conn.h"
#include "pkg/server/server.h"
#include "pkg/wire/command.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// The replacements pair malloc with free; the compiler sees only one side of each.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quadrel;

// Counts the allocations from its making (just before the timed loop) to Finish.
class AllocCount {
 public:
  AllocCount() : start_(g_allocs.load()) {}
  void Finish(benchmark::State& state) {
    state.counters["allocs"] = static_cast<double>(g_allocs.load() - start_) /
                               static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  }

 private:
  std::uint64_t start_;
};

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
  AllocCount allocs;
  for (auto _ : state) {
    game::EncodedCommand e = game::EncodeCommand(c);
    bytes = e.line->size();
    benchmark::DoNotOptimize(e);
  }
  allocs.Finish(state);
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
  AllocCount allocs;
  for (auto _ : state) {
    auto d = game::DecodeLine(line);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  allocs.Finish(state);
  Count(state, line.size());
}

// The same through the general JSON parser alone, as lines in an unusual form go.
void BM_DecodeGeneral(benchmark::State& state) {
  const std::string line = Line(static_cast<int>(state.range(0)));
  const game::DecodeLimits limits{.general_parser_only = true};
  for (auto _ : state) {
    auto d = game::DecodeLine(line, limits);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  Count(state, line.size());
}

// A client's own report as the server decodes it.
void BM_DecodeServer(benchmark::State& state) {
  game::GameCommandUpdateMatrix c;
  c.Matrixes[0] = Playfield(1);
  std::string line = *game::EncodeCommand(c).line;
  line.pop_back();
  AllocCount allocs;
  for (auto _ : state) {
    auto d = game::DecodeLine(line, game::kServerDecodeLimits);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  allocs.Finish(state);
}

// Two players in a running match on in-memory connections; each iteration one of them
// reports its playfield and the server takes it (the line's decode, its delivery to the
// player's handler, the handler's work), all in virtual time on this thread. The writing
// side's own queueing is included; nothing is broadcast (time does not move).
void BM_ServerLine(benchmark::State& state) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto server = *game::NewServer({}, game::kLogStandard, clk, {});
  std::vector<std::shared_ptr<game::Conn>> clients;
  for (const char* name : {"alice", "bob"}) {
    auto [client, server_side] = game::NewLocalConnPair(clk);
    server->Incoming({"Anonymous", server_side});
    clk->RunDue();
    client->Write(game::GameCommandJoinGame{.Name = name, .GameID = 1, .Listing = {}});
    clk->RunDue();
    clients.push_back(client);
  }
  clk->Advance(game::kAutoStartDelay);
  const auto drain = [&] {
    for (auto& c : clients) {
      while (c->TryReceive()) {
      }
    }
  };
  drain();
  game::GameCommandUpdateMatrix report;
  report.Matrixes[0] = Playfield(1);
  const game::EncodedCommand line = game::EncodeCommand(report);
  for (int i = 0; i < 100; ++i) {  // warm-up: queues and buffers at their working size
    clients[0]->Write(line);
    clk->RunDue();
  }
  AllocCount allocs;
  for (auto _ : state) {
    clients[0]->Write(line);
    clk->RunDue();
  }
  allocs.Finish(state);
  {
    // The reports must have reached the player's playfield.
    auto g = server->Games.at(1);
    std::lock_guard lock(*g);
    const auto& m = *g->Players.begin()->second->Matrix;
    std::lock_guard ml(m);
    if (m.M != report.Matrixes[0]->M) state.SkipWithError("report not taken");
  }
  drain();
  server->Stop();
  clk->RunDue();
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
BENCHMARK(BM_DecodeServer);
BENCHMARK(BM_ServerLine);
BENCHMARK(BM_Decode)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_DecodeGeneral)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JsonParse)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_JsonParseScratch)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SimdjsonParse)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
