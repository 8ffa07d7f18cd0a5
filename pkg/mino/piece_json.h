#pragma once
// The wire form of a point and a piece inside a playfield: {"X":4,"Y":20} and
// {"pp":point,"pm":[points],"pg":ghost,"ps":solid,"pr":rotation}, where "pm", "pg",
// "ps" and "pr" are left out when empty or 0. Reading treats the input as hostile: unknown
// members are ignored, absent or null ones stay zero, anything of the wrong type or out
// of 32-bit range is an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "pkg/base/error.h"
#include "pkg/mino/json_reader.h"
#include "pkg/mino/mino.h"
#include "pkg/mino/piece.h"
#include "pkg/mino/point.h"

namespace quadrel::mino {

// More points than this in a received shape is an error: no shape of any game comes near.
inline constexpr std::size_t kMaxWirePoints = 64;

boost::json::value PointToJson(const Point& p);
std::expected<Point, Error> PointFromJson(const boost::json::value& v);

boost::json::value MinoToJson(const Mino& m);

// Takes the piece's lock while reading its fields; PieceToJsonL expects it held.
boost::json::value PieceToJson(Piece& p);
boost::json::value PieceToJsonL(const Piece& p);
// A piece with only position, shape, codes and rotation: for drawing, never for turning.
std::expected<std::shared_ptr<Piece>, Error> PieceFromJson(const boost::json::value& v);

// The readers behind the ...FromJson functions, fed a parse's events (json_reader.h). A
// member's last value counts; errors are those of the functions above.
class PointReader final : public JsonReader {
 public:
  void Reset() override;
  void Feed(const JsonToken& t) override;
  bool Done() const override { return done_; }
  std::expected<Point, Error> Result() const;

 private:
  enum class Member : std::uint8_t { X, Y, Other };
  // Reset clears every field below.
  JsonSkip skip_;
  bool skipping_ = false;
  bool in_object_ = false;
  bool value_next_ = false;
  bool done_ = false;
  Member member_ = Member::Other;
  std::optional<Error> error_, error_x_, error_y_;
  Point p_;
};

class ShapeReader final : public JsonReader {
 public:
  void Reset() override;
  void Feed(const JsonToken& t) override;
  bool Done() const override { return done_; }
  // Moves the points out.
  std::expected<Mino, Error> Take();

 private:
  void ElementDone();
  JsonSkip skip_;
  PointReader point_;
  bool skipping_ = false;
  bool in_array_ = false;
  bool in_point_ = false;
  bool done_ = false;
  std::size_t count_ = 0;
  std::optional<Error> error_, first_point_error_;
  Mino m_;
};

class PieceReader final : public JsonReader {
 public:
  void Reset() override;
  void Feed(const JsonToken& t) override;
  bool Done() const override { return done_; }
  // A fresh piece holding what was read.
  std::expected<std::shared_ptr<Piece>, Error> Take();

 private:
  enum class Member : std::uint8_t { Position, Shape, Ghost, Solid, Rotation, Other };
  void MemberDone();
  JsonSkip skip_;
  PointReader point_;
  ShapeReader shape_;
  JsonReader* child_ = nullptr;
  bool skipping_ = false;
  bool in_object_ = false;
  bool value_next_ = false;
  bool done_ = false;
  Member member_ = Member::Other;
  std::optional<Error> error_;
  std::optional<Error> errors_[5];  // by Member
  Point position_;
  Mino shape_points_;
  std::int32_t ints_[3] = {};  // ghost, solid, rotation
};

}  // namespace quadrel::mino
