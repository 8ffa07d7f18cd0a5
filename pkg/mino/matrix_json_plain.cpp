#include "pkg/mino/matrix_json.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace quadrel::mino {

namespace {

// A member name of at most two bytes as a number, to switch on; 0 for any other.
constexpr std::uint32_t PlainName(std::string_view k) {
  if (k.size() == 1) return static_cast<unsigned char>(k[0]);
  if (k.size() == 2) {
    return static_cast<unsigned char>(k[0]) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(k[1])) << 8;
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
  static constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  static constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  static constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

  bool Lit(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() ||
        std::memcmp(p_, w.data(), w.size()) != 0) {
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
