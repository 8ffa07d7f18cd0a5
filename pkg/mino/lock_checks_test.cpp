// Every operation of the engine that expects its caller to hold a lock checks it: without
// the lock it aborts and names itself; with the lock it runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "pkg/base/owned_mutex.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/mino/piece.h"
#include "pkg/mino/piece_json.h"

#if QUADREL_LOCK_CHECKS

namespace quadrel::mino {
namespace {

// Four cells in a row. As the bag's only shape it makes every cycle one shape long, so each Take
// also shuffles.
const Mino kBar{{0, 0}, {1, 0}, {2, 0}, {3, 0}};

// One operation paired with the way to take and release the lock it expects.
struct LockedCall {
  std::string name;  // as the failure names it
  std::function<void()> lock;
  std::function<void()> unlock;
  std::function<void()> call;
};

// Ties a call to the lock that guards it. Only a reference to l is captured, so l must outlive the
// returned value; a Matrix and a bare mutex both fit because both offer lock and unlock.
template <typename Lockable>
LockedCall Under(Lockable& l, std::string name, std::function<void()> call) {
  return {std::move(name), [&l] { l.lock(); }, [&l] { l.unlock(); }, std::move(call)};
}

TEST(LockChecksDeathTest, EngineOperationsNeedTheirLock) {
  // The child of each death test starts the test program afresh instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Empty sinks and a null clock: the calls below report to nobody and schedule nothing.
  auto m = NewMatrix(kPlayfieldWidth, kPlayfieldHeight, kPlayfieldBuffer, {}, {}, MatrixPlayfield,
                     nullptr);
  auto bag = NewBag(1, {kBar}, kPlayfieldWidth);
  m->AttachBag(bag);
  // Without an active piece, movePiece and the two piece-drawing calls would return early even
  // with the lock held.
  ASSERT_TRUE(m->TakePiece());
  const auto piece = m->P;  // kept: takePiece and the landing replace the active piece
  Piece& p = *piece;
  std::string out;

  // The locked calls run in this order on one matrix, so each case starts from the state the
  // earlier ones left behind.
  const std::vector<LockedCall> cases = {
      Under(*m, "Matrix::canAddAt", [&] { m->canAddAt(p, 0, 0); }),
      Under(*m, "Matrix::add",
            [&] {
              (void)m->add(p, BlockGarbage, Point{0, 0}, true);
            }),
      Under(*m, "Matrix::SpawnLocationL", [&] { m->SpawnLocationL(&p); }),
      Under(*m, "Matrix::takePiece", [&] { m->takePiece(); }),
      Under(*m, "Matrix::movePiece", [&] { m->movePiece(1, 0); }),
      Under(*m, "Matrix::ClearOverlayL", [&] { m->ClearOverlayL(); }),
      Under(*m, "Matrix::DrawGhostPieceL", [&] { (void)m->DrawGhostPieceL(); }),
      Under(*m, "Matrix::DrawActivePieceL", [&] { (void)m->DrawActivePieceL(); }),
      Under(*m, "Matrix::Draw", [&] { m->Draw(); }),
      Under(*m, "Matrix::Moved", [&] { m->Moved(); }),
      Under(*m, "Matrix::landPiece", [&] { m->landPiece(); }),
      Under(*m, "Matrix::finishLandingPiece", [&] { m->finishLandingPiece(); }),
      Under(*m, "Matrix::clearFilled", [&] { m->clearFilled(); }),
      Under(*m, "Matrix::addToCombo", [&] { m->addToCombo(1); }),
      Under(*m, "Matrix::addGarbage", [&] { m->addGarbage(1); }),
      Under(*m, "Matrix::ClearL", [&] { m->ClearL(); }),
      Under(*m, "MarshalMatrixL", [&] { MarshalMatrixL(*m); }),
      Under(*m, "AppendMatrixJSONL", [&] { AppendMatrixJSONL(*m, out); }),
      Under(p.Mutex(), "Piece::RotateL", [&] { p.RotateL(1, kRotateCW); }),
      Under(p.Mutex(), "Piece::ApplyRotationL", [&] { p.ApplyRotationL(1, kRotateCW); }),
      Under(p.Mutex(), "Piece::ApplyResetL", [&] { p.ApplyResetL(clock::TimePoint{}); }),
      Under(p.Mutex(), "Piece::SetLocationL", [&] { p.SetLocationL(4, 20); }),
      Under(p.Mutex(), "PieceToJsonL", [&] { PieceToJsonL(p); }),
      Under(bag->Mutex(), "Bag::TakeL", [&] { bag->TakeL(); }),
      Under(bag->Mutex(), "Bag::NextL", [&] { bag->NextL(); }),
      Under(bag->Mutex(), "Bag::GarbageHoleL", [&] { bag->GarbageHoleL(); }),
  };
  for (const auto& c : cases) {
    // The unlocked call dies in a child process, so the objects here stay unchanged for the locked
    // call that follows. The escaped parenthesis closes the name: a failure in Matrix::addToCombo
    // cannot pass for one in Matrix::add.
    EXPECT_DEATH(c.call(), c.name + "\\(.*does not hold the lock") << c.name;
    c.lock();
    c.call();
    c.unlock();
  }
}

}  // namespace
}  // namespace quadrel::mino

#endif  // QUADREL_LOCK_CHECKS
