#pragma once
// The handler behind both parsers of a line (Boost.JSON's and the plain-form scan): it
// builds the envelope's tree and reads an UpdateMatrix's playfields straight into their
// records. Inside pkg/wire only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>

#include "pkg/base/error.h"
#include "pkg/mino/json_reader.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/wire/codec.h"

namespace quadrel::game {

// A playfield read straight from the line while it was parsed: the record, null for a null
// entry, or the reader's error.
using PlayfieldResult = std::expected<std::shared_ptr<mino::Matrix>, Error>;
using PlayfieldResults = boost::container::small_vector<PlayfieldResult, 2>;

// Builds the tree of a line as Boost.JSON's own parser does, except for the playfields of an
// UpdateMatrix whose "cmd" comes before its "Data" (as every peer writes it): those are read
// straight into their records while the line is parsed, and the table holds the index of
// each result. The tree left is the envelope's few members.
class LineHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  LineHandler(unsigned char* temp, std::size_t temp_size, boost::json::storage_ptr sp,
              const DecodeLimits& limits, PlayfieldResults& playfields)
      : st(boost::json::storage_ptr(), temp, temp_size), limits_(limits), playfields_(playfields) {
    st.reset(std::move(sp));
  }

  boost::json::value_stack st;
  // Whether the last "Data" had its playfields read while parsing.
  bool data_read = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    if (Diverted(mino::JsonEvent::BeginObject)) return true;
    Frame f = Frame::Other;
    if (depth_ == 0) {
      f = Frame::Envelope;
    } else if (value_ == Next::Data) {
      data_read = code_ == static_cast<std::int64_t>(Command::UpdateMatrix) &&
                  !(limits_.skip_data & (1u << static_cast<int>(Command::UpdateMatrix)));
      f = Frame::Data;
    } else if (value_ == Next::Table && data_read) {
      f = Frame::Table;
    }
    Push(f);
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    if (diverting_) {
      Forward(mino::JsonEvent::EndObject);
      return true;
    }
    st.push_object(n);
    --depth_;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    if (Diverted(mino::JsonEvent::BeginArray)) return true;
    Push(Frame::Other);
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    if (diverting_) {
      Forward(mino::JsonEvent::EndArray);
      return true;
    }
    st.push_array(n);
    --depth_;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!diverting_) st.push_chars(s);
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    std::string_view key = s;
    if (!parts_.empty()) {
      parts_.append(s.data(), s.size());
      key = parts_;
    }
    if (diverting_) {
      Forward(mino::JsonEvent::Key, 0, key);
    } else {
      st.push_key(s);
      const Frame f = depth_ <= kFrames ? frames_[depth_ - 1] : Frame::Other;
      next_ = f == Frame::Envelope ? (key == "cmd"    ? Next::Cmd
                                      : key == "Data" ? Next::Data
                                                      : Next::Other)
              : f == Frame::Data   ? (key == "m" ? Next::Table : Next::Other)
              : f == Frame::Table  ? Next::Entry
                                   : Next::Other;
    }
    parts_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    // A string that is a table entry goes to the reader whole, with the rest of the entry.
    if (!diverting_ && next_ != Next::Entry) st.push_chars(s);
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    std::string_view text = s;
    if (!parts_.empty()) {
      parts_.append(s.data(), s.size());
      text = parts_;
    }
    if (!Diverted(mino::JsonEvent::String, 0, text)) st.push_string(s);
    parts_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    if (diverting_) {  // the cells of a playfield
      Forward(mino::JsonEvent::Int64, i);
      return true;
    }
    if (!Diverted(mino::JsonEvent::Int64, i)) st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    if (!Diverted(mino::JsonEvent::Uint64)) st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code&) {
    if (!Diverted(mino::JsonEvent::Double)) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    if (!Diverted(mino::JsonEvent::Bool, b ? 1 : 0)) st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    if (!Diverted(mino::JsonEvent::Null)) st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // A cell code of a playfield may go straight to its reader: on_int64(b) then does the same.
  bool TakesCell() const { return diverting_ && reader_.TakesCell(); }
  void Cell(std::int32_t b) { reader_.Cell(b); }
  // The next value is a table entry, which may come read already: Playfield(m) then stands
  // for the events of its text.
  bool TakesPlayfield() const { return !diverting_ && next_ == Next::Entry; }
  bool Playfield(std::shared_ptr<mino::Matrix> m) {
    value_ = std::exchange(next_, Next::Other);
    Placeholder(std::move(m));
    return true;
  }

 private:
  enum class Frame : std::uint8_t { Envelope, Data, Table, Other };
  // What the value after the last member name is.
  enum class Next : std::uint8_t { Other, Cmd, Data, Table, Entry };

  void Push(Frame f) {
    // Deeper than the parser's limit never comes; the frames past ours are all Other.
    if (depth_ < kFrames) frames_[depth_] = f;
    ++depth_;
  }

  // At the start of a value: notes what it is (value_), and hands it to the playfield
  // reader when it is a table entry or inside one; true when it did.
  bool Diverted(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    if (diverting_) {
      Forward(e, n, text);
      return true;
    }
    value_ = std::exchange(next_, Next::Other);
    if (value_ == Next::Cmd) code_ = e == mino::JsonEvent::Int64 ? n : -1;
    if (value_ == Next::Data && e != mino::JsonEvent::BeginObject) data_read = false;
    if (value_ != Next::Entry) return false;
    if (e == mino::JsonEvent::Null) {  // no playfield
      Placeholder(nullptr);
      return true;
    }
    diverting_ = true;
    reader_.Reset();
    Forward(e, n, text);
    return true;
  }

  void Forward(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    reader_.Feed(mino::JsonToken{.event = e, .number = n, .text = text});
    if (reader_.Done()) [[unlikely]] {
      diverting_ = false;
      Placeholder(reader_.Take());
    }
  }

  void Placeholder(PlayfieldResult r) {
    playfields_.push_back(std::move(r));
    st.push_int64(static_cast<std::int64_t>(playfields_.size() - 1));
  }

  static constexpr int kFrames = 8;
  const DecodeLimits& limits_;
  PlayfieldResults& playfields_;
  mino::MatrixReader reader_;
  std::string parts_;
  Frame frames_[kFrames] = {};
  int depth_ = 0;
  Next next_ = Next::Other;
  Next value_ = Next::Other;
  std::int64_t code_ = -1;  // the last "cmd" so far; -1 when not an integer
  bool diverting_ = false;
};

}  // namespace quadrel::game
