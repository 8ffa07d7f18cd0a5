#include "pkg/game/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"

namespace quadrel::game {
namespace {

struct Stringish {
  std::string String() const { return "S"; }
};

TEST(JoinValuesTest, SpacesOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(JoinValues("Failed to take piece while starting game for player ", 3),
            "Failed to take piece while starting game for player 3");
  EXPECT_EQ(JoinValues(1, 2, "x", 3, 4), "1 2x3 4");
  EXPECT_EQ(JoinValues("a", "b"), "ab");
  EXPECT_EQ(JoinValues(std::string("n="), -7, true, Stringish{}), "n=-7 true S");
  EXPECT_EQ(JoinValues(), "");
}

TEST(EscapeLogLineTest, ControlCharactersCannotBreakALine) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\nb\x1b[31m\x7f", "a\\x0ab\\x1b[31m\\x7f"},
      {"héllo <bob> \u00a0\u00ff", "héllo <bob> \u00a0\u00ff"},
      // C1 controls: a raw CSI and OSC, the first and last of the range.
      {"\u009b2J\u009d0;t\u0007", "\\u009b2J\\u009d0;t\\x07"},
      {"\u0080|\u009f", "\\u0080|\\u009f"},
      // Bytes that are not UTF-8 (a lone lead byte, a cut sequence, a surrogate).
      {"\xc2", "\\xc2"},
      {"\xe9t\xc3", "\\xe9t\\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogLine(c.in), c.out) << c.in;
}

TEST(EscapeLogLineTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(EscapeLogLine("abcdef", 3), "abc...");
  EXPECT_EQ(EscapeLogLine("abc", 3), "abc");
  EXPECT_EQ(EscapeLogLine("a\u00e9\u00e9", 2), "a\u00e9...");  // never half a character
  EXPECT_EQ(EscapeLogLine(std::string(5000, 'x'), kMaxLoggedLine).size(), kMaxLoggedLine + 3);
}

TEST(LogQueueTest, PutNeverWaitsAndPrintsInOrderOnTheExecutor) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::string> printed;
  auto q = LogQueue::New(
      clk->MakeStrand(), [&](const std::string& l) { printed.push_back(l); }, 3);
  auto sink = q->Sink();
  sink("one");
  q->Put("two");
  EXPECT_TRUE(printed.empty()) << "printing belongs to the executor, not to Put";
  clk->RunDue();
  q->Put("three");
  q->Put("four");
  q->Put("five");
  q->Put("six");  // over the limit of 3 unprinted lines
  clk->RunDue();
  EXPECT_EQ(printed, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_EQ(q->Dropped(), 1u);
}

TEST(LogQueueTest, FlushPrintsWhatTheStoppedExecutorNeverRan) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::vector<std::string> printed;
  auto q = LogQueue::New(clk->MakeStrand(), [&](const std::string& l) { printed.push_back(l); });
  q->Put("last words");
  q->Put("really last");
  q->Flush();  // the clock never runs again, as at the end of a program
  EXPECT_EQ(printed, (std::vector<std::string>{"last words", "really last"}));
  clk->RunDue();  // the drain that was scheduled finds nothing left
  EXPECT_EQ(printed.size(), 2u);
}

}  // namespace
}  // namespace quadrel::game
