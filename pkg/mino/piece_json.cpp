/*
 * Writes points, shapes and pieces as JSON values and reads them back through state machines fed
 * one token at a time. Reset starts a reader, Feed takes tokens until Done is true, and Result or
 * Take then gives the value or an error. Readers nest: PieceReader hands tokens to a PointReader
 * or ShapeReader, and ShapeReader to its own PointReader. A bad value records an error but its
 * tokens are still consumed through skip_, so the reader stays in step with the input and reports
 * at the end.
 */
#include "pkg/mino/piece_json.h"

#include <mutex>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace quadrel::mino {

namespace json = boost::json;

namespace {

// A member's value as a 32-bit integer: null leaves 0; a fraction, a non-number or a value
// outside 32 bits is an error.
std::optional<Error> Int32Value(const JsonToken& t, std::string_view key, std::int32_t& out) {
  switch (t.event) {
    case JsonEvent::Null:
      out = 0;
      return std::nullopt;
    case JsonEvent::Int64:
      // 2147483648 arrives as Int64 but fails this test and falls through to the range error,
      // leaving out as it was.
      if (t.number >= INT32_MIN && t.number <= INT32_MAX) {
        out = static_cast<std::int32_t>(t.number);
        return std::nullopt;
      }
      [[fallthrough]];
    case JsonEvent::Uint64:  // above INT64_MAX, out of range anyway
      return Errorf("member \"{}\" out of range", std::string(key));
    default:
      return Errorf("member \"{}\" is not an integer", std::string(key));
  }
}

}  // namespace

json::value PointToJson(const Point& p) {
  // Boost.JSON objects keep insertion order, so these two lines fix the order on the wire.
  json::object o;
  o["X"] = p.X;
  o["Y"] = p.Y;
  return o;
}

std::expected<Point, Error> PointFromJson(const json::value& v) {
  PointReader r;
  r.Reset();
  Replay(v, r);
  return r.Result();
}

// Field by field: a fresh reader per point would build and drop its three error slots.
void PointReader::Reset() {
  skip_ = {};
  skipping_ = in_object_ = value_next_ = done_ = false;
  member_ = Member::Other;
  error_.reset();
  error_x_.reset();
  error_y_.reset();
  p_ = {};
}

void PointReader::Feed(const JsonToken& t) {
  // The end of a skipped member value leads back to the next name; the end of a skipped value that
  // was no object ends the whole point.
  if (skipping_) {
    if (!skip_.Feed(t)) return;
    skipping_ = false;
    done_ = !in_object_;
    return;
  }
  if (!in_object_) {
    if (t.event == JsonEvent::BeginObject) {
      in_object_ = true;
      return;
    }
    error_ = Error{"point is not an object"};
    skipping_ = !skip_.Feed(t);
    done_ = !skipping_;
    return;
  }
  // Inside the object, tokens alternate between a name and the start of its value; value_next_
  // tells which is due.
  if (!value_next_) {
    if (t.event == JsonEvent::EndObject) {
      done_ = true;
    } else {  // a member name
      member_ = t.text == "X" ? Member::X : t.text == "Y" ? Member::Y : Member::Other;
      value_next_ = true;
    }
    return;
  }
  value_next_ = false;
  if (member_ != Member::Other) {
    const bool x = member_ == Member::X;
    (x ? error_x_ : error_y_) = Int32Value(t, x ? "X" : "Y", x ? p_.X : p_.Y);
  }
  // Scalars pass through skip_ too and end at once. For {"X":[1]} the error is noted at the
  // opening bracket and the rest of the array is skipped.
  skipping_ = !skip_.Feed(t);
}

// The order of the checks decides which error wins: with both members bad, X is reported even if Y
// came first.
std::expected<Point, Error> PointReader::Result() const {
  if (error_) return std::unexpected(*error_);
  if (error_x_) return std::unexpected(Wrap("invalid point: {}", *error_x_));
  if (error_y_) return std::unexpected(Wrap("invalid point: {}", *error_y_));
  return p_;
}

json::value MinoToJson(const Mino& m) {
  json::array a;
  a.reserve(m.size());
  for (const Point& p : m) a.push_back(PointToJson(p));
  return a;
}

void ShapeReader::Reset() {
  skip_ = {};
  point_.Reset();
  skipping_ = in_array_ = in_point_ = done_ = false;
  count_ = 0;
  error_.reset();
  first_point_error_.reset();
  // Take may have moved the points out; clearing gives the container a known empty state for the
  // next shape.
  m_.Points.clear();
}

void ShapeReader::ElementDone() {
  in_point_ = false;
  // After the first bad point later ones are still read, for the count and to find the array's
  // end, but no longer stored.
  if (count_ <= kMaxWirePoints && !first_point_error_) {
    if (auto p = point_.Result()) {
      // Room for a whole piece of the game's rank at once: one allocation, not three.
      if (m_.Points.empty()) m_.Points.reserve(4);
      m_.Points.push_back(*p);
    } else {
      first_point_error_ = p.error();
    }
  }
}

void ShapeReader::Feed(const JsonToken& t) {
  if (skipping_) {
    if (!skip_.Feed(t)) return;
    skipping_ = false;
    done_ = !in_array_;
    return;
  }
  if (in_point_) {
    point_.Feed(t);
    if (point_.Done()) ElementDone();
    return;
  }
  if (!in_array_) {
    if (t.event == JsonEvent::BeginArray) {
      in_array_ = true;
      return;
    }
    // Null counts as an empty shape, so "pm":null needs no special case in PieceReader.
    if (t.event != JsonEvent::Null) error_ = Error{"shape is not an array"};
    skipping_ = !skip_.Feed(t);
    done_ = !skipping_;
    return;
  }
  if (t.event == JsonEvent::EndArray) {
    done_ = true;
    return;
  }
  // One more point; past the limit the count alone decides.
  if (++count_ > kMaxWirePoints) {
    // The 65th point and those after it are stepped over without being parsed, so at most 64 are
    // ever stored.
    skipping_ = !skip_.Feed(t);
    return;
  }
  // The one point reader is reused, so it must be cleared here: otherwise {"X":3} after
  // {"X":1,"Y":2} would give (3,2) instead of (3,0).
  point_.Reset();
  point_.Feed(t);
  // An element such as 5 is finished by its first token; an object needs more, which in_point_
  // routes to point_.
  if (point_.Done()) {
    ElementDone();
  } else {
    in_point_ = true;
  }
}

// Moves the points out, so call it once per Reset. Too many points is reported ahead of a bad
// point.
std::expected<Mino, Error> ShapeReader::Take() {
  if (error_) return std::unexpected(*error_);
  if (count_ > kMaxWirePoints) {
    return std::unexpected(Errorf("shape has {} points, more than {}",
                                  static_cast<long long>(count_),
                                  static_cast<long long>(kMaxWirePoints)));
  }
  if (first_point_error_) return std::unexpected(*first_point_error_);
  return std::move(m_);
}

json::value PieceToJson(Piece& p) {
  std::lock_guard lock(p.Mutex());
  return PieceToJsonL(p);
}

json::value PieceToJsonL(const Piece& p) {
  QUADREL_ASSERT_HELD(p);
  json::object o;
  // Written even at (0,0). The members below may be left out because a reader starts them at empty
  // or 0.
  o["pp"] = PointToJson(p.Position);
  if (!p.Shape.empty()) o["pm"] = MinoToJson(p.Shape);
  if (p.Ghost != BlockEmpty) o["pg"] = static_cast<std::int32_t>(p.Ghost);
  if (p.Solid != BlockEmpty) o["ps"] = static_cast<std::int32_t>(p.Solid);
  if (p.Rotation != 0) o["pr"] = p.Rotation;
  return o;
}

std::expected<std::shared_ptr<Piece>, Error> PieceFromJson(const json::value& v) {
  PieceReader r;
  r.Reset();
  Replay(v, r);
  return r.Take();
}

void PieceReader::Reset() {
  skip_ = {};
  // child_ points at point_ or shape_ inside this reader and owns nothing. Those two are not reset
  // here but when a value for them begins.
  child_ = nullptr;
  skipping_ = in_object_ = value_next_ = done_ = false;
  member_ = Member::Other;
  error_.reset();
  for (auto& e : errors_) e.reset();
  position_ = {};
  shape_points_.Points.clear();
  ints_[0] = ints_[1] = ints_[2] = 0;
}

// A member's value has ended (the last value of a repeated member counts).
void PieceReader::MemberDone() {
  child_ = nullptr;
  // Member::Other would index past errors_, but child_ is set just for Position and Shape, so it
  // never gets here.
  auto& error = errors_[static_cast<int>(member_)];
  if (member_ == Member::Position) {
    auto p = point_.Result();
    // Clearing first lets a good repeat replace a bad value: "pp":7 followed by "pp":{"X":1} ends
    // as (1,0) without error.
    error.reset();
    if (p) {
      position_ = *p;
    } else {
      error = Wrap("invalid piece position: {}", p.error());
    }
  } else if (member_ == Member::Shape) {
    auto m = shape_.Take();
    error.reset();
    if (m) {
      shape_points_ = std::move(*m);
    } else {
      error = Wrap("invalid piece shape: {}", m.error());
    }
  }
}

void PieceReader::Feed(const JsonToken& t) {
  if (skipping_) {
    if (!skip_.Feed(t)) return;
    skipping_ = false;
    done_ = !in_object_;
    return;
  }
  if (child_ != nullptr) {
    child_->Feed(t);
    if (child_->Done()) MemberDone();
    return;
  }
  if (!in_object_) {
    if (t.event == JsonEvent::BeginObject) {
      in_object_ = true;
      return;
    }
    error_ = Error{"piece is not an object"};
    skipping_ = !skip_.Feed(t);
    done_ = !skipping_;
    return;
  }
  if (!value_next_) {
    if (t.event == JsonEvent::EndObject) {
      done_ = true;
      return;
    }
    // The name is reduced to an enum at once, so nothing refers to the token's text after this
    // call.
    const std::string_view k = t.text;
    member_ = k == "pp"   ? Member::Position
              : k == "pm" ? Member::Shape
              : k == "pg" ? Member::Ghost
              : k == "ps" ? Member::Solid
              : k == "pr" ? Member::Rotation
                          : Member::Other;
    value_next_ = true;
    return;
  }
  value_next_ = false;
  switch (member_) {
    case Member::Position:
      // Handled here because PointReader takes null for an error; it also clears what an earlier
      // "pp" left behind.
      if (t.event == JsonEvent::Null) {
        errors_[0].reset();
        position_ = {};
        return;
      }
      child_ = &point_;
      break;
    case Member::Shape:
      child_ = &shape_;
      break;
    case Member::Ghost:
    case Member::Solid:
    case Member::Rotation: {
      static constexpr std::string_view kNames[] = {"pg", "ps", "pr"};
      // Relies on Ghost, Solid and Rotation being adjacent in Member: "pr" is 4 - 2 = 2, the third
      // slot of ints_.
      const int i = static_cast<int>(member_) - static_cast<int>(Member::Ghost);
      auto e = Int32Value(t, kNames[i], ints_[i]);
      errors_[static_cast<int>(member_)] =
          e ? std::optional(Wrap("invalid piece: {}", *e)) : std::nullopt;
      skipping_ = !skip_.Feed(t);
      return;
    }
    case Member::Other:
      skipping_ = !skip_.Feed(t);
      return;
  }
  // The token that opens the value is also the child's first. A scalar such as "pm":7 completes
  // the child right here, so Done must be checked at once.
  child_->Reset();
  child_->Feed(t);
  if (child_->Done()) MemberDone();
}

// Errors come out in Member order, not input order. The shape is moved into the piece, so a second
// piece needs a Reset and a new read.
std::expected<std::shared_ptr<Piece>, Error> PieceReader::Take() {
  if (error_) return std::unexpected(*error_);
  for (const auto& e : errors_) {
    if (e) return std::unexpected(*e);
  }
  // Built without NewPiece, so original stays empty and both pivot tables stay at the default.
  auto piece = std::make_shared<Piece>();
  piece->Position = position_;
  piece->Shape = std::move(shape_points_);
  piece->Ghost = static_cast<Block>(ints_[0]);
  piece->Solid = static_cast<Block>(ints_[1]);
  piece->Rotation = ints_[2];
  return piece;
}

}  // namespace quadrel::mino
