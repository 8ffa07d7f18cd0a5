// Matrix core: construction, cells, fit test, spawning, moving, turning, overlay,
// reset, replace and the text form.

#include "pkg/mino/matrix.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quadrel::mino {

namespace {

// Floor division for the spawn column (sizes are never negative, but be exact anyway).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -3 / 2 gives -1 and is corrected to -2.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// RotatePiece takes the first offset that fits, so turning in place wins over any shift. Row 0 is
// the bottom, so a Y of -1 is one row down; no entry lifts the piece.
constexpr std::array<Point, 8> kRotateOffsets = {
    Point{0, 0},   Point{-1, 0}, Point{1, 0},  Point{0, -1},
    Point{-1, -1}, Point{1, -1}, Point{-2, 0}, Point{2, 0},
};

}  // namespace

// Cell (3, 2) at width 10 is index 23. There is no upper limit on y here, so the caller must still
// compare the index with its cell count.
std::expected<std::size_t, Error> I(std::int64_t x, std::int64_t y, std::int64_t w) {
  if (x < 0 || x >= w || y < 0) {
    return std::unexpected(
        Errorf("failed to retrieve index for {},{} width {}: invalid coordinates", x, y, w));
  }
  return static_cast<std::size_t>(x + y * w);
}

// Sizes are clamped first because CellCount casts its product to an unsigned type, where a
// negative result would become a huge allocation.
Matrix::Matrix(Token, std::int32_t w, std::int32_t h, std::int32_t b, event::EventSink events,
               event::DrawSink draw, MatrixType type, std::shared_ptr<clock::Clock> clk)
    : W(std::max(w, 0)),
      H(std::max(h, 0)),
      B(std::max(b, 0)),
      Type(type),
      events_(std::move(events)),
      draw_(std::move(draw)),
      clock_(std::move(clk)) {
  M.assign(CellCount(), BlockEmpty);
  O.assign(CellCount(), BlockEmpty);
}

// Takes no lock, since no owner is left by now. Unlike CancelMatchTimersL it ends the garbage
// timer as well.
Matrix::~Matrix() {
  if (!clock_) return;
  for (clock::TimerId id : {lockTimer_, fadeTimer_, garbageTimer_}) {
    if (id != clock::kNoTimer) clock_->Cancel(id);
  }
}

std::shared_ptr<Matrix> NewMatrix(std::int32_t w, std::int32_t h, std::int32_t b,
                                  event::EventSink events, event::DrawSink draw, MatrixType type,
                                  std::shared_ptr<clock::Clock> clk) {
  // make_shared needs a public constructor; the Token argument, a private type, steers other
  // callers to this function.
  return std::make_shared<Matrix>(Matrix::Token{}, w, h, b, std::move(events), std::move(draw),
                                  type, std::move(clk));
}

std::size_t Matrix::CellCount() const {
  // Widened to 64 bits before adding and multiplying, so large sizes do not overflow 32-bit
  // arithmetic. A 10 by 20 field with 4 buffer rows has 240 cells.
  return static_cast<std::size_t>(std::int64_t{W} * (std::int64_t{H} + B));
}

void Matrix::SetDrawSink(event::DrawSink sink) {
  std::lock_guard lock(mu_);
  draw_ = std::move(sink);
}

void Matrix::SetMoveSink(MoveSink sink) {
  std::lock_guard lock(mu_);
  move_ = std::move(sink);
}

clock::TimePoint Matrix::Now() const { return clock_ ? clock_->Now() : clock::TimePoint{}; }

void Matrix::SendEventL(event::AnyEvent e) const {
  QUADREL_ASSERT_HELD(mu_);
  if (events_) events_(std::move(e));
}

void Matrix::Draw() const {
  QUADREL_ASSERT_HELD(mu_);
  if (draw_) draw_(event::DrawObject::DrawPlayerMatrix);
}

void Matrix::Moved() const {
  QUADREL_ASSERT_HELD(mu_);
  if (move_) move_();
}

// --- Cells.

bool Matrix::ValidPoint(std::int64_t x, std::int64_t y) const {
  return x >= 0 && x < W && y >= 0 && y < std::int64_t{H} + B;
}

mino::Block Matrix::Block(std::int64_t x, std::int64_t y) const {
  if (!ValidPoint(x, y)) return BlockEmpty;
  const std::size_t i = static_cast<std::size_t>(x + y * W);
  // The lists are sized W*(H+B) by construction and Replace; still never read past them.
  if (i < O.size() && O[i] != BlockEmpty) return O[i];
  return i < M.size() ? M[i] : BlockEmpty;
}

// A filled cell is refused, so this cannot erase: passing BlockEmpty succeeds only where the cell
// is empty already.
bool Matrix::SetBlock(std::int64_t x, std::int64_t y, mino::Block block, bool overlay) {
  if (!ValidPoint(x, y)) return false;
  std::vector<mino::Block>& cells = overlay ? O : M;
  const std::size_t i = static_cast<std::size_t>(x + y * W);
  if (i >= cells.size() || cells[i] != BlockEmpty) return false;
  cells[i] = block;
  return true;
}

bool Matrix::Empty(Point p) const {
  if (!ValidPoint(p.X, p.Y)) return false;
  const std::size_t i = static_cast<std::size_t>(std::int64_t{p.X} + std::int64_t{p.Y} * W);
  return i < M.size() && M[i] == BlockEmpty;
}

bool Matrix::LineFilled(std::int64_t y) const {
  // With no columns the loop below would never run and the row would count as filled, hence the
  // test for W == 0.
  if (y < 0 || y >= std::int64_t{H} + B || W == 0) return false;
  for (std::int64_t x = 0; x < W; ++x) {
    const std::size_t i = static_cast<std::size_t>(x + y * W);
    if (i >= M.size() || M[i] == BlockEmpty) return false;
  }
  return true;
}

// --- Fit test and adding.

bool Matrix::canAddAt(const Piece& piece, std::int64_t x, std::int64_t y) const {
  QUADREL_ASSERT_HELD(mu_);
  // The origin itself must not be below row 0, whatever the shape's offsets are. An empty shape
  // passes at any y from 0 up, so callers that search downward need their own limit.
  if (GameOver || y < 0) return false;
  for (const Point& d : piece.Shape) {
    const std::int64_t cx = x + d.X, cy = y + d.Y;
    if (!ValidPoint(cx, cy)) return false;
    const std::size_t i = static_cast<std::size_t>(cx + cy * W);
    if (i >= M.size() || M[i] != BlockEmpty) return false;
  }
  return true;
}

bool Matrix::CanAddAt(const Piece& piece, Point at) {
  std::lock_guard lock(mu_);
  return canAddAt(piece, at.X, at.Y);
}

std::expected<void, Error> Matrix::add(const Piece& piece, mino::Block block, Point at,
                                       bool overlay) {
  QUADREL_ASSERT_HELD(mu_);
  // Game over counts as success with nothing written, so callers cannot tell it from a completed
  // add.
  if (GameOver) return {};
  std::vector<mino::Block>& cells = overlay ? O : M;
  for (const Point& d : piece.Shape) {
    const std::int64_t x = std::int64_t{at.X} + d.X, y = std::int64_t{at.Y} + d.Y;
    // For a point outside, this cast may yield a meaningless index; it is used only after
    // ValidPoint has accepted the point.
    const std::size_t i = static_cast<std::size_t>(x + y * W);
    if (!ValidPoint(x, y) || i >= cells.size()) {
      return std::unexpected(
          Errorf("failed to add to matrix at {}: point {} out of bounds ({}, {})", at.String(),
                 d.String(), x, y));
    }
    if (!overlay && cells[i] != BlockEmpty) {
      return std::unexpected(Errorf("failed to add to matrix at {}: point {} already contains {}",
                                    at.String(), d.String(), String(cells[i])));
    }
    cells[i] = block;
  }
  return {};
}

std::expected<void, Error> Matrix::Add(const Piece& piece, mino::Block block, Point at,
                                       bool overlay) {
  std::lock_guard lock(mu_);
  return add(piece, block, at, overlay);
}

// --- Pieces.

Point Matrix::SpawnLocationL(const Piece* piece) const {
  QUADREL_ASSERT_HELD(mu_);
  if (piece == nullptr) return Point{-1, -1};
  const std::int64_t w = piece->Shape.Size().W;
  // Each half is rounded down separately: in 10 columns a shape 4 wide starts at 5 - 2 = 3, and
  // one 3 wide at 5 - 1 = 4.
  const std::int64_t x = FloorDiv(W, 2) - FloorDiv(w, 2);
  // With H = 20 and B = 4 this tries rows 20, 21 and 22. With fewer than two buffer rows it tries
  // none, and no piece can enter.
  for (std::int64_t y = H; y <= std::int64_t{H} + B - 2; ++y) {
    if (canAddAt(*piece, x, y)) return Point{ClampToInt32(x), ClampToInt32(y)};
  }
  return Point{-1, -1};
}

Point Matrix::SpawnLocation(const Piece* piece) {
  std::lock_guard lock(mu_);
  return SpawnLocationL(piece);
}

bool Matrix::takePiece() {
  QUADREL_ASSERT_HELD(mu_);
  if (Type != MatrixPlayfield) return true;
  if (GameOver || !Bag) return false;
  // The shape leaves the bag before its room is known, so a failed spawn still uses it up.
  std::shared_ptr<Piece> piece = NewPiece(Bag->Take(), 0, 0);
  const Point at = SpawnLocationL(piece.get());
  if (at.X < 0 || at.Y < 0) return false;
  // Placed before it becomes P, so the active piece is never seen at its provisional (0, 0).
  piece->SetLocation(at.X, at.Y);
  P = std::move(piece);
  return true;
}

bool Matrix::TakePiece() {
  std::lock_guard lock(mu_);
  return takePiece();
}

bool Matrix::AttachBag(std::shared_ptr<mino::Bag> bag) {
  std::lock_guard lock(mu_);
  Bag = std::move(bag);
  return true;
}

bool Matrix::movePiece(std::int32_t dx, std::int32_t dy) {
  QUADREL_ASSERT_HELD(mu_);
  if (GameOver || !P || (dx == 0 && dy == 0)) return false;
  // Summed in 64 bits, so a position near the 32-bit limits cannot overflow before the fit test
  // rejects it.
  const std::int64_t x = std::int64_t{P->Position.X} + dx;
  const std::int64_t y = std::int64_t{P->Position.Y} + dy;
  if (!canAddAt(*P, x, y)) return false;
  P->ApplyReset(Now());
  P->SetLocation(ClampToInt32(x), ClampToInt32(y));
  // Resting means the row below does not fit. At y = 0 the test gets -1 and fails, so the floor
  // counts as support just like filled cells.
  if (!canAddAt(*P, x, y - 1)) landPiece();
  if (dy < 0) Moved();
  Draw();
  return true;
}

bool Matrix::MovePiece(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(mu_);
  return movePiece(dx, dy);
}

bool Matrix::RotatePiece(int turns, int direction) {
  std::lock_guard lock(mu_);
  if (GameOver || !P || turns == 0) return false;
  // canAddAt reads the shape from the piece itself, so the turned shape has to be stored in P for
  // the trial. This copy puts the old one back if no offset fits.
  Mino kept = P->Shape;
  {
    Mino turned = P->Rotate(turns, direction);
    std::lock_guard piece_lock(P->Mutex());
    P->Shape = std::move(turned);
  }
  const std::int64_t x = P->Position.X, y = P->Position.Y;
  // Offsets are relative to the starting position, not to the previous try: from (4, 10) the first
  // three tries are (4, 10), (3, 10) and (5, 10).
  for (const Point& off : kRotateOffsets) {
    if (!canAddAt(*P, x + off.X, y + off.Y)) continue;
    P->ApplyReset(Now());
    if (off.X != 0 || off.Y != 0) {
      P->SetLocation(ClampToInt32(x + off.X), ClampToInt32(y + off.Y));
    }
    // Reached only after a fit, so a refused turn uses no lock-delay reset and records no
    // rotation.
    P->ApplyRotation(turns, direction);
    Draw();
    return true;
  }
  std::lock_guard piece_lock(P->Mutex());
  P->Shape = std::move(kept);
  return false;
}

// --- Overlay and display.

void Matrix::ClearOverlayL() {
  QUADREL_ASSERT_HELD(mu_);
  std::fill(O.begin(), O.end(), BlockEmpty);
}

std::expected<void, Error> Matrix::DrawGhostPieceL() {
  QUADREL_ASSERT_HELD(mu_);
  if (Type != MatrixPlayfield || GameOver || !P) return {};
  const std::int64_t x = P->Position.X;
  std::int64_t y = P->Position.Y;
  // A peer's piece may lie anywhere or be empty: the descent never runs more than H+B rows.
  for (std::int64_t steps = std::int64_t{H} + B; steps > 0; --steps) {
    // The active piece is not stored in M, so it cannot block its own descent. From row 20 over an
    // empty field this takes 20 steps, within the limit of 24.
    if (y == 0 || !canAddAt(*P, x, y - 1)) break;
    --y;
  }
  auto r = add(*P, P->Ghost, Point{P->Position.X, ClampToInt32(y)}, true);
  if (!r) return std::unexpected(Wrap("failed to draw ghost piece: {}", r.error()));
  return {};
}

std::expected<void, Error> Matrix::DrawActivePieceL() {
  QUADREL_ASSERT_HELD(mu_);
  if (Type != MatrixPlayfield || GameOver || !P) return {};
  auto r = add(*P, P->Solid, P->Position, true);
  if (!r) return std::unexpected(Wrap("failed to draw active piece: {}", r.error()));
  return {};
}

void Matrix::ClearL() {
  QUADREL_ASSERT_HELD(mu_);
  std::fill(M.begin(), M.end(), BlockEmpty);
}

void Matrix::Clear() {
  std::lock_guard lock(mu_);
  ClearL();
}

std::string Matrix::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  // The block and shade characters take three bytes each in UTF-8; the added H covers the line
  // feeds. A 10 by 20 field reserves 620 bytes.
  out.reserve(static_cast<std::size_t>(std::int64_t{W} * H * 3 + H));
  // Starts at H - 1, so the buffer rows are left out.
  for (std::int64_t y = std::int64_t{H} - 1; y >= 0; --y) {
    for (std::int64_t x = 0; x < W; ++x) out += String(Block(x, y));
    if (y > 0) out.push_back('\n');
  }
  return out;
}

void Matrix::AddTestBlocks() {
  // Overwrites whatever the cell holds, unlike SetBlock, and skips points outside, so the pattern
  // is merely cut off on a small matrix.
  auto set = [this](std::int64_t x, std::int64_t y, mino::Block b) {
    if (!ValidPoint(x, y)) return;
    const std::size_t i = static_cast<std::size_t>(x + y * W);
    if (i < M.size()) M[i] = b;
  };
  for (std::int64_t y = 0; y <= 3; ++y) {
    // Stops short of the last column, so these rows keep a gap and are not filled by the pattern.
    for (std::int64_t x = 0; x <= std::int64_t{W} - 2; ++x) {
      set(x, y, y == 2 ? BlockSolidMagenta : BlockSolidYellow);
    }
  }
  for (std::int64_t y = 4; y <= 6; ++y) {
    for (std::int64_t x = 2; x <= 7; ++x) {
      const bool magenta = (y == 5 || y == 6) && x % 2 == 1;
      set(x, y, magenta ? BlockSolidMagenta : BlockSolidYellow);
    }
  }
}

void Matrix::Reset() {
  std::lock_guard lock(mu_);
  GameOver = false;
  P.reset();
  lands_.clear();
  Speed = 0;
  MatchPieces = 0;
  MatchLines = 0;
  PendingGarbage = 0;
  PendingGarbageTime = clock::TimePoint{};
  CancelMatchTimersL();
  ClearL();
  ClearOverlayL();
}

void Matrix::CancelMatchTimersL() {
  QUADREL_ASSERT_HELD(mu_);
  // A fade step already running waits for the lock and then sees the new generation.
  ++fadeGeneration_;
  // The generation has moved on even without a clock. Below, exchange clears each stored id as it
  // is cancelled, so no id is cancelled twice.
  if (!clock_) return;
  if (lockTimer_ != clock::kNoTimer) clock_->Cancel(std::exchange(lockTimer_, clock::kNoTimer));
  if (fadeTimer_ != clock::kNoTimer) clock_->Cancel(std::exchange(fadeTimer_, clock::kNoTimer));
}

void Matrix::Terminate() {
  std::lock_guard lock(mu_);
  terminated_ = true;
  CancelMatchTimersL();
  // CancelMatchTimersL leaves the garbage timer running, so it is ended separately here.
  if (clock_ && garbageTimer_ != clock::kNoTimer) {
    clock_->Cancel(std::exchange(garbageTimer_, clock::kNoTimer));
  }
}

namespace {

// A peer's piece is drawn only when it is no larger than a real one and lies on or near
// the matrix: every cell within the matrix widened by the matrix's own size on each side.
bool ReasonablePiece(const Piece& p, std::size_t max_points, std::int64_t w, std::int64_t rows) {
  // Checked first, so an oversized shape is rejected without walking its points.
  if (p.Shape.size() > max_points) return false;
  for (const Point& d : p.Shape) {
    const std::int64_t x = std::int64_t{p.Position.X} + d.X;
    const std::int64_t y = std::int64_t{p.Position.Y} + d.Y;
    // For 10 columns and 24 rows, x may run from -10 to 19 and y from -24 to 47.
    if (x < -w || x >= 2 * w || y < -rows || y >= 2 * rows) return false;
  }
  const std::int64_t px = p.Position.X, py = p.Position.Y;
  // An empty shape has no cells for the loop to check, so the position is bounded on its own.
  return px >= -w && px < 2 * w && py >= -rows && py < 2 * rows;
}

}  // namespace

void Matrix::Replace(const Matrix& other, std::size_t max_piece_points) {
  std::lock_guard lock(mu_);
  // A late report from before the end must not bring a finished playfield back to life.
  if (GameOver && !other.GameOver) return;
  // A report of another size leaves the present cells in place, while its piece, name and counters
  // are still taken.
  if (other.M.size() == CellCount()) {
    // Any unknown code prints as "?"; keeping one short one stops a peer from inflating
    // the playfields relayed to everyone with long numbers. Copied and checked in one pass.
    M.resize(other.M.size());
    std::transform(other.M.begin(), other.M.end(), M.begin(), [](mino::Block b) {
      return b < BlockEmpty || b > BlockSolidOrange ? kUnknownBlock : b;
    });
  }
  if (other.P && ReasonablePiece(*other.P, max_piece_points, W, std::int64_t{H} + B)) {
    // The piece is shared with the report, not copied, so the report must not go on changing it.
    P = other.P;
  } else {
    P.reset();
  }
  // The report's GameOver, Combo and LinesCleared are not taken over; this matrix keeps its own.
  PlayerName = other.PlayerName;
  GarbageSent = other.GarbageSent;
  GarbageReceived = other.GarbageReceived;
  Speed = other.Speed;
}

}  // namespace quadrel::mino
