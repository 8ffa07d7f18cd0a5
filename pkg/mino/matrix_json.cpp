/*
 * Turns a playfield into JSON in two ways: as a Boost.JSON value, and as text written straight
 * into a string. Both use the same keys in the same order, write null for missing cells or a
 * missing piece, and leave out members that hold their default. The text path reserves an upper
 * bound, fills the buffer through a moving write pointer and then cuts the string to the length
 * used. Functions ending in L expect the caller to hold the lock of the object they read, while
 * the others take the playfield's lock and call them.
 */
#include "pkg/mino/matrix_json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "pkg/mino/piece_json.h"

namespace quadrel::mino {

namespace json = boost::json;

// --- Writing as a value.

json::value MarshalMatrixL(const Matrix& m, json::storage_ptr sp) {
  QUADREL_ASSERT_HELD(m);
  json::object o(sp);
  // Ten is the number of keys when every optional member is present, so the object does not grow
  // while it is filled.
  o.reserve(10);
  if (m.M.empty()) {
    o.emplace("M", nullptr);
  } else {
    // The array uses the same storage as the object. Boost.JSON can then move it in, where
    // different storage would force a copy of every cell.
    json::array cells(sp);
    // Filling in place is several times faster than appending element by element.
    cells.resize(m.M.size());
    for (std::size_t i = 0; i < m.M.size(); ++i) cells[i].emplace_int64() = m.M[i];
    o.emplace("M", std::move(cells));
  }
  if (m.P) {
    o.emplace("P", PieceToJson(*m.P));
  } else {
    o.emplace("P", nullptr);
  }
  if (!m.PlayerName.empty()) o.emplace("pn", m.PlayerName);
  // The text writer drops this member when it is 0, so the two forms agree only as long as
  // MatrixPlayfield is 0.
  if (m.Type != MatrixPlayfield) o.emplace("ty", static_cast<std::int64_t>(m.Type));
  if (m.Combo != 0) o.emplace("mc", m.Combo);
  if (m.LinesCleared != 0) o.emplace("lc", m.LinesCleared);
  if (m.GarbageSent != 0) o.emplace("gs", m.GarbageSent);
  if (m.GarbageReceived != 0) o.emplace("gr", m.GarbageReceived);
  if (m.Speed != 0) o.emplace("sp", m.Speed);
  if (m.GameOver) o.emplace("go", true);
  return o;
}

json::value MarshalMatrix(const Matrix& m, json::storage_ptr sp) {
  std::lock_guard lock(m);
  return MarshalMatrixL(m, std::move(sp));
}

// --- Writing as text.

namespace {

void AppendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // For a"b the quote at index 1 first flushes the a, then run moves to 2 and the escaped quote is
  // written. The final append after the loop adds the b.
  std::size_t run = 0;  // start of the bytes not yet written, copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    // As unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

// Writers into a buffer sized beforehand (see the bounds below).
template <std::size_t N>
char* Put(char* w, const char (&lit)[N]) {
  // N counts the literal's terminating zero, which must not end up in the output.
  std::memcpy(w, lit, N - 1);
  return w + N - 1;
}

// The longest 64-bit value, -9223372036854775808, takes exactly 20 characters, so the conversion
// cannot run out of room.
char* PutInt(char* w, std::int64_t v) { return std::to_chars(w, w + 20, v).ptr; }

// At most 33 bytes: {"X":-2147483648,"Y":-2147483648}
char* PutPoint(char* w, const Point& p) {
  w = Put(w, "{\"X\":");
  w = PutInt(w, p.X);
  w = Put(w, ",\"Y\":");
  w = PutInt(w, p.Y);
  *w++ = '}';
  return w;
}

// At most kPieceBound plus kPointBound a point of the shape.
constexpr std::size_t kPointBound = 34;
// In order: the opening key, the position, the shape's key with its bracket, the closing bracket,
// three members of six bytes of key and eleven of number, and the closing brace. A member with a
// longer key or a wider number needs a larger bound.
constexpr std::size_t kPieceBound = 6 + 33 + 7 + 1 + 3 * 17 + 1;

char* PutPieceL(char* w, const Piece& p) {
  // The shape must not change between the caller's sizing of the buffer and this write, so the
  // caller holds the piece's lock across both.
  QUADREL_ASSERT_HELD(p);
  w = Put(w, "{\"pp\":");
  w = PutPoint(w, p.Position);
  // The bracket replaces the first point's comma, so at least one point is needed. With none, the
  // closing bracket would land on top of the opening one.
  if (!p.Shape.empty()) {
    w = Put(w, ",\"pm\":");
    char* open = w;
    for (const Point& pt : p.Shape) {
      *w++ = ',';
      w = PutPoint(w, pt);
    }
    *open = '[';  // over the first point's comma
    *w++ = ']';
  }
  if (p.Ghost != BlockEmpty) {
    w = Put(w, ",\"pg\":");
    w = PutInt(w, p.Ghost);
  }
  if (p.Solid != BlockEmpty) {
    w = Put(w, ",\"ps\":");
    w = PutInt(w, p.Solid);
  }
  if (p.Rotation != 0) {
    w = Put(w, ",\"pr\":");
    w = PutInt(w, p.Rotation);
  }
  *w++ = '}';
  return w;
}

// ",0" to ",99", each padded to four bytes so that it is copied whole.
struct CellText {
  char text[4];
  std::uint8_t size;
};
// Entry 7 holds ",7" with size 2 and entry 42 holds ",42" with size 3. The unused bytes stay zero
// and are not counted in the size.
constexpr std::array<CellText, 100> kCellTexts = [] {
  std::array<CellText, 100> t{};
  for (int i = 0; i < 100; ++i) {
    t[i].text[0] = ',';
    if (i < 10) {
      t[i].text[1] = static_cast<char>('0' + i);
      t[i].size = 2;
    } else {
      t[i].text[1] = static_cast<char>('0' + i / 10);
      t[i].text[2] = static_cast<char>('0' + i % 10);
      t[i].size = 3;
    }
  }
  return t;
}();

// At most 12 bytes a cell (a comma, a sign, ten digits) and the brackets; nearly every cell
// is a one- or two-digit code, copied from the table with its comma.
char* PutCells(char* w, const std::vector<Block>& cells) {
  // The caller must not pass an empty list, since the opening bracket takes the place of the first
  // cell's comma.
  char* open = w;
  for (const Block b : cells) {
    // The unsigned cast sends negative codes to the slow branch too: -1 becomes 4294967295, far
    // beyond the table.
    if (static_cast<std::uint32_t>(b) < kCellTexts.size()) {
      // Four bytes are always written though only two or three count. The next write covers the
      // rest, and the twelve bytes reserved per cell leave room for them after the last cell.
      std::memcpy(w, kCellTexts[b].text, 4);
      w += kCellTexts[b].size;
    } else {
      *w++ = ',';
      w = std::to_chars(w, w + 11, static_cast<std::int32_t>(b)).ptr;
    }
  }
  *open = '[';  // over the first cell's comma
  *w++ = ']';
  return w;
}

template <std::size_t N>
char* PutCounter(char* w, const char (&member)[N], std::int64_t v) {
  // The member text begins with a comma, which is right only because M and P are always written
  // before any counter.
  if (v == 0) return w;
  return PutInt(Put(w, member), v);
}

}  // namespace

void AppendMatrixJSONL(const Matrix& m, std::string& out) {
  QUADREL_ASSERT_HELD(m);
  // Everything but the name is written in place, in two steps with a bound on each.
  std::unique_lock<base::OwnedMutex> piece_lock;
  // The playfield's lock is already held and the piece's comes second. It is taken before the
  // shape is measured and kept until the piece is written, because a shape that grew in between
  // would overrun the buffer.
  if (m.P) piece_lock = std::unique_lock(m.P->Mutex());
  const std::size_t points = m.P ? m.P->Shape.size() : 0;
  // The string keeps its old text, and at is read before the resize to mark where that text ends.
  // The callback returns the length counted from the start of the string, old text included.
  out.resize_and_overwrite(
      out.size() + 5 + 2 + m.M.size() * 12 + 5 + kPieceBound + points * kPointBound,
      [&m, at = out.size()](char* p, std::size_t) {
        char* w = Put(p + at, "{\"M\":");
        w = m.M.empty() ? Put(w, "null") : PutCells(w, m.M);
        w = Put(w, ",\"P\":");
        w = m.P ? PutPieceL(w, *m.P) : Put(w, "null");
        return static_cast<std::size_t>(w - p);
      });
  if (piece_lock.owns_lock()) piece_lock.unlock();
  // Escaping can turn one byte into six, so the name goes through ordinary appends between the two
  // sized steps.
  if (!m.PlayerName.empty()) {
    out += ",\"pn\":";
    AppendString(out, m.PlayerName);
  }
  // Room for ty with a 32-bit number, five counters of up to 20 digits and sign, the game-over
  // member and the closing brace. Another counter needs another 26 bytes here.
  out.resize_and_overwrite(out.size() + 6 + 11 + 5 * (6 + 20) + 10 + 1,
                           [&m, at = out.size()](char* p, std::size_t) {
                             char* w = p + at;
                             w = PutCounter(w, ",\"ty\":", m.Type);
                             w = PutCounter(w, ",\"mc\":", m.Combo);
                             w = PutCounter(w, ",\"lc\":", m.LinesCleared);
                             w = PutCounter(w, ",\"gs\":", m.GarbageSent);
                             w = PutCounter(w, ",\"gr\":", m.GarbageReceived);
                             w = PutCounter(w, ",\"sp\":", m.Speed);
                             if (m.GameOver) w = Put(w, ",\"go\":true");
                             *w++ = '}';
                             return static_cast<std::size_t>(w - p);
                           });
}

void AppendMatrixJSON(const Matrix& m, std::string& out) {
  // Text already in out is kept and the JSON follows it. A caller that holds the lock uses
  // AppendMatrixJSONL directly.
  std::lock_guard lock(m);
  AppendMatrixJSONL(m, out);
}

std::string MarshalJSON(const Matrix& m) {
  std::string out;
  AppendMatrixJSON(m, out);
  return out;
}

}  // namespace quadrel::mino
