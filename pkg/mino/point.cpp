/*
 * Turns, mirrors, neighbours and sums of cell coordinates, all built on two helpers that widen to
 * 64 bits and saturate.
 */
#include "pkg/mino/point.h"

#include <ostream>

#include <fmt/format.h>

namespace quadrel::mino {

namespace {
// INT32_MIN negates to 2147483648 and clamps to INT32_MAX, so two half turns do not restore such a
// point.
std::int32_t Neg(std::int32_t v) { return ClampToInt32(-static_cast<std::int64_t>(v)); }
std::int32_t Plus(std::int32_t v, std::int64_t d) {
  return ClampToInt32(static_cast<std::int64_t>(v) + d);
}
}  // namespace

Point Point::Rotate90() const { return {Y, Neg(X)}; }
Point Point::Rotate180() const { return {Neg(X), Neg(Y)}; }
Point Point::Rotate270() const { return {Neg(Y), X}; }
Point Point::Reflect() const { return {Neg(X), Y}; }

std::array<Point, 4> Point::Neighborhood() const {
  return {{{Plus(X, -1), Y}, {X, Plus(Y, -1)}, {Plus(X, 1), Y}, {X, Plus(Y, 1)}}};
}

std::string Point::String() const { return fmt::format("({},{})", X, Y); }

Point Add(Point a, Point b) { return {Plus(a.X, b.X), Plus(a.Y, b.Y)}; }
Point Sub(Point a, Point b) {
  // Widened before the sign changes: Neg would clamp, and -1 - INT32_MIN would come out one short.
  return {Plus(a.X, -std::int64_t{b.X}), Plus(a.Y, -std::int64_t{b.Y})};
}

std::ostream& operator<<(std::ostream& os, const Point& p) { return os << p.String(); }

}  // namespace quadrel::mino
