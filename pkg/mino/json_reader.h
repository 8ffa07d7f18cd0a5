#pragma once
// Readers of the wire forms take the events of a JSON parse one at a time, so that a
// playfield is read straight into its record without a tree of it being built. The events
// come from a streaming parse (Boost.JSON's basic_parser) or from a walk over a parsed value;
// either way a reader sees every member in input order, a repeated member name included,
// and gives the record a parsed value would have given: the last value of a repeated member
// counts, at the place where the name first appeared.

#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/system/error_code.hpp>

namespace quadrel::mino {

enum class JsonEvent : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // text: the member name, whole
  String,  // text: the whole string
  Int64,   // number: the value
  Uint64,  // above INT64_MAX
  Double,  // any number with a fraction or exponent, or too large for 64 bits
  Bool,    // number: 0 or 1
  Null,
};

struct JsonToken {
  JsonEvent event = JsonEvent::Null;
  std::int64_t number = 0;
  std::string_view text;
};

// Takes the events of exactly one JSON value; Done once that value has ended. Reset makes
// it ready for the next value.
class JsonReader {
 public:
  virtual ~JsonReader() = default;
  virtual void Reset() = 0;
  virtual void Feed(const JsonToken& t) = 0;
  virtual bool Done() const = 0;
};

// Feeds the events of v to r, members in the value's order.
void Replay(const boost::json::value& v, JsonReader& r);

// Parses text (strict UTF-8, nothing but white space after the value) into r, which is reset
// first; the parse error, if any.
boost::system::error_code ParseInto(std::string_view text, JsonReader& r);

}  // namespace quadrel::mino

namespace quadrel::mino {

// Follows a value that nobody reads to its end.
class JsonSkip {
 public:
  // True once the value that began with the first token fed since the last end has ended.
  bool Feed(const JsonToken& t) {
    if (t.event == JsonEvent::BeginObject || t.event == JsonEvent::BeginArray) {
      ++depth_;
    } else if (t.event == JsonEvent::EndObject || t.event == JsonEvent::EndArray) {
      --depth_;
    }
    return depth_ == 0;
  }

 private:
  int depth_ = 0;
};

}  // namespace quadrel::mino
