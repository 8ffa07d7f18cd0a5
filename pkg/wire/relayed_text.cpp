/*
 * Copies text byte by byte while it is ASCII and otherwise one UTF-8 sequence at a time, putting
 * U+FFFD in place of what receivers cannot measure.
 */
#include "pkg/wire/relayed_text.h"

#include <utf8proc.h>

namespace quadrel::game {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsNoncharacter(utf8proc_int32_t c) {
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string ReplaceUnassigned(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // the bulk of every line
      out.push_back(text[i++]);
      continue;
    }
    utf8proc_int32_t c = -1;
    const auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      out.append(kReplacement);
      // Only one byte is skipped, so a valid sequence right after it is still found.
      ++i;
      continue;
    }
    if (IsNoncharacter(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_CN) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace quadrel::game
