#pragma once
// The fast readers of lines in the plain form every peer writes. Inside pkg/wire only:
// DecodeLine tries them first and hands whatever they give up on to the general parser.
// Neither decides what a line means; each only skips the general parser's cost where it is
// sure to agree with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/error.hpp>

#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/wire/codec.h"

namespace quadrel::game {

// A playfield report in the form every peer writes, {"cmd":12,"Data":{"m":{"<id>":<entry>,...}}}
// and nothing else: decimal identifiers without sign or leading zero, each once, every entry
// null or a playfield in its plain form. Read without the envelope's tree; nullopt for
// anything else, which the scan or the general parser then takes.
std::optional<DecodedLine> PlainReport(std::string_view line, const DecodeLimits& limits);

// Feeds the handler the events Boost.JSON's parser would give for the line, for lines in the
// plain form every peer writes: no escapes or non-ASCII bytes in texts, integers without
// fraction or exponent, no comments. False (the handler then is spoilt) on anything else,
// valid or not, which the general parser then takes. So this scan never decides what a
// line means; it only skips the general parser's cost where it is sure to agree.
//
// Handler: the events of Boost.JSON's parser handler, and TakesPlayfield/Playfield and
// TakesCell/Cell for values it reads itself (decode.cpp's LineHandler, whose file alone
// instantiates this scan).
template <typename Handler>
class PlainScan {
 public:
  PlainScan(std::string_view line, Handler& h)
      : p_(line.data()), end_(line.data() + line.size()), h_(h) {}

  bool Run() {
    Space();
    if (p_ == end_ || *p_ != '{') return false;
    if (!h_.on_document_begin(ec_) || !Value(0)) return false;
    Space();
    return p_ == end_ && h_.on_document_end(ec_);
  }

 private:
  // Below the general parser's depth limit, so that it alone reports lines past it.
  static constexpr int kMaxDepth = 24;

  void Space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A text without escapes, control or non-ASCII bytes; p_ at its opening quote.
  bool Text(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // An integer of at most 18 digits (it fits 64 bits), no leading zero, no fraction.
  bool Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - digits == 18) return false;  // a 19th digit could overflow
      v = v * 10 + (*p_ - '0');
      ++p_;
    }
    const auto n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return h_.on_int64(negative ? -v : v, std::string_view(start, p_ - start), ec_);
  }

  // A whole integer 0..999999999 written plainly, as nearly every cell is; p_ moves past it
  // only when it is one.
  bool SmallInt(std::int32_t& out) {
    const char* q = p_;
    std::int32_t v = 0;
    while (q != end_ && *q >= '0' && *q <= '9') {
      if (q - p_ == 9) return false;
      v = v * 10 + (*q++ - '0');
    }
    const auto n = q - p_;
    if (n == 0 || (n > 1 && *p_ == '0')) return false;
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    out = v;
    p_ = q;
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (h_.TakesPlayfield()) {
          std::size_t used = 0;
          if (auto m = mino::ReadPlainMatrix(std::string_view(p_, end_ - p_), used)) {
            p_ += used;
            return h_.Playfield(std::move(m));
          }
        }
        return depth < kMaxDepth && Object(depth + 1);
      case '[':
        return depth < kMaxDepth && Array(depth + 1);
      case '"': {
        std::string_view s;
        return Text(s) && h_.on_string(s, s.size(), ec_);
      }
      case 't':
        return Word("true") && h_.on_bool(true, ec_);
      case 'f':
        return Word("false") && h_.on_bool(false, ec_);
      case 'n':
        return Word("null") && h_.on_null(ec_);
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++p_;
    if (!h_.on_object_begin(ec_)) return false;
    std::size_t n = 0;
    Space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return h_.on_object_end(0, ec_);
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!Text(key) || !h_.on_key(key, key.size(), ec_)) return false;
      Space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Space();
      if (!Value(depth)) return false;
      ++n;
      Space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return h_.on_object_end(n, ec_);
      }
      if (*p_ != ',') return false;
      ++p_;
      Space();
    }
  }

  bool Array(int depth) {
    ++p_;
    if (!h_.on_array_begin(ec_)) return false;
    std::size_t n = 0;
    Space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return h_.on_array_end(0, ec_);
    }
    for (;;) {
      std::int32_t cell;
      if (h_.TakesCell() && SmallInt(cell)) {
        h_.Cell(cell);
      } else if (!Value(depth)) {
        return false;
      }
      ++n;
      Space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return h_.on_array_end(n, ec_);
      }
      if (*p_ != ',') return false;
      ++p_;
      Space();
    }
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  boost::json::error_code ec_;
};

}  // namespace quadrel::game
