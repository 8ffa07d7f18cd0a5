#include "pkg/net/conn_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quadrel::game {
namespace {

struct Split {
  std::vector<std::string> lines;
  LineSplitter::Status last;
};

// Feeds the input in pieces of `chunk` bytes, then ends the stream.
Split SplitAll(std::string_view input, std::size_t chunk, std::size_t max_line) {
  LineSplitter s(max_line);
  Split out;
  std::string_view line;
  for (std::size_t i = 0;; i += chunk) {
    if (i >= input.size()) {
      s.Finish();
    } else {
      s.Append(input.substr(i, chunk));
    }
    for (;;) {
      out.last = s.Next(line);
      if (out.last != LineSplitter::Status::kLine) break;
      out.lines.emplace_back(line);
    }
    if (out.last != LineSplitter::Status::kNeedMore) return out;
  }
}

TEST(LineSplitter, SameLinesHoweverTheBytesArrive) {
  using S = LineSplitter::Status;
  const struct {
    std::string input;
    std::size_t max_line;
    std::vector<std::string> lines;
    S last;
  } cases[] = {
      {"a\nb\r\nc", 10, {"a", "b", "c"}, S::kEnd},
      {"a\r\r\n\n\rb\r", 10, {"a\r", "", "\rb"}, S::kEnd},
      {"", 10, {}, S::kEnd},
      {"\n", 10, {""}, S::kEnd},
      {"0123456789\n0123456789", 10, {"0123456789", "0123456789"}, S::kEnd},
      // The carriage return counts towards the limit: it is part of what was read.
      {"0123456789\r\n", 10, {}, S::kTooLong},
      {"ok\n0123456789A\nlost\n", 10, {"ok"}, S::kTooLong},
      {"ok\n0123456789A", 10, {"ok"}, S::kTooLong},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      const Split got = SplitAll(c.input, chunk, c.max_line);
      EXPECT_EQ(got.lines, c.lines) << c.input << " chunk " << chunk;
      EXPECT_EQ(got.last, c.last) << c.input << " chunk " << chunk;
    }
  }
}

// A buffer grown for one long line goes back to about one read's room afterwards, keeping
// the start of the next line; one that is needed stays.
TEST(LineSplitter, BufferShrinksBackAfterALongLine) {
  constexpr std::size_t kChunk = 16 * 1024;
  LineSplitter s(100000);
  auto read = [&](std::string_view bytes) {
    std::span<char> room = s.Prepare(kChunk);
    ASSERT_LE(bytes.size(), room.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    s.Commit(bytes.size());
  };
  read("");
  const std::size_t normal = s.BufferBytes();
  const std::string long_line(80000, 'x');
  for (std::size_t i = 0; i < long_line.size(); i += kChunk) {
    read(std::string_view(long_line).substr(i, kChunk));
  }
  read("\nab");
  EXPECT_GT(s.BufferBytes(), 4 * kChunk);
  std::string_view line;
  ASSERT_EQ(s.Next(line), LineSplitter::Status::kLine);
  EXPECT_EQ(line.size(), long_line.size());
  ASSERT_EQ(s.Next(line), LineSplitter::Status::kNeedMore);
  read("c\n");
  EXPECT_LE(s.BufferBytes(), 2 * normal);
  ASSERT_EQ(s.Next(line), LineSplitter::Status::kLine);
  EXPECT_EQ(line, "abc");
  // A line still arriving keeps its room.
  for (std::size_t i = 0; i < long_line.size(); i += kChunk) {
    read(std::string_view(long_line).substr(i, kChunk));
  }
  EXPECT_GE(s.BufferBytes(), long_line.size());
  read("\n");
  ASSERT_EQ(s.Next(line), LineSplitter::Status::kLine);
  EXPECT_EQ(line, long_line);
}

}  // namespace
}  // namespace quadrel::game
