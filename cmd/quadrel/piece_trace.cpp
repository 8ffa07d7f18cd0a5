/*
 * Turns the local piece's place into a line of text and appends it to a file when it changes.
 * Frame gathers the values under the locks, then compares and writes after releasing them.
 */
#include "cmd/quadrel/piece_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "pkg/mino/matrix.h"
#include "pkg/mino/piece.h"

namespace quadrel::client {

std::unique_ptr<PieceTrace> PieceTrace::FromEnvironment() {
  const char* path = std::getenv(kPieceTraceVariable);
  if (!path || !*path) return nullptr;
  std::FILE* out = std::fopen(path, "we");
  if (!out) return nullptr;
  return std::make_unique<PieceTrace>(out);
}

PieceTrace::PieceTrace(std::FILE* out) : out_(out) {}

// The trace owns the stream it was given, so nobody else may close it.
PieceTrace::~PieceTrace() { std::fclose(out_); }

void PieceTrace::Frame(clock::TimePoint now, mino::Matrix& local, bool releases) {
  std::string line;
  {
    // The matrix lock comes first because it guards P, through which the piece's own mutex is
    // reached.
    std::lock_guard lock(local);
    if (!local.P) return;
    std::lock_guard piece(local.P->Mutex());
    const mino::Piece& p = *local.P;
    if (p.Shape.Points.empty()) return;
    auto [low, high] =
        std::minmax_element(p.Shape.Points.begin(), p.Shape.Points.end(),
                            [](const mino::Point& a, const mino::Point& b) { return a.X < b.X; });
    const auto bottom =
        std::min_element(p.Shape.Points.begin(), p.Shape.Points.end(),
                         [](const mino::Point& a, const mino::Point& b) { return a.Y < b.Y; });
    line = fmt::format("{} {} {} {} {} {}", p.Position.X + low->X, p.Position.X + high->X,
                       p.Position.Y + bottom->Y, local.W, local.MatchPieces, releases ? 1 : 0);
  }
  // The time is left out of the comparison, or nearly every frame would add a line.
  if (line == last_) return;
  last_ = line;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  fmt::print(out_, "{} {}\n", us, line);
  // Lets a test in another process read the line at once.
  std::fflush(out_);
}

}  // namespace quadrel::client
