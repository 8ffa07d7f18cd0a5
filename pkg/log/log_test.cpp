#include "pkg/log/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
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
      // Typed text never looks like an escaped control: its backslashes are doubled.
      {"\\x1b[2J", "\\\\x1b[2J"},
      {"\x1b[2J", "\\x1b[2J"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      // Bidirectional controls would reorder what a terminal shows; separators break lines.
      {"abc\u202edcba", "abc\\u202edcba"},
      {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"one\u2028two\u2029", "one\\u2028two\\u2029"},
      // Characters whose width a terminal cannot be sure of.
      {"a\uFFFF\uFFFE\uFDD0b", "a\\uffff\\ufffe\\ufdd0b"},
      {"\U0010FFFF\U0001FFFE\u0378", "\\U0010ffff\\U0001fffe\\u0378"},
      // Their neighbours, and other text, stay as they are.
      {"\uFFFD\uFDCF\uFDF0\U0001F600\u4e16\uE000", "\uFFFD\uFDCF\uFDF0\U0001F600\u4e16\uE000"},
      {"\u2027\u202f\u2064\u206a\u200d\u061b", "\u2027\u202f\u2064\u206a\u200d\u061b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogLine(c.in), c.out) << c.in;
}

TEST(CutLogTextTest, CutsAtACharacterBoundaryAndEscapesNothing) {
  EXPECT_EQ(CutLogText("abcdef", 3), "abc...");
  EXPECT_EQ(CutLogText("abc", 3), "abc");
  EXPECT_EQ(CutLogText("a\u00e9\u00e9", 2), "a...");
  EXPECT_EQ(CutLogText("a\u00e9\u00e9", 3), "a\u00e9...");
  EXPECT_EQ(CutLogText("\x1b\\", 10), "\x1b\\");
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

// A printer that blocks until released, as a write to a standard error nobody reads does.
struct StuckPrinter {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> printed;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  LogQueue::Printer Printer() const {
    return [st = state](const std::string& line) {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->released; });
      st->printed.push_back(line);
    };
  }
  void Release() const {
    std::lock_guard lock(state->mu);
    state->released = true;
    state->cv.notify_all();
  }
  std::vector<std::string> Printed() const {
    std::lock_guard lock(state->mu);
    return state->printed;
  }
};

TEST(LogQueueTest, ThreadedQueueKeepsToItsByteBudgetWhileThePrinterIsStuck) {
  StuckPrinter out;
  auto q = LogQueue::Threaded(out.Printer(), /*limit=*/100, /*byte_budget=*/25);
  q->Put(std::string(10, 'a'));
  q->Put(std::string(10, 'b'));
  q->Put(std::string(10, 'c'));  // 30 bytes unprinted: over the budget
  q->Put("d");                   // 21: still fits
  EXPECT_EQ(q->Dropped(), 1u);
  out.Release();
  EXPECT_EQ(q->Shutdown(std::chrono::seconds(10)), 1u);
  EXPECT_EQ(out.Printed(),
            (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), "d"}));
}

TEST(LogQueueTest, ShutdownEndsInTimeWhateverThePrinterDoes) {
  StuckPrinter out;
  auto q = LogQueue::Threaded(out.Printer());
  for (int i = 0; i < 5; ++i) q->Put("line " + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->Shutdown(std::chrono::milliseconds(200)), 5u) << "none could be written";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  q->Put("after the end");
  EXPECT_EQ(q->Dropped(), 6u);
  out.Release();  // the printer left behind finishes on its own
}

// Batches taken whole: every line once and in order, however the thread splits them, and a
// batch stuck in its printer counts as dropped at Shutdown.
TEST(LogQueueTest, BatchPrinterGetsEveryLineOnceInOrder) {
  auto printed = std::make_shared<std::vector<std::string>>();
  auto q = LogQueue::ThreadedBatches([printed](const std::deque<std::string>& batch) {
    printed->insert(printed->end(), batch.begin(), batch.end());
  });
  std::vector<std::string> put;
  for (int i = 0; i < 50; ++i) {
    put.push_back("line " + std::to_string(i));
    q->Put(put.back());
  }
  EXPECT_EQ(q->Shutdown(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(*printed, put);

  StuckPrinter out;
  auto stuck = LogQueue::ThreadedBatches([p = out.Printer()](const std::deque<std::string>& batch) {
    for (const auto& line : batch) p(line);
  });
  for (int i = 0; i < 5; ++i) stuck->Put("line " + std::to_string(i));
  EXPECT_EQ(stuck->Shutdown(std::chrono::milliseconds(200)), 5u) << "none could be written";
  out.Release();
}

}  // namespace
}  // namespace quadrel::game
