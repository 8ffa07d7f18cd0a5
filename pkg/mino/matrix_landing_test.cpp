#include "pkg/mino/matrix.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/mino/matrix_testing.h"

namespace quadrel::mino {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace quadrel::mino::testing;
using namespace std::chrono_literals;

class LandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_->AttachBag(OnlyBag(kO));
    ASSERT_TRUE(m_->TakePiece());
  }

  std::shared_ptr<Piece> Place(const Mino& shape, std::int32_t x, std::int32_t y) {
    auto p = NewPiece(shape, x, y);
    std::lock_guard lock(*m_);
    m_->P = p;
    return p;
  }

  // Lets the active piece fall until it touches down; returns it.
  std::shared_ptr<Piece> FallToRest() {
    auto p = m_->P;
    for (int i = 0; i < 30 && !p->landing; ++i) m_->LowerPiece();
    EXPECT_TRUE(p->landing);
    return p;
  }

  bool Locked(const std::shared_ptr<Piece>& p) {
    std::lock_guard lock(*m_);
    return p->landed && m_->P != p;
  }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Matrix> m_ = NewRecordedMatrix(clock_, rec_);
};

TEST_F(LandingTest, UntouchedPieceLocksOnTheTickAfterHalfASecond) {
  auto p = FallToRest();
  EXPECT_EQ(p->Position, (Point{4, 0}));
  clock_->Advance(499ms);
  EXPECT_FALSE(Locked(p));
  EXPECT_EQ(m_->Block(4, 0), BlockEmpty);
  clock_->Advance(1ms);
  EXPECT_TRUE(Locked(p));
  EXPECT_EQ(Picture(*m_, 1, 0), (std::vector<std::string>{"....##....", "....##...."}));
  EXPECT_EQ(m_->P->Position, (Point{4, 20})) << "the next piece entered";
  EXPECT_EQ(clock_->Pending(), 0u) << "the lock-delay timer ended";
}

TEST_F(LandingTest, EachMoveResetsTheDelay) {
  auto p = FallToRest();
  clock_->Advance(300ms);
  ASSERT_TRUE(m_->MovePiece(-1, 0));
  EXPECT_EQ(p->resets, 1);
  // 500 ms after touch-down, but only 200 ms after the reset.
  clock_->Advance(499ms);
  EXPECT_FALSE(Locked(p));
  clock_->Advance(1ms);
  EXPECT_TRUE(Locked(p));
  EXPECT_EQ(m_->Block(3, 0), BlockSolidYellow);
}

// A reset between two ticks: the tick 499 ms after it keeps the piece, the next locks it.
TEST_F(LandingTest, ResetOffTheTickGridKeepsThePieceAFullHalfSecond) {
  auto p = FallToRest();
  clock_->Advance(301ms);
  ASSERT_TRUE(m_->MovePiece(-1, 0));
  clock_->Advance(499ms);  // the tick at 800 ms
  EXPECT_FALSE(Locked(p)) << "499 ms after the reset";
  clock_->Advance(100ms);
  EXPECT_TRUE(Locked(p));
}

TEST_F(LandingTest, RotationResetsTheDelayToo) {
  auto p = FallToRest();
  clock_->Advance(400ms);
  ASSERT_TRUE(m_->RotatePiece(1, kRotateCW));  // an O turns in place
  EXPECT_EQ(p->resets, 1);
  clock_->Advance(499ms);
  EXPECT_FALSE(Locked(p));
  clock_->Advance(1ms);
  EXPECT_TRUE(Locked(p));
}

TEST_F(LandingTest, AtMostFifteenResets) {
  auto p = FallToRest();
  // Sliding along the floor every 400 ms would keep it alive for ever without the cap.
  for (int move = 1; move <= 16; ++move) {
    clock_->Advance(400ms);
    ASSERT_FALSE(Locked(p)) << "move " << move;
    ASSERT_TRUE(m_->MovePiece(move % 2 == 1 ? -1 : 1, 0)) << "move " << move;
  }
  EXPECT_EQ(p->resets, 15);
  // The fifteenth reset came at 6000 ms; the sixteenth move (6400 ms) took none.
  clock_->Advance(99ms);
  EXPECT_FALSE(Locked(p));
  clock_->Advance(1ms);
  EXPECT_TRUE(Locked(p));
}

TEST_F(LandingTest, PieceMovedOffALedgeStillLocksWhereItFalls) {
  Paint(*m_, 0, {"......####", "......####"});
  auto p = Place(kO, 6, 2);
  m_->LowerPiece();  // rests on the ledge
  ASSERT_TRUE(p->landing);
  clock_->Advance(200ms);
  ASSERT_TRUE(m_->MovePiece(-2, 0));  // over open space now
  clock_->Advance(500ms);
  EXPECT_TRUE(Locked(p));
  EXPECT_EQ(Picture(*m_, 1, 0), (std::vector<std::string>{"....######", "....######"}));
}

TEST_F(LandingTest, HardDropLocksAtOnceAndTheDelayEndsQuietly) {
  Paint(*m_, 0, {"....#....."});
  auto p = FallToRest();  // rests on the cell at (4,0), lock delay running
  ASSERT_EQ(p->Position, (Point{4, 1}));
  m_->HardDropPiece();
  EXPECT_TRUE(Locked(p));
  EXPECT_EQ(Picture(*m_, 2, 0),
            (std::vector<std::string>{"....##....", "....##....", "....#....."}));
  auto next = m_->P;
  clock_->Advance(2s);
  EXPECT_EQ(m_->P, next) << "the old task locked nothing more";
  EXPECT_FALSE(next->landed);
  EXPECT_EQ(clock_->Pending(), 0u);

  // From the top, a hard drop goes to the lowest reachable row.
  m_->HardDropPiece();
  EXPECT_EQ(Picture(*m_, 4, 3), (std::vector<std::string>{"....##....", "....##...."}));
}

TEST_F(LandingTest, LockingSignalsMoveGarbageGameOverThenRedraw) {
  // A running combo makes this single clear earn one row; the next piece finds no room.
  {
    std::lock_guard lock(*m_);
    m_->Combo = 1;
    m_->ComboEnd = clock_->Now() + 10s;
  }
  Paint(*m_, 21, {"....#.....", "....#.....", "....#....."});
  Paint(*m_, 0, {"####..####"});
  Place(kO, 4, 5);
  rec_->signals.clear();
  m_->HardDropPiece();
  EXPECT_THAT(rec_->signals, ElementsAre("move", "SendGarbageEvent:1", "GameOverEvent", "draw"));
  EXPECT_FALSE(m_->GameOver) << "the game sets it on receiving the event";
}

TEST_F(LandingTest, NoPlaceAnywhere) {
  std::vector<std::string> full(24, std::string(10, '#'));
  Paint(*m_, 0, full);
  auto p = Place(kO, 4, 5);
  rec_->signals.clear();
  m_->HardDropPiece();
  EXPECT_THAT(rec_->signals, ElementsAre("GameOverEvent", "draw"));
  EXPECT_TRUE(p->landed);
}

TEST_F(LandingTest, StuckPieceLocksOnTheNearestFreeRowAbove) {
  // A piece overlapping the stack (as after garbage pushed up under it) is placed on the
  // first row above where it fits.
  Paint(*m_, 0, {"....##....", "....##....", "....##...."});
  auto p = Place(kO, 4, 1);
  m_->HardDropPiece();
  EXPECT_TRUE(p->landed);
  EXPECT_EQ(Picture(*m_, 4, 3), (std::vector<std::string>{"....##....", "....##...."}));
}

TEST_F(LandingTest, ClearFilled) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // top first, the last at row 0
    std::int64_t cleared;
    std::vector<std::string> after;  // rows 3 down to 0
  };
  const Case cases[] = {
      {"two rows, the rest moves down two",
       {".#........", "##########", "##########"},
       2,
       {"..........", "..........", "..........", ".#........"}},
      {"rows apart",
       {"g.........", "##########", "..#.......", "##########"},
       2,
       {"..........", "..........", "g.........", "..#......."}},
      {"nothing filled",
       {"#########."},
       0,
       {"..........", "..........", "..........", "#########."}},
  };
  for (const auto& c : cases) {
    m_->Clear();
    Paint(*m_, 0, c.rows);
    EXPECT_EQ(m_->ClearFilled(), c.cleared) << c.name;
    EXPECT_EQ(Picture(*m_, 3, 0), c.after) << c.name;
  }

  // Row 22 clears like any other; the top row never moves and is never cleared.
  m_->Clear();
  Paint(*m_, 21, {"##########", "##########", "#........."});
  EXPECT_EQ(m_->ClearFilled(), 1);
  EXPECT_EQ(Picture(*m_, 23, 21),
            (std::vector<std::string>{"##########", "..........", "#........."}));
}

TEST_F(LandingTest, OnePieceClearingTwoRows) {
  Paint(*m_, 0, {"####..####", "####..####"});
  Paint(*m_, 2, {"#........."});
  FallToRest();
  m_->HardDropPiece();
  EXPECT_EQ(Picture(*m_, 1, 0), (std::vector<std::string>{"..........", "#........."}));
  EXPECT_EQ(m_->Combo, 1);
}

TEST_F(LandingTest, GarbageEarnedByClears) {
  // lines cleared, combo before, pending before -> garbage sent, pending after.
  struct Case {
    const char* name;
    int lines;
    std::int64_t combo;
    std::int64_t pending;
    std::vector<std::string> sent;
    std::int64_t pending_after;
  };
  const Case cases[] = {
      {"single", 1, 0, 0, {}, 0},
      {"double", 2, 0, 0, {"SendGarbageEvent:1"}, 0},
      {"triple", 3, 0, 0, {"SendGarbageEvent:2"}, 0},
      {"four", 4, 0, 0, {"SendGarbageEvent:3"}, 0},
      {"second single of a combo", 1, 1, 0, {"SendGarbageEvent:1"}, 0},
      {"earning 2 with 3 pending", 3, 0, 3, {}, 1},
      {"earning 2 with 2 pending", 3, 0, 2, {}, 0},
      {"earning 5 with 3 pending", 4, 5, 3, {"SendGarbageEvent:2"}, 0},
  };
  for (const auto& c : cases) {
    m_->Reset();
    m_->AttachBag(OnlyBag(kO));
    {
      std::lock_guard lock(*m_);
      m_->Combo = c.combo;
      m_->ComboEnd = clock_->Now() + 10s;
      m_->PendingGarbage = c.pending;
    }
    std::vector<std::string> rows(static_cast<std::size_t>(c.lines), ".#########");
    Paint(*m_, 0, rows);
    Place(Column(c.lines), 0, 10);
    rec_->signals.clear();
    m_->HardDropPiece();
    std::vector<std::string> events;
    for (const auto& s : rec_->signals) {
      if (s != "move" && s != "draw") events.push_back(s);
    }
    EXPECT_EQ(events, c.sent) << c.name;
    EXPECT_EQ(m_->PendingGarbage, c.pending_after) << c.name;
  }
}

TEST_F(LandingTest, Speed) {
  m_->HardDropPiece();
  EXPECT_EQ(m_->Speed, 0) << "one landing gives no speed";
  clock_->Advance(30s);
  m_->HardDropPiece();
  EXPECT_EQ(m_->Speed, 4);
  // No landing within the last two minutes: none is dropped (0, 30 and 160 s count).
  clock_->Advance(130s);
  m_->HardDropPiece();
  EXPECT_EQ(m_->Speed, 60'000'000'000 / (160'000'000'000 / 3));
  // Now only 160 and 170 s are recent; the older ones drop out.
  clock_->Advance(10s);
  m_->HardDropPiece();
  EXPECT_EQ(m_->Speed, 12);
}

// The counts the side panel shows: one piece per lock, however it locks, and every row it
// clears; nothing once the playfield is over; a new match starts them again.
TEST_F(LandingTest, MatchCountsPiecesAndRowsUntilReset) {
  struct Step {
    const char* name;
    std::vector<std::string> rows;  // painted from row 0 before the piece locks
    bool hard_drop;                 // else it falls and locks by the delay
    std::int64_t pieces, lines;     // counts afterwards
  };
  const Step steps[] = {
      {"hard drop on an empty field", {}, true, 1, 0},
      {"locked by the delay, nothing cleared", {}, false, 2, 0},
      {"two rows at once", {"####..####", "####..####"}, true, 3, 2},
  };
  for (const auto& step : steps) {
    m_->Clear();
    Paint(*m_, 0, step.rows);
    if (step.hard_drop) {
      m_->HardDropPiece();
    } else {
      auto p = FallToRest();
      clock_->Advance(600ms);
      EXPECT_TRUE(Locked(p)) << step.name;
    }
    std::lock_guard lock(*m_);
    EXPECT_EQ(m_->MatchPieces, step.pieces) << step.name;
    EXPECT_EQ(m_->MatchLines, step.lines) << step.name;
  }
  m_->SetGameOver();
  m_->HardDropPiece();
  EXPECT_EQ(m_->MatchPieces, 3);
  m_->Reset();
  EXPECT_EQ(m_->MatchPieces, 0);
  EXPECT_EQ(m_->MatchLines, 0);
}

TEST_F(LandingTest, GameOverIgnoresGravityAndLanding) {
  auto p = m_->P;
  m_->SetGameOver();
  m_->LowerPiece();
  m_->HardDropPiece();
  EXPECT_EQ(p->Position, (Point{4, 20}));
  EXPECT_FALSE(p->landed);
  EXPECT_FALSE(m_->MovePiece(1, 0));
  EXPECT_FALSE(m_->RotatePiece(1, kRotateCW));
}

TEST(ComboTest, WindowArithmetic) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, clk);
  std::lock_guard lock(*m);
  // First clears of 1 to 4 rows: window and garbage.
  const std::pair<std::int64_t, clock::Duration> first[] = {
      {1, 3600ms}, {2, 4800ms}, {3, 6000ms}, {4, 7200ms}};
  const std::int64_t earned[] = {0, 1, 2, 3};
  for (int lines = 1; lines <= 4; ++lines) {
    m->Combo = 0;
    EXPECT_EQ(m->addToCombo(lines), earned[lines - 1]) << lines;
    EXPECT_EQ(m->Combo, 1);
    EXPECT_EQ(m->ComboEnd - m->ComboStart, first[lines - 1].second) << lines;
  }

  // Singles in quick succession: the window grows by 3.6, 1.8, 0.9, 0.45 s.
  m->Combo = 0;
  clock::Duration total{};
  for (clock::Duration step : {3600ms, 1800ms, 900ms, 450ms}) {
    m->addToCombo(1);
    total += step;
    EXPECT_EQ(m->ComboEnd - m->ComboStart, total);
  }
}

TEST(ComboTest, WindowDecidesWhetherAClearContinues) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, clk);
  std::lock_guard lock(*m);
  EXPECT_EQ(m->addToCombo(1), 0);
  clk->Advance(3599ms);
  EXPECT_EQ(m->addToCombo(1), 1) << "within 3.6 s";
  EXPECT_EQ(m->Combo, 2);
  // The window now ends 3.6 + 1.8 s after the start.
  clk->Advance(1801ms);
  EXPECT_EQ(m->addToCombo(1), 0) << "at ComboEnd the combo is over";
  EXPECT_EQ(m->Combo, 1);
  EXPECT_EQ(m->ComboStart, clk->Now());
}

TEST(ComboTest, TenSinglesInQuickSuccession) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, clk);
  std::lock_guard lock(*m);
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(m->addToCombo(1));
    clk->Advance(100ms);
  }
  EXPECT_THAT(sent, ElementsAre(0, 1, 1, 1, 1, 2, 3, 5, 8, 13, 13, 13));
}

TEST(ComboTest, BonusTable) {
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
  const std::int64_t want[] = {0, 1, 1, 1, 1, 2, 3, 5, 8, 13, 13, 13};
  for (std::int64_t combo = 1; combo <= 12; ++combo) {
    m->Combo = combo;
    EXPECT_EQ(m->CalculateBonusGarbage(), want[combo - 1]) << combo;
  }
  m->Combo = INT64_MAX;
  EXPECT_EQ(m->CalculateBonusGarbage(), 13);
  EXPECT_EQ(fibonacci(7), 13);
  EXPECT_EQ(fibonacci(0), 0);
}

TEST(ComboTest, GameOverEarnsNothing) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, clk);
  m->SetGameOver();
  std::lock_guard lock(*m);
  EXPECT_EQ(m->addToCombo(4), 0);
  EXPECT_EQ(m->Combo, 0);
}

}  // namespace
}  // namespace quadrel::mino
