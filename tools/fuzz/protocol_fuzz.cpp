// Arbitrary bytes through line splitting and command decoding. Checks, besides memory
// safety: the lines do not depend on how the bytes arrive, and every line that decodes
// encodes to a line that decodes to the same record and encodes identically again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/game/command.h"
#include "pkg/game/conn_lines.h"

namespace {

using quadrel::game::LineSplitter;

constexpr std::size_t kMaxLine = 65535;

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

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(std::string_view line) {
  auto decoded = quadrel::game::DecodeLine(line);
  if (!decoded || !std::holds_alternative<quadrel::game::GameCommandAny>(*decoded)) return;
  const auto& cmd = std::get<quadrel::game::GameCommandAny>(*decoded);
  const std::string first = *quadrel::game::EncodeCommand(cmd).line;
  Check(!first.empty() && first.back() == '\n');
  auto again = quadrel::game::DecodeLine(std::string_view(first).substr(0, first.size() - 1));
  Check(again.has_value());
  Check(std::holds_alternative<quadrel::game::GameCommandAny>(*again));
  const auto& cmd2 = std::get<quadrel::game::GameCommandAny>(*again);
  Check(quadrel::game::CommandOf(cmd2) == quadrel::game::CommandOf(cmd));
  Check(*quadrel::game::EncodeCommand(cmd2).line == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest arrives.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool too_long_whole = false, too_long_chunked = false;
  const auto whole = Lines(in, in.size() + 1, too_long_whole);
  const auto chunked = Lines(in, chunk, too_long_chunked);
  Check(whole == chunked);
  Check(too_long_whole == too_long_chunked);
  for (const std::string& line : whole) RoundTrip(line);
  return 0;
}
