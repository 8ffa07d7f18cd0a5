#include "pkg/mino/matrix.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/mino/matrix_json.h"
#include "pkg/mino/matrix_testing.h"

namespace quadrel::mino {
namespace {

using namespace quadrel::mino::testing;
using namespace std::chrono_literals;

// The timers (lock delay, garbage tick, fade) run on one thread while the player, the
// sender and the screen use the playfield from another; every path takes the lock for its
// step. Run under ThreadSanitizer this shows the locking is complete.
TEST(MatrixConcurrencyTest, TimersAndPlayerShareThePlayfield) {
  auto clk = std::make_shared<clock::ManualClock>();
  std::atomic<int> events{0};
  auto m = NewMatrix(
      10, 20, 4, [&](event::AnyEvent) { events.fetch_add(1, std::memory_order_relaxed); },
      [](event::DrawObject) {}, MatrixPlayfield, clk);
  m->SetMoveSink([] {});
  m->AttachBag(NewBag(7, Generate(4).value(), 10));
  ASSERT_TRUE(m->TakePiece());
  m->HandleReceiveGarbage();

  std::atomic<bool> done{false};
  std::thread timers([&] {
    for (int i = 0; i < 3000; ++i) clk->Advance(7ms);
    done = true;
  });
  std::thread screen([&] {
    while (!done) {
      {
        std::lock_guard lock(*m);
        m->ClearOverlayL();
        (void)m->DrawGhostPieceL();
        (void)m->DrawActivePieceL();
      }
      (void)m->Render();
      (void)MarshalJSON(*m);
    }
  });
  for (int i = 0; !done; ++i) {
    m->MovePiece(i % 3 == 0 ? -1 : 1, 0);
    m->RotatePiece(1, i % 2);
    m->LowerPiece();
    if (i % 40 == 0) m->HardDropPiece();
    if (i % 25 == 0) m->AddPendingGarbage(1);
    if (i % 300 == 299) {
      m->SetGameOver();
      std::this_thread::yield();
      m->Reset();
      m->TakePiece();
    }
  }
  timers.join();
  screen.join();

  // Whatever interleaving happened, the cells hold only the codes of the game.
  std::lock_guard lock(*m);
  for (Block b : m->M) EXPECT_TRUE(b >= BlockEmpty && b <= BlockSolidOrange) << b;
  EXPECT_EQ(m->M.size(), 240u);
}

}  // namespace
}  // namespace quadrel::mino
