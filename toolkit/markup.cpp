#include "toolkit/markup.h"

#include <utf8proc.h>

#include "toolkit/term/width.h"

namespace quadrel::toolkit {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAttr(char c) { return c == 'l' || c == 'b' || c == 'd' || c == 'r' || c == 'u'; }
bool IsEscapeName(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == ',' || c == ';' || c == ':' || c == ' ' ||
         c == '-' || c == '.' || c == '"' || c == '#';
}

// A colour part: letters, "#" and six letters or digits, "-", or nothing. Returns its length.
std::size_t MatchColor(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (IsLetter(s[pos])) {
    std::size_t end = pos;
    while (end < s.size() && IsLetter(s[end])) ++end;
    return end - pos;
  }
  if (s[pos] == '#') {
    std::size_t end = pos + 1;
    while (end < s.size() && end - pos <= 6 && (IsLetter(s[end]) || IsDigit(s[end]))) ++end;
    // Exactly six; a seventh character of the same kind makes the caller's ':' or ']' fail.
    return end - pos == 7 ? 7 : 0;
  }
  if (s[pos] == '-') return 1;
  return 0;
}

std::size_t MatchAttrs(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (s[pos] == '-') return 1;
  std::size_t end = pos;
  while (end < s.size() && IsAttr(s[end])) ++end;
  return end - pos;
}

// Decodes one code point; returns its length, or 0 for an invalid sequence.
std::size_t Decode(std::string_view s, std::size_t pos, char32_t* cp) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  if (n <= 0) return 0;
  *cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(n);
}

// Appends the literal clusters of s[pos, end) to out.
void Clusters(std::string_view s, std::size_t pos, std::size_t end, std::vector<Token>& out) {
  std::string_view part = s.substr(pos, end - pos);
  for (const term::Cluster& c : term::Graphemes(part)) {
    char32_t cp = 0;
    bool valid = Decode(c.text, 0, &cp) != 0;
    Token t{pos + c.offset, pos + c.offset + c.text.size(), false,  {},
            c.text,         valid ? cp : U'\uFFFD',         c.width};
    // Control bytes and broken sequences take one cell and never reach the terminal raw.
    if (!valid || term::IsControl(cp)) t.shown = kReplacement;
    out.push_back(t);
  }
}

}  // namespace

void StyleState::Apply(const Tag& tag) {
  if (!tag.fg.empty()) fg = tag.fg;
  if (!tag.bg.empty()) bg = tag.bg;
  if (!tag.attrs.empty()) attrs = tag.attrs;
}

std::size_t MatchTag(std::string_view s, Tag* tag) {
  if (s.size() < 3 || s[0] != '[') return 0;
  Tag t;
  std::size_t pos = 1;
  std::size_t n = MatchColor(s, pos);
  t.fg = s.substr(pos, n);
  pos += n;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    n = MatchColor(s, pos);
    t.bg = s.substr(pos, n);
    pos += n;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      n = MatchAttrs(s, pos);
      t.attrs = s.substr(pos, n);
      pos += n;
    }
  }
  if (pos >= s.size() || s[pos] != ']' || pos == 1) return 0;  // "[]" is text
  if (tag) *tag = t;
  return pos + 1;
}

std::size_t MatchEscape(std::string_view s) {
  if (s.empty() || s[0] != '[') return 0;
  std::size_t pos = 1;
  while (pos < s.size() && IsEscapeName(s[pos])) ++pos;
  if (pos == 1) return 0;
  std::size_t brackets = pos;
  while (pos < s.size() && s[pos] == '[') ++pos;
  if (pos == brackets || pos >= s.size() || s[pos] != ']') return 0;
  return pos + 1;
}

std::vector<Token> Tokenize(std::string_view s, bool tags) {
  std::vector<Token> out;
  if (!tags) {
    Clusters(s, 0, s.size(), out);
    return out;
  }
  std::size_t pos = 0;
  std::size_t text_start = 0;
  while (pos < s.size()) {
    if (s[pos] != '[') {
      ++pos;
      continue;
    }
    Tag tag;
    std::size_t n = MatchTag(s.substr(pos), &tag);
    std::size_t esc = n ? 0 : MatchEscape(s.substr(pos));
    if (n == 0 && esc == 0) {
      ++pos;
      continue;
    }
    Clusters(s, text_start, pos, out);
    if (n) {
      out.push_back(Token{pos, pos + n, true, tag, {}, U'[', 0});
      pos += n;
    } else {
      // "[name[[]" shows "[name[]": every byte but the last "[" stands for itself.
      for (std::size_t i = pos; i + 2 < pos + esc; ++i)
        out.push_back(Token{i, i + 1, false, {}, s.substr(i, 1), char32_t(s[i]), 1});
      out.push_back(
          Token{pos + esc - 2, pos + esc, false, {}, s.substr(pos + esc - 1, 1), U'[', 1});
      pos += esc;
    }
    text_start = pos;
  }
  Clusters(s, text_start, s.size(), out);
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == '[') {
      std::size_t end = pos + 1;
      while (end < s.size() && IsEscapeName(s[end])) ++end;
      if (end > pos + 1) {
        while (end < s.size() && s[end] == '[') ++end;
        if (end < s.size() && s[end] == ']') {
          // One more "[" before the "]" than the reader drops.
          out.append(s.substr(pos, end - pos));
          out.append("[]");
          pos = end + 1;
          continue;
        }
      }
    }
    out.push_back(s[pos++]);
  }
  return out;
}

std::string StripTags(std::string_view text, bool tags) {
  std::string out;
  for (const Token& t : Tokenize(text, tags))
    if (!t.is_tag) out.append(t.shown);
  return out;
}

int TextWidth(std::string_view text, bool tags) {
  int w = 0;
  for (const Token& t : Tokenize(text, tags)) w += t.width;
  return w;
}

int PlainWidth(std::string_view text) { return TextWidth(text, false); }

bool IsWrapSpace(const Token& t) {
  return !t.is_tag && (t.first == U' ' || t.first == U'\t' || t.first == U'\f' || t.first == U'\r');
}

bool IsWrapPunct(const Token& t) {
  if (t.is_tag || t.end - t.begin != 1) return false;
  switch (t.first) {
    case U',':
    case U'.':
    case U'-':
    case U':':
    case U';':
    case U'!':
    case U'?':
    case U'&':
    case U'#':
    case U'+':
      return true;
    default:
      return false;
  }
}

std::vector<std::string> WordWrap(std::string_view text, int width) {
  std::vector<Token> toks = Tokenize(text, true);
  std::vector<std::string> lines;
  // A cut may fall inside an escape, so the text between tags is escaped afresh: each line
  // shows exactly its clusters.
  auto emit = [&](const std::vector<std::size_t>& idx) {
    std::string line, run;
    for (std::size_t k : idx) {
      if (!toks[k].is_tag) {
        run.append(toks[k].shown);
        continue;
      }
      line.append(Escape(run));
      run.clear();
      line.append(text.substr(toks[k].begin, toks[k].end - toks[k].begin));
    }
    line.append(Escape(run));
    lines.push_back(std::move(line));
  };

  std::size_t i = 0;
  bool continuation = false;
  while (i < toks.size()) {
    std::vector<std::size_t> idx;  // tokens of this line
    int w = 0;
    bool content = false, last_space = false, last_punct = false;
    std::size_t break_pos = 0, break_next = 0;  // cut idx at break_pos; next line at break_next
    bool has_break = false;
    std::size_t k = i;
    std::size_t next = toks.size();
    bool cut = false;
    for (; k < toks.size(); ++k) {
      const Token& t = toks[k];
      if (t.is_tag) {
        idx.push_back(k);
        continue;
      }
      if (t.first == U'\n') {
        next = k + 1;
        continuation = false;
        break;
      }
      bool space = IsWrapSpace(t);
      if (space && continuation && !content) continue;  // the run at a break is dropped
      // The opportunity lies after a run of white space, or after a punctuation mark with
      // the white space that follows it: that run ends this line.
      if (!space && content && (last_space || last_punct)) {
        has_break = true;
        break_pos = idx.size();
        break_next = k;
      }
      if (content && w + t.width > width) {
        if (has_break) {
          idx.resize(break_pos);
          next = break_next;
        } else {
          next = k;
        }
        cut = true;
        break;
      }
      idx.push_back(k);
      w += t.width;
      content = true;
      if (!space) last_punct = IsWrapPunct(t);
      last_space = space;
    }
    if (cut) {
      // Tags at the cut open the next line rather than close this one.
      while (!idx.empty() && toks[idx.back()].is_tag) {
        next = idx.back();
        idx.pop_back();
      }
      continuation = true;
    }
    emit(idx);
    i = next;
  }
  return lines;
}

}  // namespace quadrel::toolkit
