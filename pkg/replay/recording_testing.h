#pragma once
// Test helpers: a small recording of two players written as the server writes one, from real
// playfields through the protocol's encoder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mino/matrix.h"
#include "pkg/replay/recording.h"
#include "pkg/wire/codec.h"

namespace quadrel::replay::testing {

// A game-sized playfield whose bottom row holds `filled` cells of code `code`, named name.
inline std::shared_ptr<mino::Matrix> Playfield(const std::string& name, int filled,
                                               mino::Block code = static_cast<mino::Block>(3)) {
  auto m = mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer,
                           nullptr, nullptr, mino::MatrixPlayfield, nullptr);
  std::lock_guard lock(*m);
  for (int x = 0; x < filled && x < mino::kPlayfieldWidth; ++x) m->M[x] = code;
  m->PlayerName = name;
  m->LinesCleared = filled / 3;
  return m;
}

// The update line of the protocol that carries these playfields (player ids 1, 2, ...).
inline std::string UpdateOf(const std::vector<std::shared_ptr<mino::Matrix>>& fields) {
  game::GameCommandUpdateMatrix u;
  for (std::size_t i = 0; i < fields.size(); ++i)
    u.Matrixes[static_cast<std::int32_t>(i + 1)] = fields[i];
  return *game::EncodeCommand(u).line;
}

inline Header SampleHeader() {
  return Header{.seed = 1234567,
                .game = 3,
                .name = "quadrel",
                .started = "2027-01-02T13:35:00Z",
                .players = {{1, "ada"}, {2, "bob"}}};
}

inline End SampleEnd() {
  return End{.t = 2600, .winner = "ada", .players = {{2, "bob", 0, 2}, {1, "ada", 2, 0}}};
}

// Header, three distributions of two playfields, one garbage line, the end: six lines.
inline std::string SampleRecording() {
  std::string out = HeaderLine(SampleHeader());
  for (int step = 0; step < 3; ++step) {
    AppendUpdateLine(out, 850 * step,
                     UpdateOf({Playfield("ada", step * 3), Playfield("bob", step)}));
    if (step == 1) out += GarbageLine({.t = 1700, .from = 1, .to = 2, .lines = 2});
  }
  out += EndLine(SampleEnd());
  return out;
}

}  // namespace quadrel::replay::testing
