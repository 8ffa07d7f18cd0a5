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
//
// A new member that travels is added in each of these places; one left out drops or
// freezes the member somewhere between two peers, without an error:
//   - the field in Matrix (matrix.h), marked "travels", and the list above;
//   - writing: MarshalMatrixL and AppendMatrixJSONL (matrix_json.cpp), and the latter's
//     bound on the bytes its second step writes;
//   - the general reader: MatrixReader's Member, the names in FeedSlow and ValueOf
//     (matrix_json_read.cpp); the line decoder of pkg/wire hands every playfield to it;
//   - the plain-form reader: PlainMatrixText::ReadMatrix and the bound on an object's
//     members in Members (matrix_json_plain.cpp); pkg/wire's fast decode hands playfields to
//     ReadPlainMatrix;
//   - taking a report over: Matrix::Replace (matrix.cpp), for the opponents a client draws
//     and a player's report at the server (server_handler.cpp); the client's own playfield
//     takes only the server's counts (game_client.cpp);
//   - the server's relay: CopyWireFormL and SameWireFormL (pkg/game/game_loop.cpp), the
//     distribution's copy of each playfield and its test for a change;
//   - drawing, where it shows: cmd/quadrel/matrix_text.cpp;
//   - tests: matrix_json_test.cpp (exact text, round trip, plain form against the reader),
//     pkg/wire/command_test.cpp (the line decoders against the tree decoder), matrix_test.cpp
//     (Replace), game_distribution_test.cpp (a change between steps is sent); and the
//     playfields of bench/protocol_bench.cpp and the protocol fuzz corpus.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/storage_ptr.hpp>

#include "pkg/base/error.h"
#include "pkg/mino/json_reader.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/piece_json.h"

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
// The same from JSON text (strict UTF-8; trailing input is an error), read without a tree.
std::expected<std::shared_ptr<Matrix>, Error> UnmarshalMatrixJSON(std::string_view text);

// The reader behind both, fed a parse's events (json_reader.h): a playfield is read straight
// into a fresh record, cells and all, without a tree of it. Errors are UnmarshalMatrix's;
// with a repeated member, the last value counts and errors are reported in the order in
// which the members first appeared, as with a parsed value.
class MatrixReader final : public JsonReader {
 public:
  void Reset() override;
  void Feed(const JsonToken& t) override {
    // A cell: by far the most frequent event, kept inline.
    if (in_cells_ && !skipping_ && t.event == JsonEvent::Int64 && t.number >= INT32_MIN &&
        t.number <= INT32_MAX && cells_ < kMaxWireCells) {
      m_->M.push_back(static_cast<Block>(t.number));
      ++cells_;
      return;
    }
    FeedSlow(t);
  }
  bool Done() const override { return done_; }
  // True when the next event, if it is an integer cell code, may go to Cell instead of Feed
  // (a quick path for the bulk of a playfield); Cell(b) is then Feed of that integer.
  bool TakesCell() const { return in_cells_ && !skipping_ && cells_ < kMaxWireCells; }
  void Cell(std::int32_t b) {
    m_->M.push_back(static_cast<Block>(b));
    ++cells_;
  }
  // The record read (fresh, held by nobody else), or the first error.
  std::expected<std::shared_ptr<Matrix>, Error> Take();

 private:
  // The members read, in the order the errors of one playfield are told apart by.
  enum Member : std::uint8_t {
    kCells,
    kPiece,
    kName,
    kOver,
    kType,
    kCombo,
    kLines,
    kSent,
    kReceived,
    kSpeed,
    kMembers,
    kOther = kMembers
  };
  void FeedSlow(const JsonToken& t);
  void ValueOf(const JsonToken& t);
  void CellsFeed(const JsonToken& t);
  void PieceDone();
  void SetError(Error e);

  JsonSkip skip_;
  PieceReader piece_;
  std::shared_ptr<Matrix> m_;
  bool skipping_ = false;
  bool in_object_ = false;
  bool value_next_ = false;
  bool in_cells_ = false;
  bool in_piece_ = false;
  bool done_ = false;
  Member member_ = kOther;
  std::size_t cells_ = 0;  // cells of the current "M", counted past the limit
  std::optional<Error> cell_error_;
  std::optional<Error> error_;
  std::optional<Error> errors_[kMembers];
  // Where each member first appeared, for the order of errors; 0 = not seen.
  std::uint8_t first_seen_[kMembers] = {};
  std::uint8_t seen_ = 0;
};

// The plain form of a playfield at the start of text, as this program and every peer
// writes it: no white space, each member at most once and no other, texts without escapes,
// control or non-ASCII bytes, integers without fraction, exponent or leading zero and in
// range, "pn" a text, "go" true or false, only "M" and "P" null. Gives the record a
// MatrixReader gives for the same text and sets used to its length; null for anything
// else, valid or not, which the caller then reads through a MatrixReader. A quick path
// only: it never decides what a text means.
std::shared_ptr<Matrix> ReadPlainMatrix(std::string_view text, std::size_t& used);

}  // namespace quadrel::mino
