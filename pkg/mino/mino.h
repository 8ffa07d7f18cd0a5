#pragma once
// Shapes made of cells (polyominoes), their normal form and the generation of every shape
// of a given size. The order of points matters: every operation builds its result point
// by point in input order, and that order decides the order Generate finds shapes in,
// which is the starting order of every bag.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {

// Width and height of a shape; 64-bit so that the +1 of a peer's far-away point cannot
// overflow.
struct Extent {
  std::int64_t W = 1;
  std::int64_t H = 1;
  bool operator==(const Extent&) const = default;
};

// A shape: an ordered list of distinct points. No operation modifies the shape it is
// called on. Operations that look for a minimum
// (minCoords, Origin, Flatten, Canonical) treat an empty shape as lying at (0,0): they
// give an empty result rather than fail.
struct Mino {
  std::vector<Point> Points;

  Mino() = default;
  Mino(std::initializer_list<Point> points) : Points(points) {}
  explicit Mino(std::vector<Point> points) : Points(std::move(points)) {}

  bool operator==(const Mino&) const = default;

  bool empty() const { return Points.empty(); }
  std::size_t size() const { return Points.size(); }
  const Point& operator[](std::size_t i) const { return Points[i]; }
  std::vector<Point>::const_iterator begin() const { return Points.begin(); }
  std::vector<Point>::const_iterator end() const { return Points.end(); }

  // (largest X + 1, largest Y + 1), both maxima starting at 0; (1, 1) when empty.
  Extent Size() const;
  // (smallest X, smallest Y); (0, 0) when empty.
  Point minCoords() const;
  // Moved so that the smallest X and Y are 0, point order kept.
  Mino Origin() const;
  // Turned by Rotate90, Rotate180, Rotate270, in that order, point order kept.
  std::array<Mino, 3> Variations() const;
  // Turned so that its fullest side lies at the bottom (ties keep bottom, left, top,
  // right in that order). Expects a shape at the origin; does not move the result back.
  Mino Flatten() const;
  // The normal form: equal for every rotation and position of one shape, never mirrored.
  Mino Canonical() const;
  bool HasPoint(Point p) const;
  // The cells next to the shape that are not part of it, in point then Neighborhood
  // order; a cell touching two points is listed twice.
  std::vector<Point> NewPoints() const;
  // The shapes one cell larger growing out of this one, each in normal form.
  std::vector<Mino> NewMinos() const;
  // A picture: rows from the top, "X" for a cell, no trailing spaces, a line feed after
  // every row. The T shape is " X\nXXX\n".
  std::string Render() const;
  // Points sorted by Y then X, joined by ",": "(0,0),(1,0),(2,0),(1,1)".
  std::string String() const;
};

std::ostream& operator<<(std::ostream& os, const Mino& m);

// Every shape of rank cells, in discovery order. A negative rank gives "invalid rank";
// rank 0 an empty list. Rank 4 gives T, S, J, O, Z, L, I.
std::expected<std::vector<Mino>, Error> Generate(int rank);

}  // namespace quadrel::mino
