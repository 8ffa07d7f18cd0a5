/*
 * Checks the countdown in virtual time and the label overlay on rendered playfields. The first
 * test replays tables of commands and compares Text at chosen moments, the second counts redraws
 * and records what each one would show, and the third compares a playfield before and after the
 * overlay. A manual clock moves only when a test advances it, so ticks and labels come out the
 * same on every run.
 */
#include "cmd/quadrel/countdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quadrel/matrix_text.h"
#include "pkg/clock/manual_clock.h"
#include "pkg/mino/matrix.h"
#include "toolkit/markup.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using game::GameCommandAny;

// Player -1 marks the message as the server's own; Observe ignores the same text from a positive
// player number.
game::GameCommandMessage Notice(std::string text) {
  return {.Player = -1, .Message = std::move(text)};
}
game::GameCommandUpdateGame Roster(int players) {
  // Observe uses only the number of entries; the names are filler.
  game::GameCommandUpdateGame u;
  for (int i = 1; i <= players; ++i) u.Players[i] = "p" + std::to_string(i);
  return u;
}

// What the server sends, when, and what the countdown shows at given times (virtual time
// from the first command).
TEST(MatchCountdownTest, FollowsTheServersAnnouncements) {
  struct Event {
    clock::Duration at;
    GameCommandAny command;
  };
  // Looks and events both have to be listed in time order, as the loop below only moves the clock
  // forward.
  struct Look {
    clock::Duration at;
    std::string text;
  };
  struct Case {
    const char* name;
    bool practice;
    std::vector<Event> events;
    std::vector<Look> looks;
  };
  // Two cases show the step arithmetic. With the winner at 100 ms the restart is due at 7100 ms,
  // so at 6200 ms 0.9 s are left and the label says 1. With a second player joining at 10 s after
  // an end at 0, the 7 s step has passed and the one at 14 s is next, which gives 4.
  const std::vector<Case> cases = {
      {"the first start, 2 s after its notice",
       false,
       {{0ms, Notice("Starting game...")}, {2000ms, game::GameCommandStartGame{.Seed = 1}}},
       {{0ms, "Next match in 2"},
        {999ms, "Next match in 2"},
        {1000ms, "Next match in 1"},
        {1999ms, "Next match in 1"},
        {2000ms, ""},
        {5000ms, ""}}},
      {"a start that comes early ends the countdown",
       false,
       {{0ms, Notice("Starting game...")}, {500ms, game::GameCommandStartGame{.Seed = 1}}},
       {{400ms, "Next match in 2"}, {500ms, ""}}},
      {"a restart 7 s after the winner",
       false,
       {{0ms, Roster(2)}, {100ms, game::GameCommandGameOver{.Winner = "p1"}}},
       {{0ms, ""}, {100ms, "Next match in 7"}, {6200ms, "Next match in 1"}}},
      {"alone after the match: no countdown until a second player, then the next step",
       false,
       {{0ms, Roster(1)},
        {0ms, game::GameCommandGameOver{.Winner = "p1"}},
        {10000ms, Roster(2)},
        {14000ms, game::GameCommandJoinGame{}},
        {14000ms, game::GameCommandStartGame{.Seed = 2}}},
       {{1000ms, ""},
        {9000ms, ""},
        {10000ms, "Next match in 4"},
        {13500ms, "Next match in 1"},
        {14000ms, ""}}},
      {"practice restarts 3 s after its game over",
       true,
       {{0ms, Notice("Game over")}, {3000ms, game::GameCommandStartGame{.Seed = 3}}},
       {{0ms, "Next match in 3"}, {2500ms, "Next match in 1"}, {3000ms, ""}}},
      {"a game over notice means nothing outside practice, nor does a chat line",
       false,
       {{0ms, Notice("Game over")},
        {0ms, game::GameCommandMessage{.Player = 2, .Message = "Starting game..."}}},
       {{0ms, ""}}},
      {"a knock-out is not the end of the match",
       false,
       {{0ms, Roster(3)}, {0ms, game::GameCommandGameOver{.Player = 2}}},
       {{0ms, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clk = std::make_shared<clock::ManualClock>();
    // No redraw callback is given, so ticks only rearm themselves here.
    auto countdown = MatchCountdown::Make(clk, c.practice, nullptr);
    const clock::TimePoint start = clk->Now();
    std::size_t next = 0;
    for (const auto& look : c.looks) {
      // Commands up to and including this moment, then the look.
      while (next < c.events.size() && c.events[next].at <= look.at) {
        // Advance takes a distance, so the target time is turned into one from wherever the clock
        // now stands.
        clk->Advance(start + c.events[next].at - clk->Now());
        countdown->Observe(c.events[next].command);
        ++next;
      }
      clk->Advance(start + look.at - clk->Now());
      EXPECT_EQ(countdown->Text(), look.text)
          << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(look.at).count()
          << " ms";
    }
  }
}

// The number is drawn again as it changes, once per change, and not after the start or a
// stop.
TEST(MatchCountdownTest, AsksForADrawAsTheNumberChanges) {
  auto clk = std::make_shared<clock::ManualClock>();
  int draws = 0;
  std::vector<std::string> seen;
  std::shared_ptr<MatchCountdown> countdown;
  // The lambda holds countdown by reference because the pointer is assigned only after Make
  // returns; Make itself does not redraw. Calling Text in here would deadlock if the redraw were
  // made with the mutex held.
  countdown = MatchCountdown::Make(clk, false, [&] {
    ++draws;
    seen.push_back(countdown->Text());
  });
  countdown->Observe(Notice("Starting game..."));
  // The notice draws 2 at once. The first advance crosses the 1 s mark and draws 1, the second
  // crosses 2 s and draws the empty text that removes the label.
  clk->Advance(1500ms);
  clk->Advance(1500ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"Next match in 2", "Next match in 1", ""}));
  // Nothing is left to count after the start time, so no timer is armed and the total stays at 3.
  clk->Advance(10s);
  EXPECT_EQ(draws, 3);

  countdown->Observe(Roster(2));
  countdown->Observe(game::GameCommandGameOver{.Winner = "p2"});
  // Taken after the roster and the match end, which each cause a draw of their own, so only ticks
  // are counted from here.
  const int before = draws;
  clk->Advance(2500ms);
  EXPECT_EQ(draws, before + 2) << "the end, then 7 to 6 and 6 to 5";
  // Stop cancels the pending tick and does not redraw, which is why the count below is unchanged
  // after 20 s.
  countdown->Stop();
  EXPECT_EQ(countdown->Text(), "");
  clk->Advance(20s);
  EXPECT_EQ(draws, before + 2);
  countdown->Observe(Notice("Starting game..."));
  EXPECT_EQ(countdown->Text(), "") << "a stopped countdown stays stopped";
}

// The label stands on the middle row of the own playfield at every scale, centred between
// the frame's edges; every line keeps its width and the frame stays.
TEST(OverlayPlayfieldLabelTest, TheLabelReplacesTheMiddleRowInsideTheFrame) {
  auto m = mino::NewMatrix(10, 20, 4, nullptr, nullptr, mino::MatrixPlayfield, nullptr);
  {
    std::lock_guard lock(*m);
    // Rows 9 and 10 are the two central ones of 0 to 19, so the label is laid over filled cells
    // and not just over an empty field.
    for (int x = 0; x < 10; ++x) m->SetBlock(x, 10, mino::BlockGarbage, false);
    m->SetBlock(3, 9, mino::BlockSolidBlue, false);
  }
  const std::shared_ptr<mino::Matrix> one[] = {m};
  for (int scale = 1; scale <= 3; ++scale) {
    SCOPED_TRACE(scale);
    std::string text;
    renderMatrixes(text, one, RenderOptions{scale, true, false});
    // The overlay rewrites text in place, so the original is copied first for comparison.
    const std::string before = text;
    OverlayPlayfieldLabel(text, {"Next match in 7", "Start in 7"});
    // The long form where it fits: from scale 2 on.
    const std::string want = scale == 1 ? "Start in 7" : "Next match in 7";
    // Keeps the piece after the last newline, as the overlay's own split does, so line numbers
    // mean the same in both.
    auto lines = [](const std::string& t) {
      std::vector<std::string> out;
      std::size_t start = 0;
      for (std::size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(t.substr(start, nl - start));
      out.push_back(t.substr(start));
      return out;
    };
    const auto was = lines(before), now = lines(text);
    // Stops the test here on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(now.size(), was.size());
    const std::size_t middle = 1 + (was.size() - 3) / 2;
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(toolkit::TextWidth(now[i]), toolkit::TextWidth(was[i])) << "line " << i;
      if (i != middle) {
        EXPECT_EQ(now[i], was[i]) << "line " << i;
      }
    }
    const std::string shown = toolkit::StripTags(now[middle]);
    // The frame takes two columns on each side, hence 4 here and the 2 in the expected position.
    const int inner = toolkit::TextWidth(was[middle]) - 4;
    // If the label is missing, find gives npos, which turns into -1 and fails the comparison.
    const int at = static_cast<int>(shown.find(want));
    EXPECT_EQ(at, 2 + (inner - static_cast<int>(want.size())) / 2) << shown;
    // The frame's edges keep their colour.
    EXPECT_EQ(now[middle].substr(0, 18), was[middle].substr(0, 18));
  }
  // A single line is fewer than the four a playfield needs, so the overlay returns before it
  // touches the text.
  std::string plain = "no playfield";
  OverlayPlayfieldLabel(plain, {"x"});
  EXPECT_EQ(plain, "no playfield");
}

}  // namespace
}  // namespace quadrel::client
