/*
 * Pins the exact text written for points and pieces, and what reading accepts, ignores and
 * refuses. Most reading tests parse a literal and pass it to PieceFromJson, so the readers run
 * behind the public functions; one test sends a turned piece out and back.
 */
#include "pkg/mino/piece_json.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace quadrel::mino {
namespace {

namespace json = boost::json;

// Its normal form is the T entry of NewPiece's table, which makes the piece magenta: codes 6 for
// the ghost and 13 for the solid block below.
const Mino kT{{0, 0}, {1, 0}, {2, 0}, {1, 1}};

std::string Text(const json::value& v) { return json::serialize(v); }

TEST(PointJsonTest, WritesXThenY) {
  EXPECT_EQ(Text(PointToJson({4, 20})), R"({"X":4,"Y":20})");
  EXPECT_EQ(Text(PointToJson({INT32_MIN, -1})), R"({"X":-2147483648,"Y":-1})");
}

TEST(PieceJsonTest, WritesMembersInOrderLeavingOutZeros) {
  auto p = NewPiece(kT, 4, 20);
  EXPECT_EQ(Text(PieceToJson(*p)),
            R"({"pp":{"X":4,"Y":20},"pm":[{"X":0,"Y":0},{"X":1,"Y":0},{"X":2,"Y":0},)"
            R"({"X":1,"Y":1}],"pg":6,"ps":13})");

  // Rotate must come before ApplyRotation, since it picks its pivot from the current Rotation;
  // neither call does the other's part.
  p->Shape = p->Rotate(1, kRotateCW);
  p->ApplyRotation(1, kRotateCW);
  const json::object o = PieceToJson(*p).as_object();
  ASSERT_TRUE(o.contains("pr"));
  EXPECT_EQ(o.at("pr"), 1);

  Piece bare;
  EXPECT_EQ(Text(PieceToJson(bare)), R"({"pp":{"X":0,"Y":0}})");
}

TEST(PieceJsonTest, ReadsBackTheTravellingFieldsOnly) {
  auto p = NewPiece(kT, 4, 20);
  // The turn yields a negative coordinate: with pivot (1,1), cell (0,0) goes to (1 - 0, 0 - 1) =
  // (1,-1). Rotation becomes -1 modulo 4, which is 3.
  p->Shape = p->Rotate(1, kRotateCCW);
  p->ApplyRotation(1, kRotateCCW);
  p->landing = true;

  auto back = PieceFromJson(PieceToJson(*p));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  const Piece& q = **back;
  EXPECT_EQ(q.Position, p->Position);
  EXPECT_EQ(q.Shape, p->Shape);
  EXPECT_EQ(q.Ghost, BlockGhostMagenta);
  EXPECT_EQ(q.Solid, BlockSolidMagenta);
  EXPECT_EQ(q.Rotation, 3);
  EXPECT_TRUE(q.original.empty());
  // The sender's T has its own pivot tables, so the default here shows that they do not travel.
  EXPECT_EQ(q.pivotsCW, &kPivotsDefault);
  EXPECT_FALSE(q.landing);
}

// Unknown members are ignored; absent and null members stay zero.
TEST(PieceJsonTest, ReadsLeniently) {
  struct Case {
    const char* in;
    Point pos;
    std::size_t cells;
    Block solid;
  };
  // The third case hides a nested value under an unknown name, which must be skipped whole, and
  // its empty point still counts as one cell. The last holds both ends of the 32-bit range, which
  // are allowed.
  const Case cases[] = {
      {R"({})", {0, 0}, 0, BlockEmpty},
      {R"({"pp":null,"pm":null,"pg":null})", {0, 0}, 0, BlockEmpty},
      {R"({"zz":[1,{"a":2}],"pp":{"Y":3,"W":9},"ps":9,"pm":[{}]})", {0, 3}, 1, BlockSolidBlue},
      {R"({"pp":{"X":2147483647,"Y":-2147483648},"ps":-1})",
       {INT32_MAX, INT32_MIN},
       0,
       static_cast<Block>(-1)},
  };
  for (const Case& c : cases) {
    auto p = PieceFromJson(json::parse(c.in));
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().What();
    EXPECT_EQ((*p)->Position, c.pos) << c.in;
    EXPECT_EQ((*p)->Shape.size(), c.cells) << c.in;
    EXPECT_EQ((*p)->Solid, c.solid) << c.in;
  }
}

// One reader takes point after point: a member a point leaves out is 0, never the previous
// point's.
TEST(PieceJsonTest, PointsOfAShapeShareNothing) {
  // Five points also outgrow the room for four that the reader reserves first.
  auto p =
      PieceFromJson(json::parse(R"({"pm":[{"X":1,"Y":2},{"X":3},{"Y":4},{},{"X":-5,"Y":6}]})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Shape, Mino({{1, 2}, {3, 0}, {0, 4}, {0, 0}, {-5, 6}}));
}

std::string ManyPoints(std::size_t n) {
  std::string s = R"({"pm":[)";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"X":1,"Y":2})");
  return s + "]}";
}

TEST(PieceJsonTest, RejectsHostileInput) {
  // Each string is valid JSON, so the refusal comes from the readers and not from json::parse. 4.0
  // and 1e3 are whole numbers but parse as doubles, and 18446744073709551615 fits only an unsigned
  // 64-bit integer.
  const std::string cases[] = {
      "[]",
      "7",
      "null",
      R"({"pp":[4,20]})",
      R"({"pp":{"X":"4","Y":20}})",
      R"({"pp":{"X":2147483648}})",
      R"({"pp":{"Y":-2147483649}})",
      R"({"pp":{"X":18446744073709551615}})",
      R"({"pp":{"X":1.5}})",
      R"({"pp":{"X":4.0}})",
      R"({"pp":{"X":true}})",
      R"({"pm":{"X":1,"Y":1}})",
      R"({"pm":[{"X":1,"Y":1},5]})",
      R"({"pm":[{"X":1,"Y":99999999999}]})",
      R"({"pg":"6"})",
      R"({"ps":1e3})",
      R"({"pr":9223372036854775807})",
      R"({"pr":[]})",
      ManyPoints(kMaxWirePoints + 1),
  };
  for (const std::string& in : cases) {
    EXPECT_FALSE(PieceFromJson(json::parse(in)).has_value()) << in;
  }
  // The limit is inclusive: 64 points pass where 65 failed above.
  EXPECT_TRUE(PieceFromJson(json::parse(ManyPoints(kMaxWirePoints))).has_value());
}

TEST(PointJsonTest, ErrorsNameTheMember) {
  // 4294967296 is 2^32, which would turn into a plausible 0 if it were cut to 32 bits without a
  // range check.
  auto wide = PointFromJson(json::parse(R"({"X":0,"Y":4294967296})"));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().What(), R"(invalid point: member "Y" out of range)");
  auto text = PointFromJson(json::parse(R"({"X":"0"})"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().What(), R"(invalid point: member "X" is not an integer)");
}

}  // namespace
}  // namespace quadrel::mino
