/*
 * Builds a playfield record from a stream of JSON events with a small state machine. Each event
 * goes to the innermost thing still open (a value being skipped, the piece, the cell list) and
 * otherwise counts as a member's name or value. A bad member does not stop the run: its error is
 * kept under that member, the rest of its value is skipped, and Take gives the error or the record
 * at the end. Text and parsed values go through the same reader.
 */
#include "pkg/mino/matrix_json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quadrel::mino {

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

// member_ stays put while a cell list or piece is read, so an error found at its end is still
// filed under the right member.
void MatrixReader::SetError(Error e) { errors_[member_] = std::move(e); }

void MatrixReader::FeedSlow(const JsonToken& t) {
  // Tested before the cell list, since a nested value among the cells is skipped with in_cells_
  // still set; the end of the skip then leads back to the list.
  if (skipping_) {
    if (!skip_.Feed(t)) return;
    skipping_ = false;
    // A skip outside the object was the whole input, so its end ends the read; inside, the next
    // member may follow.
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
    // skip_ gives true once the value is complete: a number at once, an array only at its end.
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
    // Counts from 1 and keeps a repeated name's first place: M, pn, M gives M 1 and pn 2.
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
      // Cleared before the test for null, so that a repeated list replaces the earlier one: [1,2],
      // then null, then [3] leaves just 3.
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
      // Both arrays follow the enum from kCombo on and must keep its order: kSent lies two after
      // kCombo and picks "gs" and GarbageSent.
      const int i = member_ - kCombo;
      if (auto e = IntIn(t, kNames[i], kInt64Min, kInt64Max, *counters[i])) SetError(std::move(*e));
      break;
    }
  }
  // Cases that return have dealt with the value's event; those that break pass it on here, so that
  // a nested value of the wrong type is consumed to its end.
  skipping_ = !skip_.Feed(t);
}

void MatrixReader::CellsFeed(const JsonToken& t) {
  if (t.event == JsonEvent::EndArray) {
    in_cells_ = false;
    // Too many cells outranks a bad cell, whichever came first.
    if (cells_ > kMaxWireCells) {
      SetError(Errorf("failed to decode matrix: {} cells, more than {}",
                      static_cast<long long>(cells_), static_cast<long long>(kMaxWireCells)));
    } else if (cell_error_) {
      SetError(std::move(*cell_error_));
    }
    return;
  }
  if (t.event == JsonEvent::Int64 && t.number >= kInt32Min && t.number <= kInt32Max) {
    // Past the limit cells are counted but not stored: the list stays bounded and the error gives
    // the full count.
    if (cells_ < kMaxWireCells) m_->M.push_back(static_cast<Block>(t.number));
  } else {
    if (!cell_error_) {
      cell_error_ = Errorf("failed to decode matrix: cell {} is not a 32-bit integer",
                           static_cast<long long>(cells_));
    }
    // A nested value counts as one cell: in [1,[2,3],4] the error names cell 1.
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
  // The lowest first_seen_ among the members in error wins; no two are equal, so the loop's own
  // order does not matter.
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

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrix(const boost::json::value& v) {
  MatrixReader r;
  r.Reset();
  Replay(v, r);
  return r.Take();
}

std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrixJSON(std::string_view text) {
  MatrixReader r;
  // A fault in the text outranks the members' errors, as Take is not reached.
  if (auto ec = ParseInto(text, r)) {
    return std::unexpected(Errorf("failed to decode matrix: {}", ec.message()));
  }
  return r.Take();
}

}  // namespace quadrel::mino
