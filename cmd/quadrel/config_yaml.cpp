/*
 * Writes strings as YAML scalars that read back as the same string, and checks and compares parsed
 * trees. YamlText validates the UTF-8 before anything else, because the decoding shared by
 * NeedsQuotes and DoubleQuoted takes continuation bytes on faith. YamlFlowText starts from that
 * result and adds quotes for flow punctuation. WalkableYaml has to pass before SameYaml is called,
 * since SameYaml recurses with no limit of its own.
 */
#include "cmd/quadrel/config_yaml.h"

#include <regex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "toolkit/term/width.h"

namespace quadrel::client {

namespace {

// YAML 1.1 and 1.2 readers resolve these plain texts to something other than a string.
bool IsReservedWord(const std::string& s) {
  static const std::regex reserved(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|"
      "on|On|ON|off|Off|OFF|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<|=");
  // The whole text has to match, so "no" is reserved while "north" stays plain.
  return std::regex_match(s, reserved);
}

// Characters a plain text cannot hold and a double-quoted one must escape: controls, and the
// characters some readers take for line breaks or a byte-order mark.
bool MustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfeff ||
         c == 0xfffe || c == 0xffff;
}

// Decodes one character of valid UTF-8 text at pos, advancing pos.
char32_t NextChar(std::string_view s, size_t& pos) {
  // The lead byte gives the length and the first bits, and each further byte adds six: E2 80 A8
  // has n = 3 and c goes 0x2, 0x80, 0x2028.
  auto b = static_cast<unsigned char>(s[pos]);
  int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (int i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3f);
  pos += n;
  return c;
}

bool NeedsQuotes(const std::string& s) {
  // An empty plain value would read back as null.
  if (s.empty()) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos)
    return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // "a: b" would turn into a mapping and "a #b" would lose its tail to a comment; "a:b" and "a#b"
  // stay plain.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  if (s.starts_with("...")) return true;
  // Anything that starts like a number (1, +1, .5, 0x1f, 2026-12-21, 1:30).
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // For "+.5" i passes the sign and then the point, so the digit test sees the 5.
  if (i < s.size() && s[i] == '.') ++i;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return true;
  if (IsReservedWord(s)) return true;
  for (size_t pos = 0; pos < s.size();) {
    if (MustEscape(NextChar(s, pos))) return true;
  }
  return false;
}

std::string DoubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    char32_t c = NextChar(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (MustEscape(c)) {
          out += c < 0x80 ? fmt::format("\\x{:02X}", static_cast<unsigned>(c))
                          : fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out.append(s, start, pos - start);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<std::string, Error> YamlText(const std::string& text, std::string_view what) {
  if (!term::IsValidUtf8(text)) {
    return std::unexpected(Errorf("{} is not valid UTF-8", std::string(what)));
  }
  return NeedsQuotes(text) ? DoubleQuoted(text) : text;
}

std::expected<std::string, Error> YamlFlowText(const std::string& text, std::string_view what) {
  auto block = YamlText(text, what);
  // NeedsQuotes refuses a plain text that begins with a double quote, so one here means the text
  // is already escaped and must not be quoted twice.
  if (!block || block->starts_with('"')) return block;
  if (text.find_first_of(",[]{}") != std::string::npos) return DoubleQuoted(text);
  return block;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up are left alone, which keeps UTF-8 sequences intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool Walkable(const YAML::Node& node, int depth, std::size_t& nodes) {
  // The count is shared by the whole walk, so a subtree reached through two aliases counts twice;
  // the depth limit ends a tree that contains itself.
  if (depth > 64 || ++nodes > 100'000) return false;
  if (node.IsSequence()) {
    for (const auto& item : node)
      if (!Walkable(item, depth + 1, nodes)) return false;
  } else if (node.IsMap()) {
    for (const auto& entry : node)
      if (!Walkable(entry.first, depth + 1, nodes) || !Walkable(entry.second, depth + 1, nodes))
        return false;
  }
  return true;
}

}  // namespace

bool WalkableYaml(const YAML::Node& node) {
  std::size_t nodes = 0;
  return Walkable(node, 0, nodes);
}

bool SameYaml(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameYaml(a[i], b[i])) return false;
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      // With equal sizes and unique keys, finding each key of a in b is enough: {a: 1, b: 2}
      // equals {b: 2, a: 1}.
      for (const auto& pa : a) {
        bool found = false;
        for (const auto& pb : b) {
          if (SameYaml(pa.first, pb.first)) {
            if (!SameYaml(pa.second, pb.second)) return false;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:  // null, undefined
      return true;
  }
}

}  // namespace quadrel::client
