#include "cmd/quadrel/piece_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "pkg/clock/manual_clock.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_testing.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;

std::string TraceText(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

// A line for each frame that shows the piece elsewhere: its time, its columns, the width,
// the pieces placed and whether releases arrive; a frame with nothing new adds none.
TEST(PieceTraceTest, WritesAFrameOnlyWhenThePieceShowsElsewhere) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto rec = std::make_shared<mino::testing::Recorder>();
  auto m = mino::testing::NewRecordedMatrix(clk, rec);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  PieceTrace trace(f);
  const clock::TimePoint t0{std::chrono::seconds(7)};
  trace.Frame(t0, *m, true);  // no piece yet: nothing
  m->AttachBag(mino::testing::OnlyBag(mino::testing::kI));
  ASSERT_TRUE(m->TakePiece());
  const struct {
    int dx, dy;
    bool releases;
    clock::Duration at;
    std::string adds;
  } frames[] = {
      {0, 0, true, 0ms, "7000000 3 6 20 10 0 1\n"},
      {0, 0, true, 5ms, ""},  // the same frame again
      {-1, 0, true, 20us, "7000020 2 5 20 10 0 1\n"},
      {0, 0, false, 30ms, "7030000 2 5 20 10 0 0\n"},
      {0, -1, false, 35ms, "7035000 2 5 19 10 0 0\n"},
      {-2, 0, false, 40ms, "7040000 0 3 19 10 0 0\n"},
  };
  std::string want;
  for (const auto& f0 : frames) {
    if (f0.dx != 0 || f0.dy != 0) {
      ASSERT_TRUE(m->MovePiece(f0.dx, f0.dy));
    }
    trace.Frame(t0 + f0.at, *m, f0.releases);
    want += f0.adds;
    EXPECT_EQ(TraceText(f), want);
  }
}

TEST(PieceTraceTest, OffWithoutTheVariable) {
  ::unsetenv(kPieceTraceVariable);
  EXPECT_EQ(PieceTrace::FromEnvironment(), nullptr);
}

}  // namespace
}  // namespace quadrel::client
