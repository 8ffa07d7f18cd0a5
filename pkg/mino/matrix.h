#pragma once
// One playfield: the cells, the overlay on which the falling piece and its ghost are drawn,
// the active piece, the bag, the combo and garbage counters, and the sinks through which the
// playfield tells the game and the screens what happened.
//
// Locking. Every Matrix has one mutex guarding every field below. Operations named ...L
// expect the caller to hold it, and so do the lower-case rules that keep their established
// names (canAddAt, add, takePiece, movePiece, landPiece, finishLandingPiece, clearFilled,
// addToCombo, addGarbage); the others take it for their whole run, except those marked "no
// lock", which the caller runs either under the lock or on a matrix nobody else can reach.
// Lock order: a game's lock, then a matrix's, then that matrix's piece or bag.
//
// Sinks. Events, moves and redraw requests are handed to sinks while the lock is held, from
// the caller's thread or the clock's; a sink must not block and must not take this matrix's
// lock or the game's (the caller of MovePiece may hold the game's lock). The game posts
// events to its strand in FIFO order; redraws are coalesced by the screen.
//
// Time. Every timed rule (lock delay, garbage tick, fade) runs on the injected clock; each
// callback takes the lock for one step only. Without a clock nothing is scheduled (a
// playfield read from the wire has none). Timers hold only a weak reference, and every
// timer ends with the matrix (Terminate or destruction); Reset ends those of the match.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/owned_mutex.h"
#include "pkg/clock/clock.h"
#include "pkg/event/draw.h"
#include "pkg/event/event.h"
#include "pkg/mino/bag.h"
#include "pkg/mino/block.h"
#include "pkg/mino/piece.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {

// Sizes of a player's playfield; every peer assumes them for a received playfield.
inline constexpr std::int32_t kPlayfieldWidth = 10;
inline constexpr std::int32_t kPlayfieldHeight = 20;
inline constexpr std::int32_t kPlayfieldBuffer = 4;

// Timing of the landing, garbage and game-over rules.
inline constexpr clock::Duration kLockDelay = std::chrono::milliseconds(500);
inline constexpr clock::Duration kLockDelayTick = std::chrono::milliseconds(100);
inline constexpr clock::Duration kGarbageGrace = std::chrono::milliseconds(1500);
inline constexpr clock::Duration kGarbageTick = std::chrono::milliseconds(500);
inline constexpr clock::Duration kFadeStep = std::chrono::milliseconds(7);
inline constexpr clock::Duration kSpeedWindow = std::chrono::seconds(120);

// What a reported cell code outside 0..15 is kept as: unknown, so it prints as "?".
inline constexpr Block kUnknownBlock = static_cast<Block>(16);

// A reported piece with more points than this (the rank of every game) is stored as none.
inline constexpr std::size_t kMaxReportedPiecePoints = 4;

// Receives a value whenever the piece moved down or a new piece began (the game's gravity
// timer restarts on each). Same rules as the other sinks.
using MoveSink = std::function<void()>;

// Index of cell (x, y) in a matrix w wide: x + y*w. Needs 0 <= x < w and y >= 0, else
// "failed to retrieve index for %d,%d width %d: invalid coordinates".
std::expected<std::size_t, Error> I(std::int64_t x, std::int64_t y, std::int64_t w);

// fibonacci(0) = 0, fibonacci(1) = 1, fibonacci(n) = fibonacci(n-2) + fibonacci(n-1);
// 0 for negative n. Recursive; callers pass at most 7.
std::int64_t fibonacci(std::int64_t n);

class Matrix : public std::enable_shared_from_this<Matrix> {
  struct Token {};
  friend std::shared_ptr<Matrix> NewMatrix(std::int32_t, std::int32_t, std::int32_t,
                                           event::EventSink, event::DrawSink, MatrixType,
                                           std::shared_ptr<clock::Clock>);

 public:
  // Use NewMatrix: timers need the matrix owned by a shared_ptr.
  Matrix(Token, std::int32_t w, std::int32_t h, std::int32_t b, event::EventSink events,
         event::DrawSink draw, MatrixType type, std::shared_ptr<clock::Clock> clk);
  ~Matrix();
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  // --- Fields, guarded by the lock. Those marked "travels" are a playfield's wire form.
  std::int32_t W = 0;  // columns
  std::int32_t H = 0;  // visible rows
  std::int32_t B = 0;  // buffer rows above, where pieces enter
  // Cells, W*(H+B), cell (x, y) at x + y*W, row 0 at the bottom. Travels.
  std::vector<mino::Block> M;
  // Overlay of the same size: ghost and active piece, for display only.
  std::vector<mino::Block> O;
  std::shared_ptr<mino::Bag> Bag;
  std::shared_ptr<Piece> P;           // the active piece, or none. Travels.
  std::string PlayerName;             // travels
  MatrixType Type = MatrixPlayfield;  // travels
  std::int64_t Combo = 0;             // travels
  clock::TimePoint ComboStart{};
  clock::TimePoint ComboEnd{};
  std::int64_t PendingGarbage = 0;
  clock::TimePoint PendingGarbageTime{};
  std::int64_t LinesCleared = 0;     // travels; nothing increments it
  std::int64_t GarbageSent = 0;      // travels; set by the game from the server's count
  std::int64_t GarbageReceived = 0;  // travels; likewise
  std::int64_t Speed = 0;            // pieces per minute; travels
  bool GameOver = false;             // travels
  // This match's pieces locked in and rows cleared, counted where the playfield is played (a
  // peer's report carries neither). Reset clears both.
  std::int64_t MatchPieces = 0;
  std::int64_t MatchLines = 0;

  // --- Lock.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  // BasicLockable, for std::lock_guard / std::scoped_lock.
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }
  // Aborts unless the calling thread holds the lock (lock-check builds; see owned_mutex.h).
  void AssertHeld(std::source_location where = std::source_location::current()) const {
    mu_.AssertHeld(where);
  }

  // --- Sinks (each takes the lock). Any may be empty.
  void SetDrawSink(event::DrawSink sink);
  void SetMoveSink(MoveSink sink);
  // The clock's monotonic now (the zero time without a clock). No lock.
  clock::TimePoint Now() const;

  // --- Cells. No lock.
  // The overlay's code at (x, y) when not empty, else the cell's; BlockEmpty outside.
  mino::Block Block(std::int64_t x, std::int64_t y) const;
  // Writes block into M (or O when overlay) when (x, y) is inside and that cell is empty.
  bool SetBlock(std::int64_t x, std::int64_t y, mino::Block block, bool overlay);
  // The cell (not the overlay) at p is empty; false outside.
  bool Empty(Point p) const;
  bool ValidPoint(std::int64_t x, std::int64_t y) const;
  // Every cell of row y is filled (overlay ignored); false for a row outside.
  bool LineFilled(std::int64_t y) const;

  // --- Fit test and adding cells. False / nothing written when GameOver is set.
  bool CanAddAt(const Piece& piece, Point at);
  bool canAddAt(const Piece& piece, std::int64_t x, std::int64_t y) const;
  // Writes block into the cells the piece's shape covers at `at`. Errors:
  // "failed to add to matrix at %s: point %s out of bounds (%d, %d)" and
  // "failed to add to matrix at %s: point %s already contains %s" (M only; the overlay is
  // overwritten). Cells written before a failing point stay written.
  std::expected<void, Error> Add(const Piece& piece, mino::Block block, Point at, bool overlay);
  std::expected<void, Error> add(const Piece& piece, mino::Block block, Point at, bool overlay);

  // --- Pieces.
  // Where a new piece enters: column W/2 - width/2, the first free row of H .. H+B-2;
  // (-1, -1) for none or when no row is free.
  Point SpawnLocation(const Piece* piece);
  Point SpawnLocationL(const Piece* piece) const;
  // Deals the next shape from the bag as the active piece. True without doing anything for
  // a matrix that is not a playfield; false when game over, without bag, or when the piece
  // has no room (the player is out; P stays as it was).
  bool TakePiece();
  bool takePiece();
  bool AttachBag(std::shared_ptr<mino::Bag> bag);
  // Moves the active piece by (dx, dy) if it fits: takes a lock-delay reset, starts landing
  // when it rests, signals a move when dy < 0, asks for a redraw.
  bool MovePiece(std::int32_t dx, std::int32_t dy);
  bool movePiece(std::int32_t dx, std::int32_t dy);
  // Turns the active piece, trying the offsets (0,0), (-1,0), (1,0), (0,-1), (-1,-1),
  // (1,-1), (-2,0), (2,0) in that order. Never starts landing, never signals a move.
  bool RotatePiece(int turns, int direction);

  // --- Overlay and display.
  void ClearOverlayL();
  // The ghost: the piece dropped straight down (at most H+B rows), with its Ghost code.
  // Error "failed to draw ghost piece: %s". Nothing for a non-playfield, game over or
  // no piece.
  std::expected<void, Error> DrawGhostPieceL();
  // The active piece at its position with its Solid code. Error
  // "failed to draw active piece: %s".
  std::expected<void, Error> DrawActivePieceL();
  // Asks for a redraw of the player's playfield. Lock held (reads the sink).
  void Draw() const;
  // Signals a move. Lock held (reads the sink).
  void Moved() const;
  void Clear();
  void ClearL();
  // The visible rows, top first, one character per cell (overlay first), joined by line
  // feeds with none at the end.
  std::string Render() const;
  // A fixed pattern of yellow and magenta cells in rows 0-6 (debugging aid). No lock.
  void AddTestBlocks();

  // Ready for a new match: not game over, no piece, no landings or speed, no match counts, no
  // pending garbage, cells and overlay empty; ends the match's timers (lock delay, fade). Combo,
  // combo times, garbage counts, LinesCleared and the bag stay.
  void Reset();
  // Takes over a peer's report (read without its lock; it must be a fresh record nobody
  // else holds): cells (only with exactly W*(H+B) entries; unknown codes become
  // kUnknownBlock), piece, name, garbage counts and speed. A game-over matrix takes a report only
  // when that is game over too. A piece with more points than max_piece_points, or lying off the
  // matrix by more than the matrix's own width or height, is taken as none, so a peer cannot
  // inflate what is drawn and relayed.
  void Replace(const Matrix& other, std::size_t max_piece_points = kMaxReportedPiecePoints);

  // --- Landing, clears and combos.
  // One gravity step: down one row as MovePiece(0, -1), or start landing.
  void LowerPiece();
  // Locks the piece at once on the lowest row it reaches.
  void HardDropPiece();
  // Starts the lock-delay timer of the active piece, once per piece.
  void landPiece();
  // Locks the piece into M, clears rows, scores, deals the next piece. Signals in order:
  // move, garbage, game over, redraw. An add failure is reported as an Event whose Message
  // is "failed to add piece when landing piece: %s" (the game logs it).
  void finishLandingPiece();
  // Removes filled rows 0 .. H+B-2 (the top row never moves); returns how many.
  std::int64_t ClearFilled();
  std::int64_t clearFilled();
  // Extends (or begins) the combo for a clear of `lines` rows; returns the garbage earned.
  std::int64_t addToCombo(std::int64_t lines);
  // 0 for a combo of 1, 1 for 2 or 3, fibonacci(min(Combo - 3, 7)) from 4 on.
  std::int64_t CalculateBonusGarbage() const;

  // --- Garbage and game over.
  // Announces rows; the first announcement of a batch sets the arrival time to now + 1.5 s.
  // Counts below 1 are ignored; the count saturates.
  void AddPendingGarbage(std::int64_t rows);
  // Starts the 500 ms garbage tick (ReceiveGarbage) if it is not running. Runs until
  // Terminate or destruction; Reset leaves it running for the next match.
  void HandleReceiveGarbage();
  // One tick: adds one pending row when its time has come; a refused row sends a
  // GameOverEvent.
  void ReceiveGarbage();
  // Pushes n rows in from the bottom, each with one hole from the bag, then lifts the
  // piece to the first row where it fits. False, with the cells unchanged, when the top
  // n+1 rows are not empty; false, with the rows added, when the piece finds no place.
  bool addGarbage(std::int64_t n);
  // Marks the playfield game over, closes the combo and fades the cells to their ghost codes
  // from the bottom, one row per 7 ms, until a Reset.
  void SetGameOver();

  // Ends every timer of this matrix for good (garbage tick included).
  void Terminate();

 private:
  void CancelMatchTimersL();
  void LockDelayTick(const std::shared_ptr<Piece>& piece, clock::TimePoint start,
                     const std::shared_ptr<clock::TimerId>& id);
  void FadeStep(std::uint64_t generation, std::int64_t row);
  void SendEventL(event::AnyEvent e) const;
  std::size_t CellCount() const;

  mutable base::OwnedMutex mu_;
  event::EventSink events_;
  event::DrawSink draw_;
  MoveSink move_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<clock::TimePoint> lands_;  // landing times within the speed window
  clock::TimerId lockTimer_ = clock::kNoTimer;
  clock::TimerId fadeTimer_ = clock::kNoTimer;
  clock::TimerId garbageTimer_ = clock::kNoTimer;
  std::uint64_t fadeGeneration_ = 0;  // tells a stale fade step from the current one
  bool terminated_ = false;
};

// A matrix of w columns, h visible and b buffer rows of empty cells (negative sizes count
// as 0), reporting to the given sinks, its timers on clk (may be null: nothing is timed).
std::shared_ptr<Matrix> NewMatrix(std::int32_t w, std::int32_t h, std::int32_t b,
                                  event::EventSink events, event::DrawSink draw, MatrixType type,
                                  std::shared_ptr<clock::Clock> clk);

}  // namespace quadrel::mino
