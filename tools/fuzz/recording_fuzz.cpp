// Arbitrary bytes as a recording file, plain and compressed. Checks, besides memory safety
// and the reader's bounds: the compressed form of the same bytes gives the same outcome; a
// recording that reads, written out again (one playfield a line), reads to the same header,
// playfields, garbage and end, and writes identically once more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/mino/matrix_json.h"
#include "pkg/replay/gzip.h"
#include "pkg/replay/reader.h"
#include "pkg/replay/recording.h"
#include "pkg/wire/codec.h"
#include "tools/fuzz/fuzz_check.h"

namespace {

using quadrel::fuzz::Check;
namespace replay = quadrel::replay;
namespace game = quadrel::game;

// Small bounds, so that the fuzzer reaches each of them.
const replay::ReadLimits kLimits{
    .max_file_bytes = 1 << 20,
    .max_text_bytes = 1 << 20,
    .max_line_bytes = 70000,
    .max_other_line_bytes = 4096,
    .max_playfields = 64,
    .max_cells = 64 * 240,
    .max_players = 16,
    .max_garbage = 64,
    .max_name_bytes = 64,
};

std::string Write(const replay::Recording& r) {
  std::string out = replay::HeaderLine(r.header);
  std::size_t g = 0;
  for (const auto& f : r.frames) {
    while (g < r.garbage.size() && r.garbage[g].t <= f.t)
      out += replay::GarbageLine(r.garbage[g++]);
    game::GameCommandUpdateMatrix u;
    u.Matrixes[f.player] = f.playfield;
    replay::AppendUpdateLine(out, f.t, *game::EncodeCommand(u).line);
  }
  while (g < r.garbage.size()) out += replay::GarbageLine(r.garbage[g++]);
  out += replay::EndLine(r.end);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto plain = replay::ParseRecording(in, kLimits);
  if (!replay::IsGzip(in)) {
    const auto packed = replay::ParseRecording(replay::Gzip(in, 1), kLimits);
    Check(plain.has_value() == packed.has_value());
    if (!plain) Check(plain.error().message == packed.error().message);
  }
  if (!plain) {
    Check(plain.error().message.starts_with("line ") ||
          plain.error().message.starts_with("longer than"));
    return 0;
  }
  const std::string again = Write(*plain);
  const auto reread = replay::ParseRecording(again, kLimits);
  Check(reread.has_value());
  Check(reread->header == plain->header);
  Check(reread->end == plain->end);
  Check(reread->garbage == plain->garbage);
  Check(reread->frames.size() == plain->frames.size());
  for (std::size_t i = 0; i < plain->frames.size(); ++i) {
    const auto& a = plain->frames[i];
    const auto& b = reread->frames[i];
    Check(a.t == b.t && a.player == b.player);
    Check(quadrel::mino::MarshalJSON(*a.playfield) == quadrel::mino::MarshalJSON(*b.playfield));
  }
  Check(Write(*reread) == again);
  return 0;
}
