#pragma once
// The wire form of a point and a piece inside a playfield: {"X":4,"Y":20} and
// {"pp":point,"pm":[points],"pg":ghost,"ps":solid,"pr":rotation}, where "pm", "pg",
// "ps" and "pr" are left out when empty or 0. Reading treats the input as hostile: unknown
// members are ignored, absent or null ones stay zero, anything of the wrong type or out
// of 32-bit range is an error.

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/json/fwd.hpp>

#include "pkg/clock/error.h"
#include "pkg/mino/mino.h"
#include "pkg/mino/piece.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {

// More points than this in a received shape is an error: no shape of any game comes near.
inline constexpr std::size_t kMaxWirePoints = 64;

boost::json::value PointToJson(const Point& p);
std::expected<Point, Error> PointFromJson(const boost::json::value& v);

boost::json::value MinoToJson(const Mino& m);
std::expected<Mino, Error> MinoFromJson(const boost::json::value& v);

// Takes the piece's lock while reading its fields; PieceToJsonL expects it held.
boost::json::value PieceToJson(Piece& p);
boost::json::value PieceToJsonL(const Piece& p);
// A piece with only position, shape, codes and rotation: for drawing, never for turning.
std::expected<std::shared_ptr<Piece>, Error> PieceFromJson(const boost::json::value& v);

}  // namespace quadrel::mino
