/*
 * Checks how a piece is dealt, turned, reset and moved. Shapes supplies the seven dealt shapes by
 * letter, and Turn makes one full move by storing the rotated cells and then recording the state.
 * The rotation tests compare each state with a table of cells, in both directions, and check that
 * state 0 gives back the dealt cells. The remaining tests cover large and negative turn counts and
 * the limit on lock resets.
 */
#include "pkg/mino/piece.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "pkg/clock/manual_clock.h"

namespace quadrel::mino {
namespace {

using namespace std::chrono_literals;

// The seven rank-4 shapes by letter, as Generate deals them.
std::map<char, Mino> Shapes() {
  // Letters are matched to shapes by position, so this relies on the order in which Generate
  // returns them; another order would put shapes under the wrong letters and fail the colour test.
  auto four = Generate(4);
  EXPECT_TRUE(four.has_value());
  std::map<char, Mino> out;
  const char letters[] = "TSJOZLI";
  for (std::size_t i = 0; i < four->size(); ++i) out[letters[i]] = (*four)[i];
  return out;
}

// Both ends are included: Row(0, 3, 0) has four cells.
Mino Row(std::int32_t x0, std::int32_t x1, std::int32_t y) {
  Mino m;
  for (std::int32_t x = x0; x <= x1; ++x) m.Points.push_back({x, y});
  return m;
}
Mino Column(std::int32_t x, std::int32_t y0, std::int32_t y1) {
  Mino m;
  for (std::int32_t y = y0; y <= y1; ++y) m.Points.push_back({x, y});
  return m;
}

TEST(NewPieceTest, ColoursAndPivotsByShape) {
  struct Case {
    char letter;
    Block solid, ghost;
  };
  const Case cases[] = {
      {'I', BlockSolidCyan, BlockGhostCyan},   {'O', BlockSolidYellow, BlockGhostYellow},
      {'J', BlockSolidBlue, BlockGhostBlue},   {'L', BlockSolidOrange, BlockGhostOrange},
      {'S', BlockSolidGreen, BlockGhostGreen}, {'T', BlockSolidMagenta, BlockGhostMagenta},
      {'Z', BlockSolidRed, BlockGhostRed},
  };
  auto shapes = Shapes();
  for (const Case& c : cases) {
    auto p = NewPiece(shapes[c.letter], 4, 20);
    EXPECT_EQ(p->Solid, c.solid) << c.letter;
    EXPECT_EQ(p->Ghost, c.ghost) << c.letter;
    EXPECT_EQ(p->Position, (Point{4, 20}));
    EXPECT_EQ(p->Shape, shapes[c.letter]);
    EXPECT_EQ(p->original, shapes[c.letter]);
    EXPECT_EQ(p->Rotation, 0);
    // A table of its own shows that the shape was recognised; yellow alone would not, as O and
    // unknown shapes share it.
    EXPECT_NE(p->pivotsCW, &kPivotsDefault) << c.letter;
    EXPECT_FALSE(p->landing || p->landed || p->resets != 0);
  }
}

// A shape that is not one of the seven is yellow and turns about (0,0) of its
// origin-moved shape.
TEST(NewPieceTest, OtherShapesAreYellowWithDefaultPivots) {
  auto p = NewPiece(Mino{{3, 5}, {4, 5}}, 0, 0);
  EXPECT_EQ(p->Solid, BlockSolidYellow);
  EXPECT_EQ(p->Ghost, BlockGhostYellow);
  EXPECT_EQ(p->pivotsCW, &kPivotsDefault);
  EXPECT_EQ(p->pivotsCCW, &kPivotsDefault);
  // Moved to the origin the cells are (0,0) and (1,0). With pivot (0,0) a clockwise turn maps
  // (x,y) to (y,-x), giving (0,-1) for the second cell; counter-clockwise maps to (-y,x), giving
  // (0,1).
  EXPECT_EQ(p->Rotate(1, kRotateCW), (Mino{{0, 0}, {0, -1}}));
  EXPECT_EQ(p->Rotate(1, kRotateCCW), (Mino{{0, 0}, {0, 1}}));

  auto empty = NewPiece(Mino{}, 0, 0);
  // An empty shape matches no known form, so it takes the same defaults, and turning it loops over
  // no cells.
  EXPECT_EQ(empty->Solid, BlockSolidYellow);
  EXPECT_TRUE(empty->Rotate(1, kRotateCW).empty());
}

void Turn(Piece& p, int direction) {
  // The order matters: Rotate reads Rotation to choose the pivot, so recording the turn first
  // would use the pivot of the next state.
  p.Shape = p.Rotate(1, direction);
  p.ApplyRotation(1, direction);
}

// The cells of each rotation state relative to the position; state 1 follows one
// clockwise turn, state 3 one counter-clockwise turn.
TEST(RotateTest, StatesOfEveryShapeBothWays) {
  struct Case {
    char letter;
    Mino states[4];
  };
  // For I, the clockwise pivot of state 0 is (1,-2) and a cell (x,y) goes to (y+2, 1-x). The row
  // (0,0) to (3,0) thus becomes (2,1), (2,0), (2,-1), (2,-2), which is Column(2, -2, 1).
  const Case cases[] = {
      {'I', {Row(0, 3, 0), Column(2, -2, 1), Row(0, 3, -1), Column(1, -2, 1)}},
      {'O',
       {{{0, 0}, {1, 0}, {0, 1}, {1, 1}},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}}}},
      {'T',
       {{{0, 0}, {1, 0}, {2, 0}, {1, 1}},
        {{1, -1}, {1, 0}, {1, 1}, {2, 0}},
        {{0, 0}, {1, 0}, {2, 0}, {1, -1}},
        {{1, -1}, {1, 0}, {1, 1}, {0, 0}}}},
      {'J',
       {{{0, 0}, {1, 0}, {2, 0}, {0, 1}},
        {{1, -1}, {1, 0}, {1, 1}, {2, 1}},
        {{0, 0}, {1, 0}, {2, 0}, {2, -1}},
        {{1, -1}, {1, 0}, {1, 1}, {0, -1}}}},
      {'L',
       {{{0, 0}, {1, 0}, {2, 0}, {2, 1}},
        {{1, -1}, {1, 0}, {1, 1}, {2, -1}},
        {{0, 0}, {1, 0}, {2, 0}, {0, -1}},
        {{1, -1}, {1, 0}, {1, 1}, {0, 1}}}},
      {'S',
       {{{0, 0}, {1, 0}, {1, 1}, {2, 1}},
        {{1, 0}, {1, 1}, {2, 0}, {2, -1}},
        {{0, -1}, {1, -1}, {1, 0}, {2, 0}},
        {{0, 0}, {0, 1}, {1, 0}, {1, -1}}}},
      {'Z',
       {{{0, 1}, {1, 1}, {1, 0}, {2, 0}},
        {{2, 1}, {2, 0}, {1, 0}, {1, -1}},
        {{0, 0}, {1, 0}, {1, -1}, {2, -1}},
        {{1, 1}, {1, 0}, {0, 0}, {0, -1}}}},
  };
  auto shapes = Shapes();
  for (const Case& c : cases) {
    for (int direction : {kRotateCW, kRotateCCW}) {
      auto p = NewPiece(shapes[c.letter], 4, 20);
      EXPECT_EQ(p->Shape.String(), c.states[0].String()) << c.letter;
      for (int turn = 1; turn <= 4; ++turn) {
        Turn(*p, direction);
        // Counter-clockwise the states run 3, 2, 1, 0: turn 1 gives 4-1 = 3, and turn 4 gives 4-0
        // = 4, which the outer modulo brings to 0.
        const int state = direction == kRotateCW ? turn % 4 : (4 - turn % 4) % 4;
        EXPECT_EQ(p->Rotation, state) << c.letter << " turn " << turn;
        // The strings are compared because a turn changes the order of cells: T's first cell (0,0)
        // goes to (1,1), which the table lists third.
        EXPECT_EQ(p->Shape.String(), c.states[state].String())
            << c.letter << " direction " << direction << " turn " << turn;
        EXPECT_EQ(p->Position, (Point{4, 20}));
      }
      // A full turn gives back exactly the dealt cells, in their order.
      EXPECT_EQ(p->Shape, shapes[c.letter]) << c.letter;
    }
    auto p = NewPiece(shapes[c.letter], 0, 0);
    Turn(*p, kRotateCW);
    // Counter-clockwise from state 1 leads to state 0, where Rotate returns the dealt cells
    // without using a pivot.
    Turn(*p, kRotateCCW);
    EXPECT_EQ(p->Shape, shapes[c.letter]) << c.letter;
    EXPECT_EQ(p->Rotation, 0);
  }
}

TEST(RotateTest, ChangesNothingOnThePiece) {
  auto p = NewPiece(Shapes()['T'], 4, 20);
  Turn(*p, kRotateCW);
  const Mino before = p->Shape;
  // Zero turns return the current, turned shape, not the dealt one.
  EXPECT_EQ(p->Rotate(0, kRotateCW), before);
  EXPECT_NE(p->Rotate(1, kRotateCCW), before);
  EXPECT_EQ(p->Shape, before);
  EXPECT_EQ(p->Rotation, 1);
  EXPECT_EQ(p->original, Shapes()['T']);
}

// Beyond eight turns only the count modulo 4 matters; the shortcut must agree with
// turning one by one.
TEST(RotateTest, ManyTurnsAgreeWithFewer) {
  auto p = NewPiece(Shapes()['L'], 0, 0);
  Turn(*p, kRotateCW);
  for (int direction : {kRotateCW, kRotateCCW}) {
    for (int n = 9; n <= 12; ++n) {
      // Rotate cuts 9, 10, 11 and 12 to 5, 6, 7 and 4, while the right side runs 5 to 8 turns
      // uncut. So 12 checks that four and eight turns give the same cells.
      EXPECT_EQ(p->Rotate(n, direction), p->Rotate(n - 4, direction)) << n;
    }
    // INT32_MAX is 3 modulo 4, so it is cut to 4 + 3 = 7 turns.
    EXPECT_EQ(p->Rotate(INT32_MAX, direction), p->Rotate(7, direction));
  }
}

TEST(ApplyRotationTest, StaysInZeroToThree) {
  struct Case {
    std::int32_t from;
    int n, direction;
    std::int32_t want;
  };
  // 1 + INT32_MAX and the negated INT32_MIN both reach 2^31, which needs the 64-bit sum and is 0
  // modulo 4. From -5 with no turn the remainder -1 is lifted to 3. Direction 7 is not kRotateCCW
  // and so counts as clockwise.
  const Case cases[] = {
      {0, 1, kRotateCCW, 3},         {0, 1, kRotateCW, 1},  {3, 1, kRotateCW, 0},
      {0, 5, kRotateCCW, 3},         {2, 7, kRotateCW, 1},  {1, INT32_MAX, kRotateCW, 0},
      {0, INT32_MIN, kRotateCCW, 0}, {-5, 0, kRotateCW, 3}, {0, 1, 7, 1},
  };
  for (const Case& c : cases) {
    Piece p;
    p.Rotation = c.from;
    p.ApplyRotation(c.n, c.direction);
    EXPECT_EQ(p.Rotation, c.want) << c.from << " " << c.n << " " << c.direction;
  }
}

TEST(ApplyResetTest, OnlyWhileLandingAndAtMostFifteen) {
  auto clock = std::make_shared<clock::ManualClock>();
  auto p = NewPiece(Shapes()['T'], 4, 20);
  // Not landing yet, so neither the count nor the stamp may change.
  p->ApplyReset(clock->Now());
  EXPECT_EQ(p->resets, 0);
  EXPECT_EQ(p->lastReset, clock::TimePoint{});

  p->landing = true;
  clock::TimePoint fifteenth{};
  for (int i = 1; i <= 15; ++i) {
    // Moving the clock each time makes every stamp new, so a reset that failed to update lastReset
    // would show.
    clock->Advance(10ms);
    p->ApplyReset(clock->Now());
    EXPECT_EQ(p->resets, i);
    EXPECT_EQ(p->lastReset, clock->Now());
    fifteenth = clock->Now();
  }
  clock->Advance(10ms);
  // The sixteenth call must leave the stamp as well as the count; a later lastReset would mean the
  // reset had still taken effect.
  p->ApplyReset(clock->Now());
  EXPECT_EQ(p->resets, 15);
  EXPECT_EQ(p->lastReset, fifteenth);
}

TEST(SetLocationTest, MovesOnlyThePosition) {
  auto p = NewPiece(Shapes()['S'], 4, 20);
  // The shape's cells are relative to the position, so a move, even to a negative column, leaves
  // them alone.
  p->SetLocation(-2, 7);
  EXPECT_EQ(p->Position, (Point{-2, 7}));
  EXPECT_EQ(p->Shape, Shapes()['S']);
}

}  // namespace
}  // namespace quadrel::mino
