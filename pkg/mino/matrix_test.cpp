/*
 * Checks how a matrix stores and tests cells, spawns, moves and turns a piece, draws the overlay,
 * resets, takes over a peer's report and renders as text. Most tests paint rows from strings, make
 * a piece active, act on the matrix and then read back cells, position and recorded signals.
 * Settled cells live in M, while the ghost and the active piece are drawn into O, which Block
 * shows in front of M. Methods whose names end in L are called with the matrix's lock held. Some
 * case tables run on one matrix, so the order of their rows can matter.
 */
#include "pkg/mino/matrix.h"

#include <algorithm>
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

// googletest builds a new fixture for each test, so the clock, the recorded signals and the matrix
// never carry over from one test to the next.
class MatrixTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and m_ is built from the clock and the
  // recorder, so both must stay above it.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Matrix> m_ = NewRecordedMatrix(clock_, rec_);

  // Makes p the active piece at (x, y).
  std::shared_ptr<Piece> Place(const Mino& shape, std::int32_t x, std::int32_t y) {
    // Puts the piece straight into P, with no bag, spawn rule or fit test. A test can therefore
    // start from a position that normal play would refuse, such as a T sticking out of the field.
    auto p = NewPiece(shape, x, y);
    std::lock_guard lock(*m_);
    m_->P = p;
    return p;
  }
};

TEST(MatrixIndexTest, IndexAndItsContract) {
  // An index is x + y * width, so the last cell of a 10 by 24 field is 9 + 23 * 10 = 239.
  EXPECT_EQ(I(9, 23, 10).value(), 239u);
  EXPECT_EQ(I(0, 0, 10).value(), 0u);
  EXPECT_EQ(I(-1, 0, 10).error().What(),
            "failed to retrieve index for -1,0 width 10: invalid coordinates");
  // Plain arithmetic would turn (10,0) into index 10, which is the cell (0,1). The column has to
  // be checked on its own, or a step past the right edge would wrap into the next row.
  EXPECT_FALSE(I(10, 0, 10).has_value());
  EXPECT_FALSE(I(0, -1, 10).has_value());
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
  // Both lists cover the visible rows and the buffer above them: 10 * (20 + 4) = 240.
  EXPECT_EQ(m->M.size(), 240u);
  EXPECT_EQ(m->O.size(), 240u);
}

TEST_F(MatrixTest, FitTest) {
  Paint(*m_, 0, {"#........."});
  // The T covers (0,0), (1,0), (2,0) and (1,1) relative to its position. At column 8 its right arm
  // reaches column 10, and at row 23 its stem reaches row 24, each one past the edge.
  auto t = NewPiece(kT, 0, 0);
  // A shape with a cell above its position: placed in row -1 all its cells would be inside.
  auto high = NewPiece(Mino{{0, 1}}, 5, 0);
  struct Case {
    const char* name;
    const Piece& piece;
    Point at;
    bool want;
  };
  // The negative row is refused for the position itself, although the shape's single cell would
  // land on row 0. The last case adds offsets to INT32_MAX, so the sum must not be formed in 32
  // bits.
  const Case cases[] = {
      {"free", *t, {3, 0}, true},
      {"on a filled cell", *t, {0, 0}, false},
      {"into the left wall", *t, {-1, 5}, false},
      {"into the right wall", *t, {8, 5}, false},
      {"top row is part of the field", *t, {3, 22}, true},
      {"above the top", *t, {3, 23}, false},
      {"negative row", *high, {5, -1}, false},
      {"far outside", *t, {INT32_MAX, INT32_MAX}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_->CanAddAt(c.piece, c.at), c.want) << c.name;
  }
  // The overlay does not count.
  m_->SetBlock(5, 5, BlockSolidRed, true);
  // At (4,5) the T covers (5,5), which was just filled in the overlay only.
  EXPECT_TRUE(m_->CanAddAt(*t, {4, 5}));
  // The same place counted as free in the first case, so only the end of the game can explain the
  // refusal.
  m_->SetGameOver();
  EXPECT_FALSE(m_->CanAddAt(*t, {3, 0}));
}

TEST_F(MatrixTest, AddWritesCellsAndReportsWhyItStopped) {
  auto t = NewPiece(kT, 0, 0);
  ASSERT_TRUE(m_->Add(*t, BlockSolidMagenta, {0, 0}, false).has_value());
  EXPECT_EQ(m_->Block(1, 1), BlockSolidMagenta);

  // The T's first point already collides here, so nothing of this second add is written.
  auto again = m_->Add(*t, BlockSolidRed, {1, 1}, false);
  ASSERT_FALSE(again.has_value());
  // (1,1)+(0,0) is (1,1), which the first add filled.
  EXPECT_EQ(again.error().What(),
            "failed to add to matrix at (1,1): point (0,0) already contains \u2588");

  // Points are written in shape order: (0,0) and (1,0) land on columns 8 and 9, then (2,0) falls
  // on column 10 and stops the add. There is no rollback, so a caller that needs all or nothing
  // must test the fit first.
  auto out = m_->Add(*t, BlockSolidRed, {8, 3}, false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().What(),
            "failed to add to matrix at (8,3): point (2,0) out of bounds (10, 3)");
  // Cells written before the failing point stay written.
  EXPECT_EQ(m_->Block(8, 3), BlockSolidRed);
  EXPECT_EQ(m_->Block(9, 3), BlockSolidRed);

  // The overlay is overwritten, whatever the cells below hold.
  ASSERT_TRUE(m_->Add(*t, BlockGhostBlue, {0, 0}, true).has_value());
  EXPECT_EQ(m_->O[1 + 1 * 10], BlockGhostBlue);

  m_->SetGameOver();
  // After game over an add reports success but writes nothing: (5,11) is where the stem would have
  // gone. Callers cannot take success as proof that cells changed.
  EXPECT_TRUE(m_->Add(*t, BlockSolidRed, {4, 10}, false).has_value());
  EXPECT_EQ(m_->Block(5, 11), BlockEmpty);
}

TEST_F(MatrixTest, SpawnLocation) {
  struct Case {
    const char* name;
    Mino shape;
    std::vector<std::string> blocked;  // rows 23 down to 20
    Point want;
  };
  // The expected columns equal 10 / 2 minus half the shape's width, each half rounded down: 5 - 2
  // = 3 for the I, 5 - 1 = 4 for the O and the T. The row starts at 20, the first buffer row, and
  // goes up until the shape fits. In the last case rows 20 to 22 are blocked in column 4 and row
  // 23 would put the O's upper half on row 24, so the answer is (-1,-1).
  const Case cases[] = {
      {"I", kI, {}, {3, 20}},
      {"O", kO, {}, {4, 20}},
      {"T", kT, {}, {4, 20}},
      {"I with row 20 blocked",
       kI,
       {"..........", "..........", "..........", "...#......"},
       {3, 21}},
      {"O with row 20 blocked",
       kO,
       {"..........", "..........", "..........", ".....#...."},
       {4, 21}},
      {"O with rows 20-22 blocked",
       kO,
       {"..........", "....#.....", "....#.....", "....#....."},
       {-1, -1}},
  };
  for (const auto& c : cases) {
    auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
    if (!c.blocked.empty()) Paint(*m, 20, c.blocked);
    auto p = NewPiece(c.shape, 0, 0);
    EXPECT_EQ(m->SpawnLocation(p.get()), c.want) << c.name;
  }
  // No piece gives the same answer as no room, so callers cannot tell the two apart by the result.
  EXPECT_EQ(m_->SpawnLocation(nullptr), (Point{-1, -1}));
}

TEST_F(MatrixTest, TakePiece) {
  EXPECT_FALSE(m_->TakePiece()) << "no bag";
  m_->AttachBag(OnlyBag(kO));
  ASSERT_TRUE(m_->TakePiece());
  auto first = m_->P;
  EXPECT_EQ(first->Position, (Point{4, 20}));
  EXPECT_EQ(first->Solid, BlockSolidYellow);

  // No room: the answer is false and the active piece stays as it was.
  Paint(*m_, 20, {"....#.....", "....#.....", "....#....."});
  EXPECT_FALSE(m_->TakePiece());
  EXPECT_EQ(m_->P, first);

  auto preview = NewMatrix(4, 2, 0, {}, {}, MatrixPreview, nullptr);
  EXPECT_TRUE(preview->TakePiece()) << "a preview takes nothing and says yes";
  EXPECT_EQ(preview->P, nullptr);

  // Clearing the field first removes the blocks that caused the earlier refusal, which leaves game
  // over as the only reason for this one.
  m_->Clear();
  m_->SetGameOver();
  EXPECT_FALSE(m_->TakePiece());
}

TEST_F(MatrixTest, MovePiece) {
  EXPECT_FALSE(m_->MovePiece(1, 0)) << "no piece";
  Paint(*m_, 5, {"......#..."});
  auto p = Place(kT, 3, 5);
  struct Case {
    const char* name;
    std::int32_t dx, dy;
    bool want;
    Point at;
  };
  // The cases build on each other: every move starts where the previous one left the piece, so
  // reordering them changes the expected positions. The first step right fails because the T's arm
  // would reach the filled cell at (6,5).
  const Case cases[] = {
      {"no move", 0, 0, false, {3, 5}}, {"into a filled cell", 1, 0, false, {3, 5}},
      {"left", -1, 0, true, {2, 5}},    {"into the left wall", -3, 0, false, {2, 5}},
      {"down", 0, -1, true, {2, 4}},    {"up", 0, 1, true, {2, 5}},
  };
  for (const auto& c : cases) {
    // Emptied before each step so that the lists below hold only what this one move signalled. A
    // downward step signals a move before the redraw; a sideways or upward step only redraws.
    rec_->signals.clear();
    EXPECT_EQ(m_->MovePiece(c.dx, c.dy), c.want) << c.name;
    EXPECT_EQ(p->Position, c.at) << c.name;
    if (!c.want) {
      EXPECT_THAT(rec_->signals, IsEmpty()) << c.name;
    } else if (c.dy < 0) {
      EXPECT_THAT(rec_->signals, ElementsAre("move", "draw")) << c.name;
    } else {
      EXPECT_THAT(rec_->signals, ElementsAre("draw")) << c.name;
    }
  }
  m_->SetGameOver();
  EXPECT_FALSE(m_->MovePiece(-1, 0));
}

TEST_F(MatrixTest, RotateTriesTheOffsetsInOrder) {
  // A one-cell piece keeps its shape when turned, so each case blocks the cells of the
  // earlier offsets and the piece must end on the next one.
  const Point offsets[] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {-1, -1}, {1, -1}, {-2, 0}, {2, 0}};
  for (std::size_t k = 0; k < std::size(offsets); ++k) {
    m_->Clear();
    auto p = Place(kDot, 5, 5);
    for (std::size_t j = 0; j < k; ++j) {
      // The first cell blocked is the one the piece stands on. That works because an active piece
      // is not stored in M, so it neither occupies its own place nor stops the cell from being
      // filled.
      m_->SetBlock(5 + offsets[j].X, 5 + offsets[j].Y, BlockGarbage, false);
    }
    rec_->signals.clear();
    ASSERT_TRUE(m_->RotatePiece(1, kRotateCW)) << k;
    EXPECT_EQ(p->Position, (Point{5 + offsets[k].X, 5 + offsets[k].Y})) << k;
    EXPECT_EQ(p->Rotation, 1) << k;
    EXPECT_THAT(rec_->signals, ElementsAre("draw")) << "a turn never signals a move";
  }
}

TEST_F(MatrixTest, RotateOffTheLeftWall) {
  // T in state 1 against the wall; back to state 0 it needs one column to the right.
  auto p = Place(kT, 0, 5);
  ASSERT_TRUE(m_->RotatePiece(1, kRotateCW));
  // The turned T leaves the first column of its box empty, so its position can be -1 while all its
  // cells are still inside the field.
  ASSERT_TRUE(m_->MovePiece(-1, 0));
  ASSERT_EQ(p->Position, (Point{-1, 5}));
  // State 0 uses all three columns, so at -1 it would stick out. The offsets (0,0) and (-1,0) both
  // fail and (1,0) brings the piece back to column 0.
  ASSERT_TRUE(m_->RotatePiece(1, kRotateCCW));
  EXPECT_EQ(p->Position, (Point{0, 5}));
  EXPECT_EQ(p->Rotation, 0);
  EXPECT_EQ(p->Shape, kT);
}

TEST_F(MatrixTest, RotateWithNoRoomRestoresTheShape) {
  // Everything around the T is filled: no offset can take the turned shape.
  std::vector<std::string> rows(24, std::string(10, '#'));
  Paint(*m_, 0, rows);
  // Opens exactly the four cells the unturned T covers, so the piece fits as it stands but a
  // turned one hits a filled cell at every offset.
  for (Point c : kT) m_->M[static_cast<std::size_t>(4 + c.X + (5 + c.Y) * 10)] = BlockEmpty;
  auto p = Place(kT, 4, 5);
  rec_->signals.clear();
  EXPECT_FALSE(m_->RotatePiece(1, kRotateCW));
  EXPECT_EQ(p->Shape, kT);
  EXPECT_EQ(p->Rotation, 0);
  EXPECT_EQ(p->Position, (Point{4, 5}));
  EXPECT_THAT(rec_->signals, IsEmpty());
  // Zero turns count as no rotation and return false, even though the unturned shape fits.
  EXPECT_FALSE(m_->RotatePiece(0, kRotateCW)) << "zero turns";
}

TEST_F(MatrixTest, OverlayShowsGhostUnderActivePiece) {
  Paint(*m_, 0, {"...##....."});
  Place(kT, 3, 10);
  {
    std::lock_guard lock(*m_);
    // The overlay keeps what was drawn before, so it is emptied first; otherwise the ghost and
    // piece of an earlier position would remain visible.
    m_->ClearOverlayL();
    ASSERT_TRUE(m_->DrawGhostPieceL().has_value());
    ASSERT_TRUE(m_->DrawActivePieceL().has_value());
  }
  // The ghost rests on the cells at (3,0) and (4,0); the piece is drawn where it is.
  EXPECT_EQ(m_->Block(3, 1), BlockGhostMagenta);
  EXPECT_EQ(m_->Block(4, 2), BlockGhostMagenta);
  EXPECT_EQ(m_->Block(4, 11), BlockSolidMagenta);
  EXPECT_EQ(m_->Block(3, 0), BlockSolidYellow) << "cells show where the overlay is empty";

  // A piece resting on the floor covers its own ghost.
  Place(kT, 5, 1);
  {
    std::lock_guard lock(*m_);
    m_->ClearOverlayL();
    ASSERT_TRUE(m_->DrawGhostPieceL().has_value());
    ASSERT_TRUE(m_->DrawActivePieceL().has_value());
  }
  // The piece is at row 1 and its ghost at row 0, and they share this cell: the ghost's stem and
  // the middle of the piece's base. The later drawing overwrites the earlier one, so the ghost
  // must be drawn before the active piece.
  EXPECT_EQ(m_->Block(6, 1), BlockSolidMagenta);
  EXPECT_EQ(m_->Block(4, 11), BlockEmpty) << "the overlay was cleared";

  // No overlay for a game-over playfield or another kind of matrix.
  for (bool game_over : {true, false}) {
    auto m = NewMatrix(10, 20, 4, {}, {}, game_over ? MatrixPlayfield : MatrixPreview, nullptr);
    m->P = NewPiece(kT, 3, 3);
    if (game_over) m->SetGameOver();
    std::lock_guard lock(*m);
    // Having nothing to draw counts as success, so callers get no error for a finished game or a
    // preview.
    ASSERT_TRUE(m->DrawGhostPieceL().has_value());
    ASSERT_TRUE(m->DrawActivePieceL().has_value());
    EXPECT_EQ(std::count(m->O.begin(), m->O.end(), BlockEmpty), 240);
  }
}

TEST_F(MatrixTest, DrawingAPieceOffTheFieldReportsIt) {
  Place(kT, 8, 5);
  std::lock_guard lock(*m_);
  // With the arm past the right wall no lower row fits either, so the ghost stays at the piece's
  // own row and the message names (8,5). Each draw method puts its own prefix before the same
  // error from the add.
  auto ghost = m_->DrawGhostPieceL();
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().What(),
            "failed to draw ghost piece: failed to add to matrix at (8,5): point (2,0) out of "
            "bounds (10, 5)");
  auto active = m_->DrawActivePieceL();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().What(),
            "failed to draw active piece: failed to add to matrix at (8,5): point (2,0) out of "
            "bounds (10, 5)");
}

TEST_F(MatrixTest, ResetKeepsCountersOfTheGame) {
  m_->AttachBag(OnlyBag(kO));
  ASSERT_TRUE(m_->TakePiece());
  Paint(*m_, 0, {"gggg.ggggg"});
  m_->AddPendingGarbage(3);
  {
    std::lock_guard lock(*m_);
    m_->Speed = 40;
    m_->Combo = 2;
    m_->GarbageSent = 5;
    m_->GarbageReceived = 6;
    // Written directly so that the overlay count further down proves Reset emptied O as well as M.
    m_->O[0] = BlockGhostRed;
  }
  // Ends the game first, so the checks also show that Reset makes a finished matrix playable
  // again.
  m_->SetGameOver();
  m_->Reset();
  std::lock_guard lock(*m_);
  EXPECT_FALSE(m_->GameOver);
  EXPECT_EQ(m_->P, nullptr);
  EXPECT_EQ(m_->Speed, 0);
  EXPECT_EQ(m_->PendingGarbage, 0);
  EXPECT_EQ(m_->PendingGarbageTime, clock::TimePoint{});
  EXPECT_EQ(std::count(m_->M.begin(), m_->M.end(), BlockEmpty), 240);
  EXPECT_EQ(std::count(m_->O.begin(), m_->O.end(), BlockEmpty), 240);
  // SetGameOver closed the combo; the garbage counts and the bag stay.
  EXPECT_EQ(m_->GarbageSent, 5);
  EXPECT_EQ(m_->GarbageReceived, 6);
  EXPECT_NE(m_->Bag, nullptr);
}

// A report as a peer would send it.
std::shared_ptr<Matrix> Report(bool game_over, std::size_t cells = 240) {
  // Built with no size, so the cell list is filled by hand to whatever length a test asks for. The
  // combo, type and width differ from the receiver's, which lets a test notice if one of them were
  // copied by mistake.
  auto r = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  r->M.assign(cells, BlockGarbage);
  r->P = NewPiece(kT, 4, 10);
  r->PlayerName = "peer";
  r->GarbageSent = 3;
  r->GarbageReceived = 4;
  r->Speed = 50;
  r->Combo = 7;
  r->Type = MatrixDecoration;
  r->GameOver = game_over;
  return r;
}

TEST_F(MatrixTest, ReplaceTakesTheTravellingFields) {
  struct Case {
    const char* name;
    bool mine_over, theirs_over;
    bool taken;
  };
  // A report is refused as a whole in one combination only: the receiver is out and the report
  // says it is still playing. Otherwise a late report could bring a finished board back to life.
  const Case cases[] = {
      {"both playing", false, false, true},
      {"report is game over", false, true, true},
      {"both game over", true, true, true},
      {"a player who is out stays out", true, false, false},
  };
  for (const auto& c : cases) {
    auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
    if (c.mine_over) m->SetGameOver();
    auto r = Report(c.theirs_over);
    m->Replace(*r);
    EXPECT_EQ(m->M[0], c.taken ? BlockGarbage : BlockEmpty) << c.name;
    // The pointers themselves are compared, so after Replace the matrix and the report share one
    // Piece object, and a change made through either shows in both.
    EXPECT_EQ(m->P, c.taken ? r->P : nullptr) << c.name;
    EXPECT_EQ(m->PlayerName, c.taken ? "peer" : "") << c.name;
    EXPECT_EQ(m->GarbageSent, c.taken ? 3 : 0) << c.name;
    EXPECT_EQ(m->GarbageReceived, c.taken ? 4 : 0) << c.name;
    EXPECT_EQ(m->Speed, c.taken ? 50 : 0) << c.name;
    // Never taken.
    EXPECT_EQ(m->GameOver, c.mine_over) << c.name;
    EXPECT_EQ(m->Combo, 0) << c.name;
    EXPECT_EQ(m->Type, MatrixPlayfield) << c.name;
    EXPECT_EQ(m->W, 10) << c.name;
  }
}

TEST_F(MatrixTest, ReplaceIgnoresACellListOfTheWrongLength) {
  // The lengths include one below and one above the expected 240. A list of the wrong length is
  // dropped whole, neither cut nor padded, which is why cell 0 stays empty even with 241 cells.
  for (std::size_t cells : {0u, 239u, 241u, 4096u}) {
    auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
    m->Replace(*Report(false, cells));
    EXPECT_EQ(m->M.size(), 240u) << cells;
    EXPECT_EQ(m->M[0], BlockEmpty) << cells;
    EXPECT_EQ(m->PlayerName, "peer") << "the rest is still taken";
  }
}

TEST_F(MatrixTest, Render) {
  const std::string row(10, ' ');
  std::string empty;
  // Rows are joined by newlines with none after the last, so 20 visible rows give 19 newlines.
  for (int i = 0; i < 20; ++i) empty += row + (i < 19 ? "\n" : "");
  EXPECT_EQ(m_->Render(), empty);

  Paint(*m_, 0, {"g........."});
  // Row 19 is the highest visible row and is printed first; row 0 is printed last. Ghost blocks
  // print as a shaded glyph, solid and garbage blocks as a full one, and an unknown code as a
  // question mark.
  m_->SetBlock(9, 19, BlockGhostGreen, false);
  m_->SetBlock(1, 0, static_cast<Block>(99), false);
  m_->SetBlock(2, 0, BlockSolidCyan, true);   // overlay shows through
  m_->SetBlock(0, 20, BlockSolidRed, false);  // buffer rows are not rendered
  const std::string text = m_->Render();
  const std::string top = std::string(9, ' ') + "\u2593";
  const std::string bottom = "\u2588?\u2588" + std::string(7, ' ');
  // Lengths are in bytes and each block glyph takes three in UTF-8, so the slices use the size of
  // the expected strings rather than the 10 columns. Including the neighbouring newline also pins
  // the row's width.
  EXPECT_EQ(text.substr(0, top.size() + 1), top + "\n");
  EXPECT_EQ(text.substr(text.size() - bottom.size() - 1), "\n" + bottom);
}

TEST_F(MatrixTest, TestPattern) {
  m_->AddTestBlocks();
  EXPECT_EQ(Picture(*m_, 7, 0), (std::vector<std::string>{
                                    "..........",
                                    "..######..",
                                    "..######..",
                                    "..######..",
                                    "#########.",
                                    "#########.",
                                    "#########.",
                                    "#########.",
                                }));
  // Picture shows both colours as the same character, so the colours are checked cell by cell
  // here.
  struct Case {
    std::int32_t x, y;
    Block want;
  };
  const Case cases[] = {
      {0, 2, BlockSolidMagenta}, {8, 2, BlockSolidMagenta}, {0, 1, BlockSolidYellow},
      {4, 4, BlockSolidYellow},  {3, 5, BlockSolidMagenta}, {7, 6, BlockSolidMagenta},
      {2, 5, BlockSolidYellow},  {6, 6, BlockSolidYellow},  {5, 4, BlockSolidYellow},
  };
  for (const auto& c : cases) EXPECT_EQ(m_->Block(c.x, c.y), c.want) << c.x << "," << c.y;
}

// Reports from a hostile peer: Replace, the overlay and Render must cope with each, and a
// piece that cannot be real is stored as none.
TEST(MatrixHostileReportTest, ReplaceAndDrawSurvive) {
  auto piece = [](Mino shape, std::int32_t x, std::int32_t y) { return NewPiece(shape, x, y); };
  Mino many;
  // Fills rows of ten upwards, 500 rows in all, so the points are distinct and every column is
  // valid; the number of points and the height are what make it unreal.
  for (int i = 0; i < 5000; ++i) many.Points.push_back({i % 10, i / 10});
  const Mino edge{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
  struct Case {
    const char* name;
    std::vector<Block> cells;
    std::shared_ptr<Piece> p;
    bool piece_kept;
  };
  // Codes 16 and -1 lie just outside the valid range and the other two are the 32-bit limits.
  // Cells 0 to 3 begin the bottom row, so they show up in the rendered text; cell 239 is in the
  // buffer and can only be checked in M.
  std::vector<Block> odd(240, BlockEmpty);
  odd[0] = static_cast<Block>(16);
  odd[1] = static_cast<Block>(-1);
  odd[2] = static_cast<Block>(INT32_MAX);
  odd[3] = static_cast<Block>(INT32_MIN);
  odd[239] = static_cast<Block>(99);
  // A piece slightly off the field is kept, since one can stick out without being absurd, while a
  // distant one is dropped. The position counts by itself: an empty shape has no cell to be out of
  // range, yet it is dropped when it is far above.
  const Case cases[] = {
      {"cell codes outside 0..15", odd, piece(kT, 4, 10), true},
      {"thousands of points", odd, piece(many, 0, 0), false},
      {"position near the top limit", odd, piece(kT, INT32_MAX, INT32_MAX), false},
      {"position near the bottom limit", odd, piece(kT, INT32_MIN, INT32_MIN), false},
      {"points near the limits", odd, piece(edge, 0, 0), false},
      {"far above", odd, piece(kO, 4, 1000000), false},
      {"empty shape far above", odd, piece(Mino{}, 4, 2000000000), false},
      {"empty shape on the field", odd, piece(Mino{}, 4, 12), true},
      {"partly off the field", odd, piece(kT, -2, 30), true},
      {"too few cells", std::vector<Block>(7, BlockGarbage), piece(kT, 4, 10), true},
      {"too many cells", std::vector<Block>(4096, BlockGarbage), piece(kT, 4, 10), true},
      {"no cells, no piece", {}, nullptr, false},
  };
  for (const auto& c : cases) {
    auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
    auto report = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
    report->M = c.cells;
    report->P = c.p;
    m->Replace(*report);
    EXPECT_EQ(m->P != nullptr, c.piece_kept) << c.name;
    EXPECT_EQ(m->M.size(), 240u) << c.name;
    {
      std::lock_guard lock(*m);
      // A kept piece may still lie partly outside, so the draws can fail. Their results are
      // ignored because this loop only checks that every call returns and the sizes hold.
      m->ClearOverlayL();
      (void)m->DrawGhostPieceL();
      (void)m->DrawActivePieceL();
    }
    const std::string text = m->Render();
    // The text keeps its 20 rows whatever the report contained, even when its cell list had the
    // wrong length.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19) << c.name;
    (void)m->SpawnLocation(m->P.get());
  }
  // The piece of the odd cells case is drawn; the odd codes print as "?".
  auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
  auto report = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  report->M = odd;
  m->Replace(*report);
  const std::string text = m->Render();
  EXPECT_EQ(text.substr(text.size() - 10), "????      ");
  // Codes outside the valid range are all stored as one marker, while valid ones such as the empty
  // cell 4 pass through unchanged.
  EXPECT_EQ(m->M[2], kUnknownBlock) << "kept short for the relay";
  EXPECT_EQ(m->M[239], kUnknownBlock);
  EXPECT_EQ(m->M[4], BlockEmpty);
}

TEST(MatrixHostileReportTest, PieceSetDirectlyCannotDriveLoops) {
  // Bypassing Replace: the ghost descent and the fit tests stay bounded and in range.
  struct Case {
    const char* name;
    Mino shape;
    Point at;
    Point spawn;  // the spawn rule ignores where the piece is
  };
  // Sums of position and point must be wider than 32 bits: the third case adds INT32_MAX to
  // INT32_MAX, which is 4294967294. Stepping down row by row from INT32_MAX would take about two
  // billion steps, so the descent needs a bounded start. An empty shape has width 0 and so spawns
  // at 10 / 2 = 5.
  const Case cases[] = {
      {"empty shape at the top limit", Mino{}, {4, INT32_MAX}, {5, 20}},
      {"empty shape at the bottom limit", Mino{}, {4, INT32_MIN}, {5, 20}},
      {"shape at the limits",
       Mino{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}},
       {INT32_MAX, INT32_MIN},
       {-1, -1}},
      {"piece far to the left", kT, {INT32_MIN, 5}, {4, 20}},
  };
  for (const auto& c : cases) {
    auto m = NewMatrix(10, 20, 4, {}, {}, MatrixPlayfield, nullptr);
    m->P = NewPiece(c.shape, c.at.X, c.at.Y);
    std::lock_guard lock(*m);
    // An empty shape draws nothing and succeeds; any cell off the field is an error.
    EXPECT_EQ(m->DrawGhostPieceL().has_value(), c.shape.empty()) << c.name;
    EXPECT_EQ(m->DrawActivePieceL().has_value(), c.shape.empty()) << c.name;
    // Even the failing draws leave the overlay untouched, because in these cases no point before
    // the failing one lies on the field.
    EXPECT_EQ(std::count(m->O.begin(), m->O.end(), BlockEmpty), 240) << c.name;
    EXPECT_EQ(m->SpawnLocationL(m->P.get()), c.spawn) << c.name;
  }
}

}  // namespace
}  // namespace quadrel::mino
