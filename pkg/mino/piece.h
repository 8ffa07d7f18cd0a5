#pragma once
// A shape placed at a position: the falling piece, the preview piece, the title's pieces.
// Turns are true rotations about a fixed centre, done with per-state pivot points, and a
// turn back to state 0 restores the dealt cells exactly.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>

#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/mino/block.h"
#include "pkg/mino/mino.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {

inline constexpr int kRotateCW = 0;
inline constexpr int kRotateCCW = 1;
// Lock-delay resets a piece may take while landing.
inline constexpr int kMaxLockResets = 15;

using Pivots = std::array<Point, 4>;  // indexed by rotation state 0..3
// Pivots of every shape that is not one of the seven: turns about (0,0) of the
// origin-moved shape.
extern const Pivots kPivotsDefault;

// Locking: Rotate, ApplyRotation, ApplyReset and SetLocation take the piece's lock for
// their whole run and call nothing that locks; the ...L forms expect it held. Lock order:
// a playfield's lock before its piece's lock, never the reverse. The fields are guarded
// by the lock whenever the piece is shared; a piece read from the wire is only drawn.
class Piece {
 public:
  Piece() = default;
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;

  // The playfield cell at which the shape's (0,0) lies.
  Point Position;
  // The cells relative to Position; after a turn they may hold negative coordinates.
  Mino Shape;
  Block Ghost = BlockEmpty;
  Block Solid = BlockEmpty;
  // 0 as dealt, +1 per clockwise quarter turn, modulo 4.
  std::int32_t Rotation = 0;

  // The shape as dealt (never written after NewPiece) and the shared pivot tables.
  Mino original;
  const Pivots* pivotsCW = &kPivotsDefault;
  const Pivots* pivotsCCW = &kPivotsDefault;

  // Lock-delay bookkeeping of the playfield's landing rules.
  std::int32_t resets = 0;
  clock::TimePoint lastReset{};
  bool landing = false;
  bool landed = false;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  base::OwnedMutex& Mutex() { return mu_; }
  // Aborts unless the calling thread holds the lock (lock-check builds; see owned_mutex.h).
  void AssertHeld(std::source_location where = std::source_location::current()) const {
    mu_.AssertHeld(where);
  }

  // The shape after n quarter turns (direction kRotateCW or kRotateCCW; anything but
  // kRotateCCW counts as clockwise). Changes nothing on the piece. n == 0 gives the
  // current shape; n < 0 gives the current shape moved to the origin.
  Mino Rotate(int n, int direction);
  Mino RotateL(int n, int direction) const;
  // Records n quarter turns in Rotation (kept in 0..3 for any n).
  void ApplyRotation(int n, int direction);
  void ApplyRotationL(int n, int direction);
  // While landing and below kMaxLockResets: counts a reset and stamps lastReset = now.
  void ApplyReset(clock::TimePoint now);
  void ApplyResetL(clock::TimePoint now);
  void SetLocation(std::int32_t x, std::int32_t y);
  void SetLocationL(std::int32_t x, std::int32_t y);

 private:
  base::OwnedMutex mu_;
};

// A new piece at (x, y) with Shape and original both points, Rotation 0; colours and
// pivots chosen by the normal form of points (the seven rank-4 shapes have their own,
// every other shape is yellow with the default pivots).
std::shared_ptr<Piece> NewPiece(const Mino& points, std::int32_t x, std::int32_t y);

}  // namespace quadrel::mino
