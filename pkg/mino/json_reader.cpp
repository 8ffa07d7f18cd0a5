/*
 * Drives a JsonReader from either of two sources, a parsed Boost.JSON value or raw text, with the
 * same kinds of event. Replay walks a value recursively, while ParseInto lets basic_parser call
 * ReaderHandler, which passes each event on as it is parsed. Both build their tokens with
 * EventToken. A token's text is only a view into the value, the input or the handler's buffer, so
 * a reader that needs it after Feed returns must copy it.
 */
#include "pkg/mino/json_reader.h"

#include <string>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace quadrel::mino {

namespace json = boost::json;

namespace {

JsonToken EventToken(JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
  return JsonToken{.event = e, .number = n, .text = text};
}

}  // namespace

// Does not reset the reader, unlike ParseInto, because it calls itself for nested values; the
// caller hands in a reader that is ready. For {"a":[1]} it feeds BeginObject, Key a, BeginArray,
// Int64 1, EndArray, EndObject.
void Replay(const json::value& v, JsonReader& r) {
  switch (v.kind()) {
    case json::kind::object:
      r.Feed(EventToken(JsonEvent::BeginObject));
      for (const json::key_value_pair& kv : v.get_object()) {
        r.Feed(EventToken(JsonEvent::Key, 0, kv.key()));
        Replay(kv.value(), r);
      }
      r.Feed(EventToken(JsonEvent::EndObject));
      return;
    case json::kind::array:
      r.Feed(EventToken(JsonEvent::BeginArray));
      for (const json::value& e : v.get_array()) Replay(e, r);
      r.Feed(EventToken(JsonEvent::EndArray));
      return;
    case json::kind::string:
      r.Feed(EventToken(JsonEvent::String, 0, v.get_string()));
      return;
    case json::kind::int64:
      r.Feed(EventToken(JsonEvent::Int64, v.get_int64()));
      return;
    case json::kind::uint64:
      // The value does not fit the signed number field, so only the kind is passed on and number
      // stays 0.
      r.Feed(EventToken(JsonEvent::Uint64));
      return;
    case json::kind::double_:
      r.Feed(EventToken(JsonEvent::Double));
      return;
    case json::kind::bool_:
      r.Feed(EventToken(JsonEvent::Bool, v.get_bool() ? 1 : 0));
      return;
    case json::kind::null:
      r.Feed(EventToken(JsonEvent::Null));
      return;
  }
}

namespace {

// Hands basic_parser's events to a reader; names and strings split into parts are joined.
struct ReaderHandler {
  // basic_parser requires these four limits of its handler; they are those of Boost.JSON's own
  // containers.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit ReaderHandler(JsonReader& r) : reader(r) {}

  JsonReader& reader;
  // Holds the earlier parts of a name or string that is still being read; empty between strings.
  std::string parts;

  // Returns true every time, so a reader cannot stop the parse; it has to remember a bad value
  // itself.
  bool Emit(JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    reader.Feed(EventToken(e, n, text));
    return true;
  }
  // Takes the last part of a name or string. With "ab" already in parts and s = "cd" it emits
  // "abcd"; with no earlier parts it passes s on without a copy.
  bool Whole(JsonEvent e, json::string_view s) {
    if (parts.empty()) return Emit(e, 0, s);
    parts.append(s.data(), s.size());
    Emit(e, 0, parts);
    // Cleared only after Emit, since the token's text points into parts.
    parts.clear();
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Emit(JsonEvent::BeginObject); }
  bool on_object_end(std::size_t, json::error_code&) { return Emit(JsonEvent::EndObject); }
  bool on_array_begin(json::error_code&) { return Emit(JsonEvent::BeginArray); }
  bool on_array_end(std::size_t, json::error_code&) { return Emit(JsonEvent::EndArray); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    parts.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    return Whole(JsonEvent::Key, s);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    parts.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    return Whole(JsonEvent::String, s);
  }
  // Digits need no joining: the parser delivers the finished number through on_int64, on_uint64 or
  // on_double.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    return Emit(JsonEvent::Int64, i);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return Emit(JsonEvent::Uint64);
  }
  bool on_double(double, json::string_view, json::error_code&) { return Emit(JsonEvent::Double); }
  bool on_bool(bool b, json::error_code&) { return Emit(JsonEvent::Bool, b ? 1 : 0); }
  bool on_null(json::error_code&) { return Emit(JsonEvent::Null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

boost::system::error_code ParseInto(std::string_view text, JsonReader& r) {
  r.Reset();
  json::basic_parser<ReaderHandler> p(json::parse_options{}, r);
  json::error_code ec;
  // The false says that no more input follows, so text that ends inside a value is an error. The
  // reader may already have taken events by then, so its contents count only when no error is
  // returned.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // write_some stops after one value without complaint: for "{} x" it consumes less than the whole
  // text, which is turned into an error here.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  return ec;
}

}  // namespace quadrel::mino
