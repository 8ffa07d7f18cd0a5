#pragma once
// UTF-8 for the codec: the check of one sequence, which the encoder and the repair share,
// and the repair of a received line. Inside pkg/wire only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quadrel::game {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and values above U+10FFFF are invalid).
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The line with every byte that is not part of valid UTF-8, and every escaped surrogate
// without its partner, replaced by U+FFFD, as peers in other languages read such text;
// nullopt when the line is fine as it is (the common case costs one scan, no copy).
std::optional<std::string> RepairedText(std::string_view line);

}  // namespace quadrel::game
