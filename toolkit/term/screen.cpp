/*
 * Reduces any text to what one cell may hold: a lone multi-byte code point is decoded by hand and
 * judged at once, while the rest, ASCII included, is cut to its first cluster and checked code
 * point by code point.
 */
#include "toolkit/term/screen.h"

#include <utf8proc.h>

#include "toolkit/term/width.h"

namespace quadrel::term {

namespace {

// The code point when text is exactly one well-formed UTF-8 sequence of 2 to 4 bytes, else -1.
// Block and line-drawing characters come this way on every frame, so they skip segmentation.
char32_t SingleCodePoint(std::string_view text) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](std::size_t i) { return (b(i) & 0xc0) == 0x80; };
  // Leads 0xc0 and 0xc1 could only encode values below 0x80, so starting at 0xc2 excludes overlong
  // forms.
  if (text.size() == 2 && b(0) >= 0xc2 && b(0) <= 0xdf && cont(1))
    return (char32_t{b(0)} & 0x1f) << 6 | (b(1) & 0x3f);
  if (text.size() == 3 && (b(0) & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    char32_t c = (char32_t{b(0)} & 0x0f) << 12 | (char32_t{b(1)} & 0x3f) << 6 | (b(2) & 0x3f);
    if (c < 0x800 || (c >= 0xd800 && c <= 0xdfff)) return static_cast<char32_t>(-1);
    return c;
  }
  if (text.size() == 4 && b(0) >= 0xf0 && b(0) <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3f) << 12 |
                 (char32_t{b(2)} & 0x3f) << 6 | (b(3) & 0x3f);
    // The lead test alone lets F4 90 80 80 through, which decodes to 0x110000.
    if (c < 0x10000 || c > 0x10ffff) return static_cast<char32_t>(-1);
    return c;
  }
  return static_cast<char32_t>(-1);
}

}  // namespace

std::string CleanCluster(std::string_view text) {
  if (text.empty()) return " ";
  // A result of -1 is no verdict: malformed text falls through and is rejected by the loop below.
  if (char32_t one = SingleCodePoint(text); one != static_cast<char32_t>(-1))
    return IsControl(one) || IsUncertainWidth(one) ? std::string(kReplacement) : std::string(text);
  std::string_view first = text.substr(0, FirstClusterSize(text));
  size_t pos = 0;
  while (pos < first.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(first.data() + pos),
                         static_cast<utf8proc_ssize_t>(first.size() - pos), &cp);
    // One bad code point replaces the whole cluster, so "\r\n" gives a single U+FFFD.
    if (n <= 0 || IsControl(static_cast<char32_t>(cp)) ||
        IsUncertainWidth(static_cast<char32_t>(cp)))
      return std::string(kReplacement);
    pos += static_cast<size_t>(n);
  }
  return std::string(first);
}

}  // namespace quadrel::term
