#include "pkg/mino/matrix_json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>

#include <boost/json.hpp>

#include "pkg/mino/piece_json.h"

namespace quadrel::mino {

namespace json = boost::json;

// --- Writing as a value.

json::value MarshalMatrixL(const Matrix& m, json::storage_ptr sp) {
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

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendPoint(std::string& out, const Point& p) {
  out += "{\"X\":";
  AppendInt(out, p.X);
  out += ",\"Y\":";
  AppendInt(out, p.Y);
  out.push_back('}');
}

void AppendPieceL(std::string& out, const Piece& p) {
  out += "{\"pp\":";
  AppendPoint(out, p.Position);
  if (!p.Shape.empty()) {
    out += ",\"pm\":[";
    bool first = true;
    for (const Point& pt : p.Shape) {
      if (!first) out.push_back(',');
      first = false;
      AppendPoint(out, pt);
    }
    out.push_back(']');
  }
  if (p.Ghost != BlockEmpty) {
    out += ",\"pg\":";
    AppendInt(out, p.Ghost);
  }
  if (p.Solid != BlockEmpty) {
    out += ",\"ps\":";
    AppendInt(out, p.Solid);
  }
  if (p.Rotation != 0) {
    out += ",\"pr\":";
    AppendInt(out, p.Rotation);
  }
  out.push_back('}');
}

void AppendCounter(std::string& out, const char* member, std::int64_t v) {
  if (v == 0) return;
  out += member;
  AppendInt(out, v);
}

}  // namespace

void AppendMatrixJSONL(const Matrix& m, std::string& out) {
  out.reserve(out.size() + 64 + m.M.size() * 3);
  out += "{\"M\":";
  if (m.M.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    bool first = true;
    for (Block b : m.M) {
      if (!first) out.push_back(',');
      first = false;
      // Nearly every cell is a one- or two-digit code.
      if (b >= 0 && b <= 9) {
        out.push_back(static_cast<char>('0' + b));
      } else {
        AppendInt(out, b);
      }
    }
    out.push_back(']');
  }
  out += ",\"P\":";
  if (m.P) {
    std::lock_guard piece_lock(m.P->Mutex());
    AppendPieceL(out, *m.P);
  } else {
    out += "null";
  }
  if (!m.PlayerName.empty()) {
    out += ",\"pn\":";
    AppendString(out, m.PlayerName);
  }
  AppendCounter(out, ",\"ty\":", m.Type);
  AppendCounter(out, ",\"mc\":", m.Combo);
  AppendCounter(out, ",\"lc\":", m.LinesCleared);
  AppendCounter(out, ",\"gs\":", m.GarbageSent);
  AppendCounter(out, ",\"gr\":", m.GarbageReceived);
  AppendCounter(out, ",\"sp\":", m.Speed);
  if (m.GameOver) out += ",\"go\":true";
  out.push_back('}');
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

std::unexpected<Error> Fail(std::string_view format, std::string_view what) {
  return std::unexpected(Errorf(format, std::string(what)));
}

// An integer member within [lo, hi]; null gives 0.
std::expected<std::int64_t, Error> IntIn(const json::value& v, std::string_view key,
                                         std::int64_t lo, std::int64_t hi) {
  if (v.is_null()) return 0;
  if (const std::int64_t* i = v.if_int64()) {
    if (*i >= lo && *i <= hi) return *i;
    return Fail("failed to decode matrix: member \"%s\" out of range", key);
  }
  if (v.is_uint64()) return Fail("failed to decode matrix: member \"%s\" out of range", key);
  return Fail("failed to decode matrix: member \"%s\" is not an integer", key);
}

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::expected<void, Error> ReadCells(const json::value& v, std::vector<Block>& cells) {
  if (v.is_null()) return {};
  const json::array* a = v.if_array();
  if (a == nullptr) return std::unexpected(Error{"failed to decode matrix: \"M\" is not an array"});
  if (a->size() > kMaxWireCells) {
    return std::unexpected(Errorf("failed to decode matrix: %d cells, more than %d",
                                  static_cast<long long>(a->size()),
                                  static_cast<long long>(kMaxWireCells)));
  }
  cells.resize(a->size());
  std::size_t i = 0;
  for (const json::value& e : *a) {
    const std::int64_t* code = e.if_int64();
    if (code == nullptr || *code < kInt32Min || *code > kInt32Max) {
      return std::unexpected(Errorf("failed to decode matrix: cell %d is not a 32-bit integer",
                                    static_cast<long long>(i)));
    }
    cells[i++] = static_cast<Block>(*code);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrix(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::unexpected(Error{"failed to decode matrix: not an object"});
  auto m = NewMatrix(0, 0, 0, {}, {}, MatrixPlayfield, nullptr);
  for (const json::key_value_pair& kv : *o) {
    const std::string_view key = kv.key();
    const json::value& val = kv.value();
    if (key == "M") {
      if (auto r = ReadCells(val, m->M); !r) return std::unexpected(r.error());
    } else if (key == "P") {
      if (val.is_null()) {
        m->P.reset();
      } else {
        auto p = PieceFromJson(val);
        if (!p) return std::unexpected(Wrap("failed to decode matrix: %s", p.error()));
        m->P = std::move(*p);
      }
    } else if (key == "pn") {
      if (val.is_null()) {
        m->PlayerName.clear();
      } else if (const json::string* s = val.if_string()) {
        m->PlayerName.assign(s->data(), s->size());
      } else {
        return std::unexpected(Error{"failed to decode matrix: member \"pn\" is not a text"});
      }
    } else if (key == "go") {
      if (val.is_null()) {
        m->GameOver = false;
      } else if (const bool* b = val.if_bool()) {
        m->GameOver = *b;
      } else {
        return std::unexpected(Error{"failed to decode matrix: member \"go\" is not a boolean"});
      }
    } else if (key == "ty") {
      auto t = IntIn(val, key, kInt32Min, kInt32Max);
      if (!t) return std::unexpected(t.error());
      m->Type = static_cast<MatrixType>(*t);
    } else {
      std::int64_t* counter = key == "mc"   ? &m->Combo
                              : key == "lc" ? &m->LinesCleared
                              : key == "gs" ? &m->GarbageSent
                              : key == "gr" ? &m->GarbageReceived
                              : key == "sp" ? &m->Speed
                                            : nullptr;
      if (counter == nullptr) continue;  // members we do not know are ignored
      auto c = IntIn(val, key, kInt64Min, kInt64Max);
      if (!c) return std::unexpected(c.error());
      *counter = *c;
    }
  }
  return m;
}

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrixJSON(std::string_view text) {
  // The parsed tree only lives until the record is filled: a stack arena spares the heap.
  unsigned char buffer[16384];
  json::monotonic_resource arena(buffer, sizeof buffer);
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &arena);
  if (ec) return std::unexpected(Errorf("failed to decode matrix: %s", ec.message()));
  return UnmarshalMatrix(v);
}

}  // namespace quadrel::mino
