/*
 * Turns, moves, measures and prints shapes, and grows larger ones cell by cell. Generate starts
 * from a single cell and, for each further rank, has NewMinos add a neighbouring cell to each
 * smaller shape and bring the result to normal form. Canonical drives that step: it compares the
 * String texts of the four rotations, then lets Flatten and Origin settle the final pose. Nothing
 * is shared between calls; each operation returns a new value.
 */
#include "pkg/mino/mino.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <unordered_set>

namespace quadrel::mino {

Extent Mino::Size() const {
  std::int64_t w = 0;
  std::int64_t h = 0;
  for (const Point& p : Points) {
    w = std::max<std::int64_t>(w, p.X);
    h = std::max<std::int64_t>(h, p.Y);
  }
  return {w + 1, h + 1};
}

Point Mino::minCoords() const {
  // front() on an empty vector is undefined, so an empty shape must leave here.
  if (Points.empty()) return {};
  // Starts from a real point rather than 0, so a shape far from the origin gets its true minimum:
  // (3,7),(1,7),(2,7) gives (1,7).
  Point m = Points.front();
  for (const Point& p : Points) {
    m.X = std::min(m.X, p.X);
    m.Y = std::min(m.Y, p.Y);
  }
  return m;
}

Mino Mino::Origin() const {
  const Point m = minCoords();
  Mino out;
  out.Points.reserve(Points.size());
  for (const Point& p : Points) out.Points.push_back(Sub(p, m));
  return out;
}

namespace {
template <typename Turn>
Mino TurnAll(const Mino& m, Turn turn) {
  Mino out;
  out.Points.reserve(m.Points.size());
  for (const Point& p : m.Points) out.Points.push_back(turn(p));
  return out;
}
}  // namespace

std::array<Mino, 3> Mino::Variations() const {
  return {TurnAll(*this, [](Point p) { return p.Rotate90(); }),
          TurnAll(*this, [](Point p) { return p.Rotate180(); }),
          TurnAll(*this, [](Point p) { return p.Rotate270(); })};
}

Mino Mino::Flatten() const {
  const Extent size = Size();
  int bottom = 0, left = 0, top = 0, right = 0;
  for (const Point& p : Points) {
    if (p.Y == 0) ++bottom;
    if (p.X == 0) ++left;
    // The test against 0 makes a single row count as bottom only, not as top too.
    if (p.Y == size.H - 1 && p.Y != 0) ++top;
    if (p.X == size.W - 1 && p.X != 0) ++right;
  }
  enum class Side { kBottom, kLeft, kTop, kRight };
  Side choice = Side::kBottom;
  int best = bottom;
  // Strict comparisons leave ties with the earlier side. For (0,0),(0,1) bottom is 1 and left is
  // 2, so Rotate270 gives (0,0),(-1,0).
  if (left > best) best = left, choice = Side::kLeft;
  if (top > best) best = top, choice = Side::kTop;
  if (right > best) best = right, choice = Side::kRight;
  switch (choice) {
    case Side::kLeft:
      return TurnAll(*this, [](Point p) { return p.Rotate270(); });
    case Side::kTop:
      return TurnAll(*this, [](Point p) { return p.Rotate180(); });
    case Side::kRight:
      return TurnAll(*this, [](Point p) { return p.Rotate90(); });
    case Side::kBottom:
      break;
  }
  return *this;
}

Mino Mino::Canonical() const {
  const Mino o = Origin();
  std::string best = o.String();
  // Kept in a named array because choice points into it until the return.
  const std::array<Mino, 3> variations = o.Variations();
  const Mino* choice = nullptr;
  for (const Mino& v : variations) {
    std::string t = v.Origin().String();
    // Byte-wise on the text, so (10,0) sorts before (2,0); peers rely on this exact rule.
    if (t < best) {
      best = std::move(t);
      choice = &v;
    }
  }
  const Mino& source = choice ? *choice : *this;
  // The first Origin is needed because Flatten counts cells at X or Y 0; the second because its
  // turn can leave negative coordinates.
  return source.Origin().Flatten().Origin();
}

bool Mino::HasPoint(Point p) const {
  return std::find(Points.begin(), Points.end(), p) != Points.end();
}

std::vector<Point> Mino::NewPoints() const {
  std::vector<Point> out;
  for (const Point& p : Points) {
    for (const Point& n : p.Neighborhood()) {
      if (!HasPoint(n)) out.push_back(n);
    }
  }
  return out;
}

std::vector<Mino> Mino::NewMinos() const {
  std::vector<Mino> out;
  for (const Point& p : NewPoints()) {
    Mino grown = *this;
    grown.Points.push_back(p);
    out.push_back(grown.Canonical());
  }
  return out;
}

std::string Mino::Render() const {
  const Extent size = Size();
  std::string out;
  for (std::int64_t y = size.H - 1; y >= 0; --y) {
    // Spaces are held back until a cell follows, so those after the last X are never written.
    std::int64_t gap = 0;
    for (std::int64_t x = 0; x < size.W; ++x) {
      if (HasPoint({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)})) {
        out.append(static_cast<std::size_t>(gap), ' ');
        out.push_back('X');
        gap = 0;
      } else {
        ++gap;
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string Mino::String() const {
  // Sorts a copy, so shapes with the same cells in a different point order give the same text.
  std::vector<Point> sorted = Points;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) {
    return a.Y < b.Y || (a.Y == b.Y && a.X < b.X);
  });
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += sorted[i].String();
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Mino& m) { return os << m.String(); }

std::expected<std::vector<Mino>, Error> Generate(int rank) {
  if (rank < 0) return std::unexpected(Error{"invalid rank"});
  if (rank == 0) return std::vector<Mino>{};
  // Growth needs this seed: an empty shape has no neighbours, so NewMinos would return nothing.
  if (rank == 1) return std::vector<Mino>{Mino{{0, 0}}};
  auto smaller = Generate(rank - 1);
  if (!smaller) return std::unexpected(smaller.error());
  std::unordered_set<std::string> seen;
  std::vector<Mino> out;
  for (const Mino& m : *smaller) {
    for (const Mino& candidate : m.NewMinos()) {
      // Both the key and the stored shape are the normal form of the candidate.
      Mino canonical = candidate.Canonical();
      // The set only answers whether a text is new; order comes from the vector. The first find
      // keeps its point order: the four growths of one cell all read "(0,0),(1,0)", so rank 2
      // holds one shape.
      if (seen.insert(canonical.String()).second) out.push_back(std::move(canonical));
    }
  }
  return out;
}

}  // namespace quadrel::mino
