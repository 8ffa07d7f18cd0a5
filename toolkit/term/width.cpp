#include "toolkit/term/width.h"

#include <utf8proc.h>

namespace quadrel::term {
namespace {

// Decodes one code point at the start of s; returns its length, or 0 when the bytes there are
// not valid UTF-8.
size_t Decode(std::string_view s, char32_t& out) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return 0;
  out = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

}  // namespace

bool IsControl(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  return c == 0x2028 || c == 0x2029;
}

bool IsUncertainWidth(char32_t c) {
  if (c < 0x300) return false;  // assigned, and the common case
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_CO;
}

bool HasUncertainWidth(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    size_t n = Decode(text.substr(pos), c);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (IsUncertainWidth(c)) return true;
    pos += n;
  }
  return false;
}

int RuneWidth(char32_t c) {
  if (IsControl(c) || IsUncertainWidth(c)) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

size_t FirstClusterSize(std::string_view text) {
  if (text.empty()) return 0;
  char32_t prev = 0;
  size_t n = Decode(text, prev);
  if (n == 0) return 1;
  utf8proc_int32_t state = 0;
  size_t pos = n;
  while (pos < text.size()) {
    char32_t next = 0;
    size_t m = Decode(text.substr(pos), next);
    if (m == 0) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    prev = next;
    pos += m;
  }
  return pos;
}

int ClusterWidth(std::string_view cluster) {
  int width = 0;
  size_t pos = 0;
  while (pos < cluster.size()) {
    char32_t c = 0;
    size_t n = Decode(cluster.substr(pos), c);
    if (n == 0 || IsControl(c) || IsUncertainWidth(c)) return 1;  // shown as U+FFFD
    if (width == 0) width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    pos += n;
  }
  return width;
}

int StringWidth(std::string_view text) {
  int w = 0;
  for (const Cluster& c : Graphemes(text)) w += c.width;
  return w;
}

namespace {

// U+2500 to U+259F, box drawing and block elements: what playfields and frames are made of.
bool IsBoxOrBlock(std::string_view s, size_t i) {
  return s.size() >= i + 3 && static_cast<unsigned char>(s[i]) == 0xe2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x94 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x96 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xc0) == 0x80 &&
         !(static_cast<unsigned char>(s[i + 1]) == 0x96 &&
           static_cast<unsigned char>(s[i + 2]) > 0x9f);
}

bool IsPrintableAscii(unsigned char b) { return b >= 0x20 && b < 0x7f; }

}  // namespace

void Graphemes::iterator::Load() {
  std::string_view rest = text_.substr(cur_.offset);
  // Clusters that cannot extend: a printable ASCII character or a box or block character
  // followed by one of the same kinds (or nothing). They are one character wide.
  if (!rest.empty()) {
    size_t n = IsPrintableAscii(static_cast<unsigned char>(rest[0])) ? 1
               : IsBoxOrBlock(rest, 0)                               ? 3
                                                                     : 0;
    if (n != 0 && (rest.size() == n || IsPrintableAscii(static_cast<unsigned char>(rest[n])) ||
                   IsBoxOrBlock(rest, n))) {
      cur_.text = rest.substr(0, n);
      cur_.width = 1;
      return;
    }
  }
  size_t n = FirstClusterSize(rest);
  cur_.text = rest.substr(0, n);
  cur_.width = n ? ClusterWidth(cur_.text) : 0;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    size_t n = Decode(text.substr(pos), c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

size_t CompletePrefix(std::string_view text) {
  // A truncated sequence is a lead byte followed by fewer continuation bytes than it needs,
  // within the last three bytes.
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xc0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

void AppendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(c))) c = 0xfffd;
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace quadrel::term
