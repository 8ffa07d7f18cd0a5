#pragma once
// The wire form of a playfield, members in this order:
//   "M"  the cells (not the overlay) in index order, row 0 first; null without cells
//   "P"  the active piece (piece_json.h), null when none
//   "pn" PlayerName, "ty" Type, "mc" Combo, "lc" LinesCleared, "gs" GarbageSent,
//   "gr" GarbageReceived, "sp" Speed, "go" true when GameOver
// "M" and "P" are always written; the others are left out when empty, zero or false.
// Nothing else travels: not the sizes, overlay, bag, sinks, combo times, pending garbage
// or landing times.
//
// Reading treats the input as hostile: unknown members are ignored, absent or null ones
// stay zero; a member of the wrong type, a number with a fraction or out of range (cells
// and "ty" 32-bit, counters 64-bit) is an error. A read playfield has no sizes, overlay,
// sinks, clock or bag: it is only taken over with Matrix::Replace or drawn. Its cell list is
// kept as received; Replace checks its length.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include "pkg/clock/error.h"
#include "pkg/mino/matrix.h"

namespace quadrel::mino {

// More cells than this in a received playfield is an error; a real one has 240.
inline constexpr std::size_t kMaxWireCells = 4096;

// Takes m's lock so that cells, piece and counters form one picture; ...L expects it held.
boost::json::value MarshalMatrix(const Matrix& m, boost::json::storage_ptr sp = {});
boost::json::value MarshalMatrixL(const Matrix& m, boost::json::storage_ptr sp = {});

// The same object written straight as JSON text, appended to out (the fast path for the
// protocol's encoder). Takes m's lock; ...L expects it held.
void AppendMatrixJSON(const Matrix& m, std::string& out);
void AppendMatrixJSONL(const Matrix& m, std::string& out);
// The text alone (MarshalJSON of the playfield).
std::string MarshalJSON(const Matrix& m);

// A fresh playfield record from the wire form.
std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrix(const boost::json::value& v);
// The same from JSON text (strict UTF-8; trailing input is an error).
std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrixJSON(std::string_view text);

}  // namespace quadrel::mino
