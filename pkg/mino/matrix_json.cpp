#include "pkg/mino/matrix_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "pkg/mino/piece_json.h"

namespace quadrel::mino {

namespace json = boost::json;

// --- Writing as a value.

json::value MarshalMatrixL(const Matrix& m, json::storage_ptr sp) {
  QUADREL_ASSERT_HELD(m);
  json::object o(sp);
  o.reserve(10);
  if (m.M.empty()) {
    o.emplace("M", nullptr);
  } else {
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
  std::size_t run = 0;  // start of the bytes not yet written, copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
  std::memcpy(w, lit, N - 1);
  return w + N - 1;
}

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
constexpr std::size_t kPieceBound = 6 + 33 + 7 + 1 + 3 * 17 + 1;

char* PutPieceL(char* w, const Piece& p) {
  QUADREL_ASSERT_HELD(p);
  w = Put(w, "{\"pp\":");
  w = PutPoint(w, p.Position);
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
  char* open = w;
  for (const Block b : cells) {
    if (static_cast<std::uint32_t>(b) < kCellTexts.size()) {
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
  if (v == 0) return w;
  return PutInt(Put(w, member), v);
}

}  // namespace

void AppendMatrixJSONL(const Matrix& m, std::string& out) {
  QUADREL_ASSERT_HELD(m);
  // Everything but the name is written in place, in two steps with a bound on each.
  std::unique_lock<base::OwnedMutex> piece_lock;
  if (m.P) piece_lock = std::unique_lock(m.P->Mutex());
  const std::size_t points = m.P ? m.P->Shape.size() : 0;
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
  if (!m.PlayerName.empty()) {
    out += ",\"pn\":";
    AppendString(out, m.PlayerName);
  }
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
  std::lock_guard lock(m);
  AppendMatrixJSONL(m, out);
}

std::string MarshalJSON(const Matrix& m) {
  std::string out;
  AppendMatrixJSON(m, out);
  return out;
}

// --- Reading.

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// An integer member within [lo, hi]; null gives 0.
std::optional<Error> IntIn(const JsonToken& t, std::string_view key, std::int64_t lo,
                           std::int64_t hi, std::int64_t& out) {
  switch (t.event) {
    case JsonEvent::Null:
      out = 0;
      return std::nullopt;
    case JsonEvent::Int64:
      if (t.number >= lo && t.number <= hi) {
        out = t.number;
        return std::nullopt;
      }
      [[fallthrough]];
    case JsonEvent::Uint64:
      return Errorf("failed to decode matrix: member \"{}\" out of range", std::string(key));
    default:
      return Errorf("failed to decode matrix: member \"{}\" is not an integer", std::string(key));
  }
}

}  // namespace

void MatrixReader::Reset() {
  skip_ = {};
  m_.reset();
  skipping_ = in_object_ = value_next_ = in_cells_ = in_piece_ = done_ = false;
  member_ = kOther;
  cells_ = 0;
  cell_error_.reset();
  error_.reset();
  for (auto& e : errors_) e.reset();
  for (auto& s : first_seen_) s = 0;
  seen_ = 0;
}

void MatrixReader::SetError(Error e) { errors_[member_] = std::move(e); }

void MatrixReader::FeedSlow(const JsonToken& t) {
  if (skipping_) {
    if (!skip_.Feed(t)) return;
    skipping_ = false;
    done_ = !in_object_;
    return;
  }
  if (in_piece_) {
    piece_.Feed(t);
    if (piece_.Done()) PieceDone();
    return;
  }
  if (in_cells_) {
    CellsFeed(t);
    return;
  }
  if (!in_object_) {
    if (t.event == JsonEvent::BeginObject) {
      in_object_ = true;
      m_ = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
      return;
    }
    error_ = Error{"failed to decode matrix: not an object"};
    skipping_ = !skip_.Feed(t);
    done_ = !skipping_;
    return;
  }
  if (!value_next_) {
    if (t.event == JsonEvent::EndObject) {
      done_ = true;
      return;
    }
    const std::string_view k = t.text;
    member_ = k == "M"    ? kCells
              : k == "P"  ? kPiece
              : k == "pn" ? kName
              : k == "go" ? kOver
              : k == "ty" ? kType
              : k == "mc" ? kCombo
              : k == "lc" ? kLines
              : k == "gs" ? kSent
              : k == "gr" ? kReceived
              : k == "sp" ? kSpeed
                          : kOther;
    if (member_ != kOther && first_seen_[member_] == 0) first_seen_[member_] = ++seen_;
    value_next_ = true;
    return;
  }
  value_next_ = false;
  ValueOf(t);
}

void MatrixReader::ValueOf(const JsonToken& t) {
  if (member_ == kOther) {  // members we do not know are ignored
    skipping_ = !skip_.Feed(t);
    return;
  }
  errors_[member_].reset();  // a repeated member's last value counts
  Matrix& m = *m_;
  switch (member_) {
    case kCells:
      m.M.clear();
      if (t.event == JsonEvent::Null) return;
      if (t.event == JsonEvent::BeginArray) {
        m.M.reserve(static_cast<std::size_t>(kPlayfieldWidth) *
                    (kPlayfieldHeight + kPlayfieldBuffer));
        cells_ = 0;
        cell_error_.reset();
        in_cells_ = true;
        return;
      }
      SetError(Error{"failed to decode matrix: \"M\" is not an array"});
      break;
    case kPiece:
      if (t.event == JsonEvent::Null) {
        m.P.reset();
        return;
      }
      piece_.Reset();
      piece_.Feed(t);
      if (piece_.Done()) {
        PieceDone();
      } else {
        in_piece_ = true;
      }
      return;
    case kName:
      if (t.event == JsonEvent::String) {
        m.PlayerName.assign(t.text);
        return;
      }
      if (t.event == JsonEvent::Null) {
        m.PlayerName.clear();
        return;
      }
      SetError(Error{"failed to decode matrix: member \"pn\" is not a text"});
      break;
    case kOver:
      if (t.event == JsonEvent::Bool || t.event == JsonEvent::Null) {
        m.GameOver = t.number != 0;
        return;
      }
      SetError(Error{"failed to decode matrix: member \"go\" is not a boolean"});
      break;
    case kType: {
      std::int64_t v = 0;
      if (auto e = IntIn(t, "ty", kInt32Min, kInt32Max, v)) {
        SetError(std::move(*e));
      } else {
        m.Type = static_cast<MatrixType>(v);
      }
      break;
    }
    default: {
      static constexpr std::string_view kNames[] = {"mc", "lc", "gs", "gr", "sp"};
      std::int64_t* const counters[] = {&m.Combo, &m.LinesCleared, &m.GarbageSent,
                                        &m.GarbageReceived, &m.Speed};
      const int i = member_ - kCombo;
      if (auto e = IntIn(t, kNames[i], kInt64Min, kInt64Max, *counters[i])) SetError(std::move(*e));
      break;
    }
  }
  skipping_ = !skip_.Feed(t);
}

void MatrixReader::CellsFeed(const JsonToken& t) {
  if (t.event == JsonEvent::EndArray) {
    in_cells_ = false;
    if (cells_ > kMaxWireCells) {
      SetError(Errorf("failed to decode matrix: {} cells, more than {}",
                      static_cast<long long>(cells_), static_cast<long long>(kMaxWireCells)));
    } else if (cell_error_) {
      SetError(std::move(*cell_error_));
    }
    return;
  }
  if (t.event == JsonEvent::Int64 && t.number >= kInt32Min && t.number <= kInt32Max) {
    if (cells_ < kMaxWireCells) m_->M.push_back(static_cast<Block>(t.number));
  } else {
    if (!cell_error_) {
      cell_error_ = Errorf("failed to decode matrix: cell {} is not a 32-bit integer",
                           static_cast<long long>(cells_));
    }
    skipping_ = !skip_.Feed(t);
  }
  ++cells_;
}

void MatrixReader::PieceDone() {
  in_piece_ = false;
  auto p = piece_.Take();
  if (p) {
    m_->P = std::move(*p);
  } else {
    SetError(Wrap("failed to decode matrix: {}", p.error()));
  }
}

std::expected<std::shared_ptr<Matrix>, Error> MatrixReader::Take() {
  if (error_) return std::unexpected(*error_);
  const std::optional<Error>* first = nullptr;
  int at = 0;
  for (int i = 0; i < kMembers; ++i) {
    if (errors_[i] && (first == nullptr || first_seen_[i] < at)) {
      first = &errors_[i];
      at = first_seen_[i];
    }
  }
  if (first != nullptr) return std::unexpected(**first);
  return std::move(m_);
}

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrix(const json::value& v) {
  MatrixReader r;
  r.Reset();
  Replay(v, r);
  return r.Take();
}

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrixJSON(std::string_view text) {
  MatrixReader r;
  if (auto ec = ParseInto(text, r)) {
    return std::unexpected(Errorf("failed to decode matrix: {}", ec.message()));
  }
  return r.Take();
}

// --- Reading the plain form.

namespace {

// A member name of at most two bytes as a number, to switch on; 0 for any other.
constexpr std::uint32_t PlainName(std::string_view k) {
  if (k.size() == 1) return static_cast<unsigned char>(k[0]);
  if (k.size() == 2) {
    return static_cast<unsigned char>(k[0]) | static_cast<std::uint32_t>(static_cast<unsigned char>(k[1])) << 8;
  }
  return 0;
}

// One pass over the plain form; any step that meets something else gives false and the
// whole text goes to the reader.
class PlainMatrixText {
 public:
  explicit PlainMatrixText(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  const char* At() const { return p_; }

  bool ReadMatrix(Matrix& m) {
    return Members([&](std::uint32_t k) {
      switch (k) {
        case PlainName("M"):
          return Cells(m.M);
        case PlainName("P"):
          return ReadPiece(m.P);
        case PlainName("pn"):
          return Text(m.PlayerName);
        case PlainName("go"):
          return Bool(m.GameOver);
        case PlainName("ty"): {
          std::int32_t v = 0;
          if (!Int32(v)) return false;
          m.Type = static_cast<MatrixType>(v);
          return true;
        }
        case PlainName("mc"):
          return Int(kInt64Min, kInt64Max, m.Combo);
        case PlainName("lc"):
          return Int(kInt64Min, kInt64Max, m.LinesCleared);
        case PlainName("gs"):
          return Int(kInt64Min, kInt64Max, m.GarbageSent);
        case PlainName("gr"):
          return Int(kInt64Min, kInt64Max, m.GarbageReceived);
        case PlainName("sp"):
          return Int(kInt64Min, kInt64Max, m.Speed);
        default:
          return false;
      }
    });
  }

 private:
  bool Lit(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // A text without escapes, control or non-ASCII bytes, p_ at its opening quote.
  bool Plain(std::string_view& out) {
    if (!Lit('"')) return false;
    const char* start = p_;
    for (; p_ != end_; ++p_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
    }
    return false;
  }

  bool Text(std::string& out) {
    std::string_view s;
    if (!Plain(s)) return false;
    out.assign(s);
    return true;
  }

  bool Bool(bool& out) {
    if (Word("true")) {
      out = true;
      return true;
    }
    out = false;
    return Word("false");
  }

  // At most 19 digits, which an unsigned 64-bit number holds; "-0" is left to the reader.
  bool Int(std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    const bool negative = Lit('-');
    const char* digits = p_;
    std::uint64_t u = 0;
    for (; p_ != end_ && static_cast<unsigned char>(*p_ - '0') <= 9; ++p_) {
      if (p_ - digits == 19) return false;
      u = u * 10 + static_cast<unsigned>(*p_ - '0');
    }
    const auto n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0') || (negative && u == 0)) return false;
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
    if (u > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) return false;
    // Two's complement negation in unsigned arithmetic: exact for INT64_MIN too.
    const auto v = static_cast<std::int64_t>(negative ? ~u + 1 : u);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
  }

  bool Int32(std::int32_t& out) {
    std::int64_t v = 0;
    if (!Int(kInt32Min, kInt32Max, v)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }

  bool Code(Block& out) {
    std::int32_t v = 0;
    if (!Int32(v)) return false;
    out = static_cast<Block>(v);
    return true;
  }

  // An object whose members are each read by member(PlainName(name)); a name seen before
  // in it gives false, and member gives false for a name it does not know.
  template <typename F>
  bool Members(F&& member) {
    if (!Lit('{')) return false;
    if (Lit('}')) return true;
    // No object of this form has more members than a playfield.
    std::uint32_t seen[10];
    std::size_t count = 0;
    for (;;) {
      std::string_view k;
      if (!Plain(k) || !Lit(':')) return false;
      const std::uint32_t name = PlainName(k);
      if (std::find(seen, seen + count, name) != seen + count || count == std::size(seen)) {
        return false;
      }
      seen[count++] = name;
      if (!member(name)) return false;
      if (Lit('}')) return true;
      if (!Lit(',')) return false;
    }
  }

  bool Cells(std::vector<Block>& cells) {
    if (Word("null")) return true;
    if (!Lit('[')) return false;
    if (Lit(']')) return true;
    // Read into a buffer on the stack and appended in blocks: a cell costs a few
    // instructions, not a call.
    constexpr std::size_t kBlock = 256;
    Block buf[kBlock];
    std::size_t n = 0;
    for (;;) {
      if (n == kBlock) {
        if (cells.size() + n > kMaxWireCells) return false;
        cells.insert(cells.end(), buf, buf + n);
        n = 0;
      }
      // The bulk: one- and two-digit codes, each followed by a comma; four one-digit codes
      // (an empty row) at once where they come.
      while (n < kBlock && end_ - p_ >= 3) {
        if constexpr (std::endian::native == std::endian::little) {
          if (end_ - p_ >= 8 && n + 4 <= kBlock) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            // Digit bytes less '0', one a 16-bit lane; a byte below '0' borrows into its
            // lane's upper half and one above '9' carries into bit 7 once 0x76 is added.
            const std::uint64_t t = (w & 0x00FF00FF00FF00FFull) - 0x0030003000300030ull;
            if ((w & 0xFF00FF00FF00FF00ull) == 0x2C002C002C002C00ull &&
                ((t | (t + 0x0076007600760076ull)) & 0xFF80FF80FF80FF80ull) == 0) {
              buf[n] = static_cast<Block>(t & 0xFF);
              buf[n + 1] = static_cast<Block>(t >> 16 & 0xFF);
              buf[n + 2] = static_cast<Block>(t >> 32 & 0xFF);
              buf[n + 3] = static_cast<Block>(t >> 48 & 0xFF);
              n += 4;
              p_ += 8;
              continue;
            }
          }
        }
        const unsigned d0 = static_cast<unsigned char>(p_[0] - '0');
        if (d0 > 9) break;
        if (p_[1] == ',') {
          buf[n++] = static_cast<Block>(d0);
          p_ += 2;
          continue;
        }
        const unsigned d1 = static_cast<unsigned char>(p_[1] - '0');
        if (d1 > 9 || d0 == 0 || p_[2] != ',') break;
        buf[n++] = static_cast<Block>(d0 * 10 + d1);
        p_ += 3;
      }
      if (n == kBlock) continue;
      std::int32_t b = 0;
      if (!Int32(b)) return false;
      buf[n++] = static_cast<Block>(b);
      if (Lit(']')) break;
      if (!Lit(',')) return false;
    }
    if (cells.size() + n > kMaxWireCells) return false;
    cells.insert(cells.end(), buf, buf + n);
    return true;
  }

  bool PointValue(Point& pt) {
    return Members([&](std::uint32_t k) {
      return k == PlainName("X") ? Int32(pt.X) : k == PlainName("Y") && Int32(pt.Y);
    });
  }

  bool ReadPiece(std::shared_ptr<Piece>& out) {
    if (Word("null")) {
      out.reset();
      return true;
    }
    auto piece = std::make_shared<Piece>();
    const bool ok = Members([&](std::uint32_t k) {
      switch (k) {
        case PlainName("pp"):
          return PointValue(piece->Position);
        case PlainName("pm"):
          return Shape(piece->Shape);
        case PlainName("pg"):
          return Code(piece->Ghost);
        case PlainName("ps"):
          return Code(piece->Solid);
        case PlainName("pr"):
          return Int32(piece->Rotation);
        default:
          return false;
      }
    });
    if (!ok) return false;
    out = std::move(piece);
    return true;
  }

  bool Shape(Mino& shape) {
    if (!Lit('[')) return false;
    if (Lit(']')) return true;
    shape.Points.reserve(4);
    for (;;) {
      Point pt;
      if (shape.Points.size() == kMaxWirePoints || !PointValue(pt)) return false;
      shape.Points.push_back(pt);
      if (Lit(']')) return true;
      if (!Lit(',')) return false;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::shared_ptr<Matrix> ReadPlainMatrix(std::string_view text, std::size_t& used) {
  auto m = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  PlainMatrixText scan(text);
  if (!scan.ReadMatrix(*m)) return nullptr;
  used = static_cast<std::size_t>(scan.At() - text.data());
  return m;
}

}  // namespace quadrel::mino
