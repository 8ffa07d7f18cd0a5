#include "cmd/quadrel/held_keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pkg/clock/manual_clock.h"

namespace quadrel::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// A piece in a playfield ten columns wide and twenty rows high: the steps move it until a wall
// or the floor stops them, and every move that happened is noted with its virtual time.
class HeldKeysTest : public ::testing::Test {
 protected:
  struct Move {
    long long us;  // since the start
    HeldMove move;
    bool operator==(const Move&) const = default;
    friend void PrintTo(const Move& m, std::ostream* os) {
      const char* names[] = {"left", "right", "soft drop"};
      *os << names[static_cast<int>(m.move)] << "@" << m.us << "us";
    }
  };

  HeldKeys& Make(HeldKeySettings s = {}) {
    keys_ = std::make_unique<HeldKeys>(
        clock_, [this](HeldMove m) { return Step(m); }, [this] { return gravity_; }, s);
    return *keys_;
  }

  bool Step(HeldMove m) {
    switch (m) {
      case HeldMove::kLeft:
        if (x_ == 0) return false;
        --x_;
        break;
      case HeldMove::kRight:
        if (x_ == 9) return false;
        ++x_;
        break;
      case HeldMove::kSoftDrop:
        if (y_ == 19) return false;
        ++y_;
        break;
    }
    moves_.push_back({Now(), m});
    return true;
  }

  long long Now() const {
    return std::chrono::duration_cast<microseconds>(clock_->Now() - start_).count();
  }
  void At(clock::Duration t) {
    auto now = clock_->Now() - start_;
    ASSERT_GE(t, now) << "time runs forward only";
    clock_->Advance(t - now);
  }
  static long long Us(clock::Duration d) {
    return std::chrono::duration_cast<microseconds>(d).count();
  }

  // The moves expected of a held key pressed at t0 with the given delay and period: one at
  // once, then one at the delay and one every period after it, n in all (the piece stops at
  // the wall); with period 0 all the rest at the delay.
  static std::vector<Move> Held(HeldMove m, clock::Duration t0, clock::Duration das,
                                clock::Duration arr, int n) {
    std::vector<Move> out{{Us(t0), m}};
    for (int i = 1; i < n; ++i) out.push_back({Us(t0 + das + (i - 1) * arr), m});
    return out;
  }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  clock::TimePoint start_ = clock_->Now();
  clock::Duration gravity_ = 850ms;
  int x_ = 4, y_ = 0;
  std::vector<Move> moves_;
  std::unique_ptr<HeldKeys> keys_;
};

TEST_F(HeldKeysTest, ATapMovesOnce) {
  HeldKeys& k = Make();
  k.Press(HeldMove::kLeft);
  At(132ms);  // released just before the delay is up
  k.Release(HeldMove::kLeft);
  At(5s);
  EXPECT_EQ(moves_, (std::vector<Move>{{0, HeldMove::kLeft}}));
  EXPECT_EQ(x_, 3);
  EXPECT_FALSE(k.Held(HeldMove::kLeft));
  EXPECT_EQ(clock_->Pending(), 0u);
}

// Held from the middle column to the wall, with each repeat period: a move at once, then
// nothing until the delay, then one per period; ARR 0 takes the piece to the wall at the delay.
TEST_F(HeldKeysTest, AHeldKeyMovesAfterTheDelayAtTheRepeatRate) {
  struct Case {
    clock::Duration das, arr;
  };
  const Case cases[] = {{133ms, 33ms}, {133ms, 50ms}, {100ms, 10ms}, {170ms, 1ms},
                        {133ms, 0ms},  {0ms, 33ms},   {0ms, 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DAS " << Us(c.das) << "us ARR " << Us(c.arr) << "us");
    moves_.clear();
    x_ = 9;
    start_ = clock_->Now();
    HeldKeys& k = Make({.das = c.das, .arr = c.arr});
    k.Press(HeldMove::kLeft);
    if (c.das > 0ms) {
      At(c.das - 1us);
      EXPECT_EQ(moves_.size(), 1u) << "nothing more before the delay";
    }
    // Nine moves to the wall: the press, the delay, seven periods.
    if (c.arr > 0ms) {
      At(c.das + 7 * c.arr - 1us);
      EXPECT_EQ(x_, 1);
    }
    At(c.das + 7 * c.arr);
    EXPECT_EQ(x_, 0);
    At(c.das + 7 * c.arr + 500ms);
    EXPECT_EQ(moves_, Held(HeldMove::kLeft, 0ms, c.das, c.arr, 9));
    k.Release(HeldMove::kLeft);
    EXPECT_EQ(clock_->Pending(), 0u);
  }
}

TEST_F(HeldKeysTest, AReleaseMidRepeatStopsIt) {
  HeldKeys& k = Make({.das = 133ms, .arr = 33ms});
  k.Press(HeldMove::kRight);
  At(133ms + 33ms + 10ms);  // three moves so far
  k.Release(HeldMove::kRight);
  At(3s);
  EXPECT_EQ(moves_, Held(HeldMove::kRight, 0ms, 133ms, 33ms, 3));
  EXPECT_EQ(x_, 7);
}

// Left held, then Right pressed: Right moves, Left waits. Letting go of Right gives Left back,
// starting its delay again; letting go of Left first changes nothing for Right.
TEST_F(HeldKeysTest, OfLeftAndRightTheLastPressedMoves) {
  const clock::Duration das = 133ms, arr = 33ms;
  {
    SCOPED_TRACE("right released first");
    x_ = 4;
    moves_.clear();
    start_ = clock_->Now();
    HeldKeys& k = Make({.das = das, .arr = arr});
    const clock::Duration right = 180ms, let_go = right + das + arr;
    k.Press(HeldMove::kLeft);
    At(right);  // Left moved at 0, 133 and 166
    k.Press(HeldMove::kRight);
    At(let_go);  // Right moved at 180, 313 and 346
    k.Release(HeldMove::kRight);
    At(let_go + das - 1us);
    EXPECT_TRUE(k.Held(HeldMove::kLeft));
    At(let_go + das + arr);  // Left again from the release: at 479 and 512
    k.Release(HeldMove::kLeft);
    At(2s);
    std::vector<Move> want = Held(HeldMove::kLeft, 0ms, das, arr, 3);
    for (Move m : Held(HeldMove::kRight, right, das, arr, 3)) want.push_back(m);
    want.push_back({Us(let_go + das), HeldMove::kLeft});
    want.push_back({Us(let_go + das + arr), HeldMove::kLeft});
    EXPECT_EQ(moves_, want);
    EXPECT_EQ(clock_->Pending(), 0u);
  }
  {
    SCOPED_TRACE("left released first");
    x_ = 4;
    moves_.clear();
    start_ = clock_->Now();
    HeldKeys& k = Make({.das = das, .arr = arr});
    k.Press(HeldMove::kLeft);
    At(20ms);
    k.Press(HeldMove::kRight);
    At(100ms);
    k.Release(HeldMove::kLeft);
    At(20ms + das + 2 * arr);
    k.Release(HeldMove::kRight);
    At(2s);
    std::vector<Move> want{{0, HeldMove::kLeft}};
    for (Move m : Held(HeldMove::kRight, 20ms, das, arr, 4)) want.push_back(m);
    EXPECT_EQ(moves_, want);
    EXPECT_EQ(x_, 3 + 4);
  }
}

// Soft drop falls a row on the press and then at the factor of gravity while held.
TEST_F(HeldKeysTest, SoftDropRepeatsAtItsFactorOfGravityWhileHeld) {
  struct Case {
    clock::Duration gravity;
    int factor;
    clock::Duration period;
  };
  const Case cases[] = {
      {850ms, 20, 42500us}, {850ms, 1, 850ms},
      {1000ms, 40, 25ms},   {100ms, 1000000, kMinRepeat},  // never faster than the shortest repeat
      {850ms, 0, 850ms},                                   // a factor below 1 is 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Us(c.gravity) << "us x" << c.factor);
    moves_.clear();
    y_ = 0;
    gravity_ = c.gravity;
    start_ = clock_->Now();
    HeldKeys& k = Make({.soft_drop_factor = c.factor, .hold_limit = 10s});
    k.Press(HeldMove::kSoftDrop);
    At(3 * c.period + c.period / 2);
    k.Release(HeldMove::kSoftDrop);
    At(3 * c.period + 5s);
    std::vector<Move> want;
    for (int i = 0; i < 4; ++i) want.push_back({Us(i * c.period), HeldMove::kSoftDrop});
    EXPECT_EQ(moves_, want);
  }
}

TEST_F(HeldKeysTest, SoftDropAndAShiftRunTogether) {
  HeldKeys& k = Make({.das = 100ms, .arr = 50ms, .soft_drop_factor = 17});  // a row per 50 ms
  k.Press(HeldMove::kSoftDrop);
  At(10ms);
  k.Press(HeldMove::kLeft);
  At(160ms);
  k.Release(HeldMove::kLeft);
  k.Release(HeldMove::kSoftDrop);
  At(2s);
  const std::vector<Move> want = {
      {0, HeldMove::kSoftDrop},      {10000, HeldMove::kLeft},  {50000, HeldMove::kSoftDrop},
      {100000, HeldMove::kSoftDrop}, {110000, HeldMove::kLeft}, {150000, HeldMove::kSoftDrop},
      {160000, HeldMove::kLeft},
  };
  EXPECT_EQ(moves_, want);
}

// A key that types text repeats as presses where the terminal sends the text: no move of
// their own and no new delay. The terminal's repeats keep a key held past the time limit.
TEST_F(HeldKeysTest, RepeatsAndRepeatedPressesKeepTheKeyWithoutMoving) {
  HeldKeys& k = Make({.das = 133ms, .arr = 100ms, .hold_limit = 1s});
  k.Press(HeldMove::kRight);
  At(50ms);
  k.Press(HeldMove::kRight);
  At(120ms);
  k.Repeat(HeldMove::kRight);
  for (clock::Duration t = 600ms; t <= 2400ms; t += 600ms) {
    At(t - 1us);
    EXPECT_TRUE(k.Held(HeldMove::kRight)) << "held, with a repeat every 600 ms";
    At(t);
    k.Repeat(HeldMove::kRight);
  }
  At(2433ms);
  EXPECT_TRUE(k.Held(HeldMove::kRight));
  EXPECT_EQ(moves_, Held(HeldMove::kRight, 0ms, 133ms, 100ms, 5)) << "stopped at the wall";
  EXPECT_EQ(x_, 9);
}

// A release that never comes: the focus moved away (the terminal says so), or nothing more is
// heard of the key within the time limit.
TEST_F(HeldKeysTest, ALostReleaseStopsTheRepeat) {
  {
    SCOPED_TRACE("focus lost");
    x_ = 9;
    moves_.clear();
    start_ = clock_->Now();
    HeldKeys& k = Make({.das = 133ms, .arr = 33ms});
    k.Press(HeldMove::kLeft);
    k.Press(HeldMove::kSoftDrop);
    At(133ms + 33ms + 1ms);
    k.ReleaseAll();
    EXPECT_FALSE(k.Held(HeldMove::kLeft));
    EXPECT_FALSE(k.Held(HeldMove::kSoftDrop));
    EXPECT_EQ(clock_->Pending(), 0u);
    const std::size_t n = moves_.size();
    At(5s);
    EXPECT_EQ(moves_.size(), n);
    EXPECT_EQ(x_, 9 - 3);
  }
  {
    SCOPED_TRACE("time limit");
    x_ = 9;
    y_ = 0;
    moves_.clear();
    start_ = clock_->Now();
    HeldKeys& k = Make({.das = 133ms, .arr = 500ms, .hold_limit = 1200ms});
    k.Press(HeldMove::kLeft);
    At(1199ms);
    EXPECT_TRUE(k.Held(HeldMove::kLeft));
    At(1200ms);
    EXPECT_FALSE(k.Held(HeldMove::kLeft));
    At(10s);
    EXPECT_EQ(moves_, Held(HeldMove::kLeft, 0ms, 133ms, 500ms, 4));  // 0, 133, 633, 1133
    EXPECT_EQ(clock_->Pending(), 0u);
    // A repeat after the limit says the key is held after all: a press whose press was lost.
    k.Repeat(HeldMove::kLeft);
    EXPECT_TRUE(k.Held(HeldMove::kLeft));
    EXPECT_EQ(moves_.size(), 5u);
  }
}

TEST_F(HeldKeysTest, NewSettingsApplyFromTheNextPress) {
  HeldKeys& k = Make({.das = 100ms, .arr = 100ms});
  k.Press(HeldMove::kRight);
  k.SetSettings({.das = 50ms, .arr = 0ms});
  At(250ms);
  k.Release(HeldMove::kRight);
  EXPECT_EQ(moves_, Held(HeldMove::kRight, 0ms, 100ms, 100ms, 3));
  x_ = 5;
  k.Press(HeldMove::kLeft);
  At(300ms);
  EXPECT_EQ(x_, 0) << "ARR 0 from the new press";
  EXPECT_EQ(moves_.back(), (Move{Us(300ms), HeldMove::kLeft}));
  EXPECT_EQ(k.Settings(), (HeldKeySettings{.das = 50ms, .arr = 0ms}));
}

// With ARR 0 the held key keeps pushing: the next piece goes to the wall too, within a frame.
TEST_F(HeldKeysTest, ZeroRepeatTakesTheNextPieceToTheWallWhileHeld) {
  HeldKeys& k = Make({.das = 133ms, .arr = 0ms, .hold_limit = 10s});
  k.Press(HeldMove::kLeft);
  At(133ms);
  EXPECT_EQ(x_, 0);
  At(500ms);
  x_ = 4;  // a new piece
  At(500ms + 16ms);
  EXPECT_EQ(x_, 0);
  k.Release(HeldMove::kLeft);
}

TEST_F(HeldKeysTest, AStepThatLetsGoOfEverythingEndsTheHold) {
  std::unique_ptr<HeldKeys> k;
  int steps = 0;
  k = std::make_unique<HeldKeys>(
      clock_,
      [&](HeldMove) {
        ++steps;
        k->ReleaseAll();  // the game ended with this move
        return true;
      },
      [] { return 850ms; });
  k->Press(HeldMove::kLeft);
  k->Press(HeldMove::kSoftDrop);
  clock_->Advance(5s);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(HeldKeysTest, DestroyingItCancelsItsTimers) {
  HeldKeys& k = Make();
  k.Press(HeldMove::kLeft);
  k.Press(HeldMove::kSoftDrop);
  EXPECT_GT(clock_->Pending(), 0u);
  keys_.reset();
  EXPECT_EQ(clock_->Pending(), 0u);
  clock_->Advance(5s);
  EXPECT_EQ(moves_.size(), 2u);
}

}  // namespace
}  // namespace quadrel::client
