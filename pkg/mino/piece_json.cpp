#include "pkg/mino/piece_json.h"

#include <mutex>
#include <string_view>

#include <boost/json.hpp>

namespace quadrel::mino {

namespace json = boost::json;

namespace {

// A member as a 32-bit integer: absent or null leaves 0; a fraction, a non-number or a
// value outside 32 bits is an error.
std::expected<std::int32_t, Error> Int32Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (const std::int64_t* i = v->if_int64()) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) return static_cast<std::int32_t>(*i);
  } else if (!v->is_uint64()) {
    // Anything above INT64_MAX is a uint64 and out of range anyway.
    return std::unexpected(Errorf("member \"%s\" is not an integer", std::string(key)));
  }
  return std::unexpected(Errorf("member \"%s\" out of range", std::string(key)));
}

}  // namespace

json::value PointToJson(const Point& p) {
  json::object o;
  o["X"] = p.X;
  o["Y"] = p.Y;
  return o;
}

std::expected<Point, Error> PointFromJson(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::unexpected(Error{"point is not an object"});
  auto x = Int32Member(*o, "X");
  if (!x) return std::unexpected(Wrap("invalid point: %s", x.error()));
  auto y = Int32Member(*o, "Y");
  if (!y) return std::unexpected(Wrap("invalid point: %s", y.error()));
  return Point{*x, *y};
}

json::value MinoToJson(const Mino& m) {
  json::array a;
  a.reserve(m.size());
  for (const Point& p : m) a.push_back(PointToJson(p));
  return a;
}

std::expected<Mino, Error> MinoFromJson(const json::value& v) {
  if (v.is_null()) return Mino{};
  const json::array* a = v.if_array();
  if (a == nullptr) return std::unexpected(Error{"shape is not an array"});
  if (a->size() > kMaxWirePoints) {
    return std::unexpected(Errorf("shape has %d points, more than %d",
                                  static_cast<long long>(a->size()),
                                  static_cast<long long>(kMaxWirePoints)));
  }
  Mino m;
  m.Points.reserve(a->size());
  for (const json::value& e : *a) {
    auto p = PointFromJson(e);
    if (!p) return std::unexpected(p.error());
    m.Points.push_back(*p);
  }
  return m;
}

json::value PieceToJson(Piece& p) {
  std::lock_guard lock(p.Mutex());
  return PieceToJsonL(p);
}

json::value PieceToJsonL(const Piece& p) {
  json::object o;
  o["pp"] = PointToJson(p.Position);
  if (!p.Shape.empty()) o["pm"] = MinoToJson(p.Shape);
  if (p.Ghost != BlockEmpty) o["pg"] = static_cast<std::int32_t>(p.Ghost);
  if (p.Solid != BlockEmpty) o["ps"] = static_cast<std::int32_t>(p.Solid);
  if (p.Rotation != 0) o["pr"] = p.Rotation;
  return o;
}

std::expected<std::shared_ptr<Piece>, Error> PieceFromJson(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::unexpected(Error{"piece is not an object"});
  auto piece = std::make_shared<Piece>();
  if (const json::value* pp = o->if_contains("pp"); pp != nullptr && !pp->is_null()) {
    auto pos = PointFromJson(*pp);
    if (!pos) return std::unexpected(Wrap("invalid piece position: %s", pos.error()));
    piece->Position = *pos;
  }
  if (const json::value* pm = o->if_contains("pm")) {
    auto shape = MinoFromJson(*pm);
    if (!shape) return std::unexpected(Wrap("invalid piece shape: %s", shape.error()));
    piece->Shape = std::move(*shape);
  }
  auto ghost = Int32Member(*o, "pg");
  if (!ghost) return std::unexpected(Wrap("invalid piece: %s", ghost.error()));
  auto solid = Int32Member(*o, "ps");
  if (!solid) return std::unexpected(Wrap("invalid piece: %s", solid.error()));
  auto rotation = Int32Member(*o, "pr");
  if (!rotation) return std::unexpected(Wrap("invalid piece: %s", rotation.error()));
  piece->Ghost = static_cast<Block>(*ghost);
  piece->Solid = static_cast<Block>(*solid);
  piece->Rotation = *rotation;
  return piece;
}

}  // namespace quadrel::mino
