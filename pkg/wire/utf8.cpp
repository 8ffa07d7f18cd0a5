#include "pkg/wire/utf8.h"

#include <cstdint>
#include <cstring>

namespace quadrel::game {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::optional<std::string> RepairedText(std::string_view line) {
  std::optional<std::string> out;
  const auto fix = [&](std::size_t i, std::string_view with) {
    if (!out) out.emplace(line.substr(0, i));
    out->append(with);
  };
  std::size_t i = 0;
  while (i < line.size()) {
    // Eight bytes at a time over plain ASCII without a backslash, the bulk of every line,
    // four words in a row where they come.
    if (!out) {
      // Nonzero when the eight bytes at `at` hold a backslash or a byte above 0x7F.
      const auto odd = [&line](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, line.data() + at, 8);
        const std::uint64_t b = w ^ 0x5c5c5c5c5c5c5c5cull;  // zero bytes where '\\' was
        const std::uint64_t backslash = (b - 0x0101010101010101ull) & ~b & 0x8080808080808080ull;
        return (w & 0x8080808080808080ull) | backslash;
      };
      while (i + 32 <= line.size() && (odd(i) | odd(i + 8) | odd(i + 16) | odd(i + 24)) == 0) {
        i += 32;
      }
      while (i + 8 <= line.size() && odd(i) == 0) i += 8;
      if (i >= line.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t n = 1;
    if (c == '\\' && i + 1 < line.size()) {
      n = 2;
      if (const int u = EscapedUnit(line, i); u >= 0) {
        n = 6;
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const int next = high ? EscapedUnit(line, i + 6) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
          n = 12;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          fix(i, "\\ufffd");
          i += 6;
          continue;
        }
      }
    } else if (c >= 0x80) {
      n = Utf8SequenceLength(line, i);
      if (n == 0) {
        fix(i, "\xEF\xBF\xBD");
        ++i;
        continue;
      }
    }
    if (out) out->append(line.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace quadrel::game
