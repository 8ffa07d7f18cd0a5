/*
 * Drives a playfield's garbage queue, row insertion and game-over fade through a hand-moved clock,
 * so each timing check can sit one millisecond either side of a deadline. Announced rows wait in a
 * count with a due time, and a periodic tick turns them into rows one at a time, while other tests
 * call the insertion directly to look at cells and the falling piece. The fixture's recorder
 * collects redraws and events as strings in the order they happen. Tests that touch the
 * playfield's fields hold its lock, because the helpers and timer callbacks take that same lock
 * for themselves.
 */
#include "pkg/mino/matrix.h"

#include <algorithm>
#include <chrono>
#include <climits>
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

class GarbageTest : public ::testing::Test {
 protected:
  // The row-push test builds a second bag from these same arguments to predict the holes, so the
  // two calls must stay alike.
  void SetUp() override { m_->AttachBag(OnlyBag(kO, 42)); }

  // Rows of garbage currently at the bottom.
  int GarbageRows() {
    std::lock_guard lock(*m_);
    int rows = 0;
    // Counts from row 0 upwards and stops at the first row without exactly nine garbage cells, so
    // garbage above another kind of row is not counted. The limit of 24 keeps the range inside the
    // 240 cells.
    while (rows < 24 && std::count(m_->M.begin() + rows * 10, m_->M.begin() + rows * 10 + 10,
                                   BlockGarbage) == 9) {
      ++rows;
    }
    return rows;
  }

  // Column of the hole in row y, -1 when there is none.
  int Hole(std::int64_t y) {
    std::lock_guard lock(*m_);
    for (int x = 0; x < 10; ++x) {
      if (m_->M[static_cast<std::size_t>(x + y * 10)] == BlockEmpty) return x;
    }
    return -1;
  }

  std::int64_t Pending() {
    std::lock_guard lock(*m_);
    return m_->PendingGarbage;
  }

  // The order of these three matters: members are initialised as declared, and the playfield is
  // built from the clock and the recorder.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Matrix> m_ = NewRecordedMatrix(clock_, rec_);
};

TEST_F(GarbageTest, RowsArriveAfterTheGraceOnePerTick) {
  m_->HandleReceiveGarbage();  // ticks at 500, 1000, 1500, ... ms
  clock_->Advance(200ms);
  m_->AddPendingGarbage(3);  // may arrive from 1700 ms: first tick at 2000 ms
  // This reaches 1999 ms. The tick at 1500 ms has run but came before the due time of 1700 ms, so
  // it took nothing.
  clock_->Advance(1799ms);
  EXPECT_EQ(Pending(), 3);
  EXPECT_EQ(GarbageRows(), 0);
  clock_->Advance(1ms);
  EXPECT_EQ(Pending(), 2);
  EXPECT_EQ(GarbageRows(), 1);
  clock_->Advance(500ms);
  EXPECT_EQ(GarbageRows(), 2);
  clock_->Advance(500ms);
  EXPECT_EQ(GarbageRows(), 3);
  EXPECT_EQ(Pending(), 0);
  // Ten more ticks find the count at 0 and return without adding a row.
  clock_->Advance(5s);
  EXPECT_EQ(GarbageRows(), 3);
}

TEST_F(GarbageTest, LaterAnnouncementKeepsTheFirstTime) {
  m_->HandleReceiveGarbage();
  m_->AddPendingGarbage(2);  // due at 1500 ms
  clock_->Advance(1s);
  // The due time is set only when the count leaves 0. Were it set again here, the first row would
  // wait until 2500 ms.
  m_->AddPendingGarbage(2);
  clock_->Advance(499ms);
  EXPECT_EQ(GarbageRows(), 0);
  clock_->Advance(1ms);
  EXPECT_EQ(GarbageRows(), 1);
  // Ticks at 2000, 2500 and 3000 ms bring the other three rows, those of the second announcement
  // included.
  clock_->Advance(1500ms);
  EXPECT_EQ(GarbageRows(), 4);
  EXPECT_EQ(Pending(), 0);
}

TEST_F(GarbageTest, ClearCancelsPendingRowsTheRestKeepsItsTime) {
  m_->HandleReceiveGarbage();
  m_->AddPendingGarbage(3);
  clock_->Advance(1s);
  // A triple earns 2 rows, which cancel 2 of the 3 pending.
  Paint(*m_, 0, {".#########", ".#########", ".#########"});
  {
    std::lock_guard lock(*m_);
    m_->P = NewPiece(Column(3), 0, 10);
  }
  // The three-cell column fills the gap at column 0 in rows 0 to 2, which completes all three rows
  // at once.
  m_->HardDropPiece();
  EXPECT_EQ(Pending(), 1);
  clock_->Advance(499ms);
  EXPECT_EQ(GarbageRows(), 0);
  clock_->Advance(1ms);
  EXPECT_EQ(GarbageRows(), 1);
  EXPECT_EQ(Pending(), 0);
}

TEST_F(GarbageTest, CountsBelowOneAreIgnoredAndTheCountSaturates) {
  for (std::int64_t rows : {0LL, -1LL, static_cast<long long>(INT64_MIN)}) {
    m_->AddPendingGarbage(rows);
    EXPECT_EQ(Pending(), 0) << rows;
    std::lock_guard lock(*m_);
    // An ignored count must not start the grace period either, or a later real announcement could
    // be judged against the wrong time.
    EXPECT_EQ(m_->PendingGarbageTime, clock::TimePoint{}) << rows;
  }
  m_->AddPendingGarbage(INT64_MAX);
  // Adding 5 to the largest value would overflow. The check compares the count with the maximum
  // minus 5 instead, and so pins it at the maximum.
  m_->AddPendingGarbage(5);
  EXPECT_EQ(Pending(), INT64_MAX);
}

TEST_F(GarbageTest, RowPushesEverythingUpWithTheBagsHole) {
  Paint(*m_, 0, {"#.#......."});
  auto reference = OnlyBag(kO, 42);
  std::vector<int> want, got;
  for (int i = 0; i < 5; ++i) {
    std::lock_guard lock(*m_);
    ASSERT_TRUE(m_->addGarbage(1));
    want.push_back(reference->GarbageHole());
  }
  // Each new row goes in at row 0 and lifts the earlier ones, so reading from row 4 down gives the
  // holes in the order they were drawn.
  for (int y = 4; y >= 0; --y) got.push_back(Hole(y));
  EXPECT_EQ(got, want) << "the first row added is now the highest";
  EXPECT_EQ(Picture(*m_, 5, 5), (std::vector<std::string>{"#.#......."}));
  EXPECT_EQ(GarbageRows(), 5);
}

TEST_F(GarbageTest, NoRoomRefusesAndLeavesTheCells) {
  struct Case {
    const char* name;
    std::int32_t row;
    bool refused;
  };
  // With 24 rows, adding one needs rows 22 and 23 empty. A cell in row 21 may move up to row 22,
  // which makes it the highest that is still accepted.
  const Case cases[] = {
      {"cell in row 22", 22, true},
      {"cell in the top row", 23, true},
      {"cell in row 21 moves up", 21, false},
  };
  for (const auto& c : cases) {
    m_->Reset();
    Paint(*m_, c.row, {".........#"});
    // A marked bottom row makes the comparison notice a refusal that had already shifted or
    // overwritten cells.
    Paint(*m_, 0, {"##.#######"});
    const std::vector<Block> before = m_->M;
    {
      std::lock_guard lock(*m_);
      EXPECT_EQ(m_->addGarbage(1), !c.refused) << c.name;
    }
    if (c.refused) {
      EXPECT_EQ(m_->M, before) << c.name;
    }
  }

  // Through the tick, a refused row ends the player's game by an event.
  m_->Reset();
  Paint(*m_, 22, {"#........."});
  m_->HandleReceiveGarbage();
  m_->AddPendingGarbage(1);
  rec_->signals.clear();
  clock_->Advance(1500ms);
  // The tick takes the row off the count before trying to add it, so one refused row gives one
  // event. No redraw is recorded, since the refusal comes before the piece is looked at.
  EXPECT_THAT(rec_->signals, ElementsAre("GameOverEvent"));
  EXPECT_FALSE(m_->GameOver) << "the game sets it";
}

TEST_F(GarbageTest, RestingPieceIsLiftedByOneRow) {
  Paint(*m_, 0, {"#########."});
  std::shared_ptr<Piece> p;
  {
    std::lock_guard lock(*m_);
    m_->P = p = NewPiece(kO, 4, 1);
    rec_->signals.clear();
    // The painted row moves up to row 1, where the piece lies. The search starts at the piece's
    // own row, finds 1 blocked and settles on 2.
    ASSERT_TRUE(m_->addGarbage(1));
  }
  EXPECT_EQ(p->Position, (Point{4, 2}));
  EXPECT_THAT(rec_->signals, ElementsAre("draw"));

  // A piece with no row left to go to: false, and the rows stay added.
  m_->Reset();
  Paint(*m_, 21, {"....#....."});
  {
    std::lock_guard lock(*m_);
    m_->P = NewPiece(kO, 4, 22);
    // The cell at row 21 moves to row 22 and into the piece. Row 23 is no way out, as the piece is
    // two rows high and would pass the top.
    EXPECT_FALSE(m_->addGarbage(1));
  }
  EXPECT_EQ(GarbageRows(), 1);
}

TEST_F(GarbageTest, GameOverPlayfieldIgnoresGarbage) {
  m_->HandleReceiveGarbage();
  m_->AddPendingGarbage(2);
  m_->SetGameOver();
  clock_->Advance(3s);
  // The tick still runs, but it returns on game over before touching the count.
  EXPECT_EQ(Pending(), 2);
  EXPECT_EQ(GarbageRows(), 0);
}

TEST_F(GarbageTest, GameOverFadesOneRowPer7ms) {
  std::vector<std::string> rows(24, "#g........");
  Paint(*m_, 0, rows);
  {
    std::lock_guard lock(*m_);
    m_->Combo = 3;
    m_->ComboEnd = clock_->Now() + 5s;
  }
  rec_->signals.clear();
  m_->SetGameOver();
  {
    std::lock_guard lock(*m_);
    EXPECT_EQ(m_->Combo, 0);
    EXPECT_EQ(m_->ComboEnd, clock::TimePoint{});
  }
  auto faded = [&](std::int32_t y) { return m_->Block(0, y) == BlockGhostYellow; };
  // The first step is posted rather than delayed, so it runs without moving the clock. Row y then
  // fades at 7 * y ms: row 21 at 147 ms and row 22 at 154 ms.
  clock_->RunDue();
  EXPECT_TRUE(faded(0));
  EXPECT_FALSE(faded(1));
  clock_->Advance(6ms);
  EXPECT_FALSE(faded(1));
  clock_->Advance(1ms);
  EXPECT_TRUE(faded(1));
  m_->SetGameOver();       // no second fade
  clock_->Advance(146ms);  // 153 ms
  EXPECT_TRUE(faded(21));
  EXPECT_FALSE(faded(22));
  clock_->Advance(1ms);
  EXPECT_TRUE(faded(22));
  clock_->Advance(1s);
  EXPECT_FALSE(faded(23)) << "the top row never fades";
  // Only solid cells turn into their ghost colour, so the garbage in column 1 stays as it was.
  EXPECT_EQ(m_->Block(1, 10), BlockGarbage);
  EXPECT_EQ(std::count(rec_->signals.begin(), rec_->signals.end(), "draw"), 23)
      << "one redraw per row, one fade";
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(GarbageTest, ResetStopsTheFade) {
  std::vector<std::string> rows(24, "##########");
  Paint(*m_, 0, rows);
  m_->SetGameOver();
  clock_->Advance(14ms);  // rows 0, 1 and 2 faded
  m_->Reset();
  Paint(*m_, 0, rows);
  // A step left over from the old fade would come due within this second and turn repainted cells
  // into ghosts.
  clock_->Advance(1s);
  EXPECT_EQ(Picture(*m_, 23, 0), rows);
  EXPECT_EQ(clock_->Pending(), 0u);

  // A new game over after the reset fades afresh from the bottom.
  m_->SetGameOver();
  clock_->RunDue();
  EXPECT_EQ(m_->Block(5, 0), BlockGhostYellow);
  // Only the posted step has run, so a solid row 1 shows that the new fade began at row 0 and did
  // not carry on from the old one.
  EXPECT_EQ(m_->Block(5, 1), BlockSolidYellow);
}

TEST_F(GarbageTest, TerminateEndsEveryTimer) {
  m_->HandleReceiveGarbage();
  ASSERT_TRUE(m_->TakePiece());
  for (int i = 0; i < 30; ++i) m_->LowerPiece();  // lock delay running
  m_->SetGameOver();                              // fade running
  // Game over has already cancelled the lock delay, so the garbage tick and the fade are what
  // Terminate has to end here.
  ASSERT_GT(clock_->Pending(), 0u);
  m_->Terminate();
  EXPECT_EQ(clock_->Pending(), 0u);
  m_->HandleReceiveGarbage();
  EXPECT_EQ(clock_->Pending(), 0u) << "a terminated playfield starts nothing";
}

TEST(MatrixLifetimeTest, DestroyedMatrixLeavesNoTimers) {
  auto clk = std::make_shared<clock::ManualClock>();
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, clk);
  m->HandleReceiveGarbage();
  m->SetGameOver();
  // The timer callbacks hold only a weak_ptr, so this drops the last reference and destroys the
  // playfield. A shared_ptr in them would keep it alive through its own timers.
  m.reset();
  EXPECT_EQ(clk->Pending(), 0u);
  clk->Advance(1s);  // nothing runs on the freed matrix
}

}  // namespace
}  // namespace quadrel::mino
