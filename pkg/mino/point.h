#pragma once
// Cell coordinates: X grows to the right, Y grows upwards, row 0 is the bottom row.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace quadrel::mino {

// Narrows a 64-bit result to 32 bits, saturating. Coordinates may come from peers, so
// every operation below computes in 64 bits and clamps instead of overflowing.
constexpr std::int32_t ClampToInt32(std::int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;

  bool operator==(const Point&) const = default;

  // (Y, -X): a quarter turn clockwise.
  Point Rotate90() const;
  // (-X, -Y).
  Point Rotate180() const;
  // (-Y, X): a quarter turn counter-clockwise.
  Point Rotate270() const;
  // (-X, Y): mirror across the vertical axis.
  Point Reflect() const;
  // Left, below, right, above; this order decides the order in which shapes grow.
  std::array<Point, 4> Neighborhood() const;
  // "(3,-1)".
  std::string String() const;
};

// (a.X + b.X, a.Y + b.Y), saturating.
Point Add(Point a, Point b);
// (a.X - b.X, a.Y - b.Y), saturating.
Point Sub(Point a, Point b);

// For test failure messages.
std::ostream& operator<<(std::ostream& os, const Point& p);

}  // namespace quadrel::mino
