// Arbitrary bytes through line splitting and command decoding, and the playfields of every
// decoded update through Replace into playfields of the game's size and the client's
// drawing of opponents. Checks, besides memory safety: the lines do not depend on how the
// bytes arrive; every line that decodes encodes to a line that decodes to the same record
// and encodes identically again; whatever a peer reports, the drawn playfields keep their
// frame (every text line as wide as the frames, as many lines as the scale gives).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quadrel/layout.h"
#include "cmd/quadrel/matrix_text.h"
#include "pkg/mino/matrix.h"
#include "pkg/net/conn_lines.h"
#include "pkg/wire/command.h"
#include "toolkit/markup.h"
#include "tools/fuzz/fuzz_check.h"

namespace {

using quadrel::fuzz::Check;
using quadrel::game::LineSplitter;
namespace game = quadrel::game;
namespace mino = quadrel::mino;

constexpr std::size_t kMaxLine = 65535;
// Opponents drawn side by side, as a wide terminal shows them.
constexpr std::size_t kMaxDrawn = 6;
// Opponents mirrored at most (a server's ceiling of players per game).
constexpr std::size_t kMaxMirrored = 64;

// Lines of the input fed in pieces of `chunk` bytes; `too_long` when the splitter stopped.
std::vector<std::string> Lines(std::string_view in, std::size_t chunk, bool& too_long) {
  LineSplitter s(kMaxLine);
  std::vector<std::string> out;
  std::string_view line;
  too_long = false;
  for (std::size_t i = 0;; i += chunk) {
    if (i >= in.size()) {
      s.Finish();
    } else {
      s.Append(in.substr(i, chunk));
    }
    LineSplitter::Status st;
    while ((st = s.Next(line)) == LineSplitter::Status::kLine) out.emplace_back(line);
    if (st == LineSplitter::Status::kTooLong) too_long = true;
    if (st != LineSplitter::Status::kNeedMore) return out;
  }
}

const game::GameCommandAny* Decoded(const std::expected<game::DecodedLine, quadrel::Error>& d) {
  if (!d) return nullptr;
  return std::get_if<game::GameCommandAny>(&*d);
}

void RoundTrip(const game::GameCommandAny& cmd) {
  const std::string first = *game::EncodeCommand(cmd).line;
  Check(!first.empty() && first.back() == '\n');
  auto again = game::DecodeLine(std::string_view(first).substr(0, first.size() - 1));
  const auto* cmd2 = Decoded(again);
  Check(cmd2 != nullptr);
  Check(game::CommandOf(*cmd2) == game::CommandOf(cmd));
  Check(*game::EncodeCommand(*cmd2).line == first);
}

std::shared_ptr<mino::Matrix> GamePlayfield() {
  return mino::NewMatrix(mino::kPlayfieldWidth, mino::kPlayfieldHeight, mino::kPlayfieldBuffer, {},
                         {}, mino::MatrixPlayfield, nullptr);
}

// The opponents' view as the client draws it, at every scale.
void Draw(const std::vector<std::shared_ptr<mino::Matrix>>& shown, bool ghost) {
  if (shown.empty()) return;
  std::string out;
  for (int scale = 1; scale <= 3; ++scale) {
    quadrel::client::renderMatrixes(out, shown, {scale, ghost, scale == 2});
    const std::int64_t n = static_cast<std::int64_t>(shown.size());
    const std::int64_t width =
        n * (std::int64_t{quadrel::client::CellWidth(scale)} * mino::kPlayfieldWidth + 4) +
        2 * (n - 1);
    const std::int64_t rows = scale == 1   ? (mino::kPlayfieldHeight + 1) / 2
                              : scale == 2 ? mino::kPlayfieldHeight
                                           : 2 * mino::kPlayfieldHeight;
    std::int64_t lines = 0;
    for (std::size_t start = 0; start <= out.size(); ++lines) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      Check(quadrel::toolkit::TextWidth(std::string_view(out).substr(start, end - start)) == width);
      start = end + 1;
    }
    Check(lines == rows + 3);
  }
}

}  // namespace

namespace {

bool SameOutcome(const std::expected<game::DecodedLine, quadrel::Error>& a,
                 const std::expected<game::DecodedLine, quadrel::Error>& b) {
  if (!a || !b) return !a && !b && a.error().message == b.error().message;
  const auto* ua = std::get_if<game::UnknownCommand>(&*a);
  const auto* ub = std::get_if<game::UnknownCommand>(&*b);
  if (ua || ub) return ua && ub && ua->code == ub->code;
  const auto& ca = std::get<game::GameCommandAny>(*a);
  const auto& cb = std::get<game::GameCommandAny>(*b);
  return ca.index() == cb.index() && game::EncodeData(ca) == game::EncodeData(cb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest arrives and whether ghost pieces are drawn.
  const std::size_t chunk = 1 + data[0] % 64;
  const bool ghost = (data[0] & 0x80) == 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool too_long_whole = false, too_long_chunked = false;
  const auto whole = Lines(in, in.size() + 1, too_long_whole);
  const auto chunked = Lines(in, chunk, too_long_chunked);
  Check(whole == chunked);
  Check(too_long_whole == too_long_chunked);

  // The client's mirror of each opponent, kept from line to line as reports arrive; and the
  // server's copy of a reporting player.
  std::map<std::int32_t, std::shared_ptr<mino::Matrix>> opponents;
  const auto server_copy = GamePlayfield();
  for (const std::string& line : whole) {
    const auto decoded = game::DecodeLine(line);
    // The quick scan of plain lines gives what the general parser gives, or leaves it alone.
    Check(SameOutcome(decoded, game::DecodeLine(line, {.general_parser_only = true})));
    const auto* cmd = Decoded(decoded);
    if (!cmd) continue;
    RoundTrip(*cmd);
    const auto* update = std::get_if<game::GameCommandUpdateMatrix>(cmd);
    if (!update) continue;
    for (const auto& [id, m] : update->Matrixes) {
      if (!m) continue;
      auto it = opponents.find(id);
      if (it == opponents.end()) {
        if (opponents.size() == kMaxMirrored) continue;
        it = opponents.emplace(id, GamePlayfield()).first;
      }
      it->second->Replace(*m);
    }
    std::vector<std::shared_ptr<mino::Matrix>> shown;
    for (const auto& [id, m] : opponents) {
      if (shown.size() == kMaxDrawn) break;
      shown.push_back(m);
    }
    Draw(shown, ghost);

    const auto as_server = game::DecodeLine(line, game::kServerDecodeLimits);
    if (const auto* s = Decoded(as_server)) {
      if (const auto* report = std::get_if<game::GameCommandUpdateMatrix>(s)) {
        for (const auto& [id, m] : report->Matrixes)
          if (m) server_copy->Replace(*m);
      }
    }
  }
  return 0;
}
