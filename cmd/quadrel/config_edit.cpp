#include "cmd/quadrel/config_edit.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cmd/quadrel/config_yaml.h"

namespace quadrel::client {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kNone = std::string::npos;

struct Line {
  std::string text;  // without its line ending
  std::string eol;   // "\n", "\r\n", or "" for a last line without one
};

struct Doc {
  std::string bom;
  std::vector<Line> lines;
  std::string eol = "\n";  // for the lines an edit adds
};

Doc Split(std::string_view text) {
  Doc doc;
  if (text.starts_with(kBom)) {
    doc.bom = std::string(kBom);
    text.remove_prefix(kBom.size());
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    Line line;
    if (nl == std::string_view::npos) {
      line.text = std::string(text);
      text = {};
    } else {
      line.text = std::string(text.substr(0, nl));
      line.eol = "\n";
      text.remove_prefix(nl + 1);
    }
    if (!line.eol.empty() && line.text.ends_with('\r')) {
      line.text.pop_back();
      line.eol = "\r\n";
    }
    doc.lines.push_back(std::move(line));
  }
  if (!doc.lines.empty() && doc.lines.front().eol == "\r\n") doc.eol = "\r\n";
  return doc;
}

std::string Join(const Doc& doc) {
  std::string out = doc.bom;
  for (const Line& l : doc.lines) out += l.text + l.eol;
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

int Indent(const std::string& s) {
  int n = 0;
  while (n < static_cast<int>(s.size()) && s[n] == ' ') ++n;
  return n;
}

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsSpace(c); });
}

bool IsComment(const std::string& s) {
  std::size_t i = s.find_first_not_of(" \t");
  return i != kNone && s[i] == '#';
}

bool IsContent(const std::string& s) { return !IsBlank(s) && !IsComment(s); }

// "- item" or "-" from position at.
bool IsItemAt(const std::string& s, std::size_t at) {
  return at < s.size() && s[at] == '-' && (at + 1 == s.size() || IsSpace(s[at + 1]));
}

// Where a quoted text that opens at `at` ends (one past its closing quote), or kNone when it
// goes on past the line.
std::size_t QuotedEnd(const std::string& s, std::size_t at) {
  const char quote = s[at];
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (quote == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (quote == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return kNone;
}

// Where a flow collection that opens at `at` closes (one past it), or kNone.
std::size_t FlowEnd(const std::string& s, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t end = QuotedEnd(s, i);
      if (end == kNone) return kNone;
      i = end - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    } else if (c == '#' && i > at && IsSpace(s[i - 1])) {
      return kNone;  // a comment inside: the collection goes on below
    }
  }
  return kNone;
}

enum class ValueKind {
  kNone,       // nothing on the line: the value (if any) is on the lines below
  kPlain,      // a plain text
  kQuoted,     // a quoted text
  kFlowSeq,    // [...] complete on the line
  kFlowMap,    // {...} complete on the line
  kMultiLine,  // a quoted text or flow collection that goes on below, or a block text
};

// A "key: value  # comment" line from its indentation on.
struct EntryLine {
  std::string key;              // the key's text
  std::size_t colon = 0;        // the ':' after the key
  std::size_t value_begin = 0;  // the value's first character (or the line's end)
  std::size_t value_end = 0;    // one past the value (before the spaces and the comment)
  ValueKind kind = ValueKind::kNone;
};

std::expected<EntryLine, Error> ParseEntry(const std::string& s, std::size_t at,
                                           std::size_t line_no) {
  auto fail = [line_no](std::string_view why) {
    return std::unexpected(Errorf("line {}: {}", line_no + 1, std::string(why)));
  };
  EntryLine e;
  const char first = s[at];
  std::size_t key_end = kNone;
  if (first == '"' || first == '\'') {
    key_end = QuotedEnd(s, at);
    if (key_end == kNone) return fail("a quoted key goes on past its line");
    std::size_t i = key_end;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') return fail("a key without a ':'");
    e.colon = i;
    try {
      YAML::Node key = YAML::Load(s.substr(at, key_end - at));
      if (!key.IsScalar()) return fail("a key that is not a text");
      e.key = key.Scalar();
    } catch (const YAML::Exception&) {
      return fail("a key that does not read");
    }
  } else {
    if (std::string_view("[]{}#&*!|>%@`,:").find(first) != std::string_view::npos ||
        ((first == '-' || first == '?') && (at + 1 == s.size() || IsSpace(s[at + 1]))))
      return fail("only \"key: value\" entries can be edited");
    for (std::size_t i = at; i < s.size(); ++i) {
      if (s[i] == ':' && (i + 1 == s.size() || IsSpace(s[i + 1]))) {
        e.colon = i;
        break;
      }
      if (s[i] == '#' && IsSpace(s[i - 1])) break;
    }
    if (e.colon == 0) return fail("a line that is not \"key: value\"");
    key_end = e.colon;
    while (key_end > at && IsSpace(s[key_end - 1])) --key_end;
    e.key = s.substr(at, key_end - at);
  }
  std::size_t v = e.colon + 1;
  while (v < s.size() && IsSpace(s[v])) ++v;
  e.value_begin = v;
  e.value_end = v;
  if (v == s.size() || s[v] == '#') return e;  // kNone
  switch (s[v]) {
    case '"':
    case '\'':
      e.value_end = QuotedEnd(s, v);
      e.kind = ValueKind::kQuoted;
      break;
    case '[':
    case '{':
      e.value_end = FlowEnd(s, v);
      e.kind = s[v] == '[' ? ValueKind::kFlowSeq : ValueKind::kFlowMap;
      break;
    case '|':
    case '>':
      e.value_end = kNone;
      break;
    case '&':
    case '*':
    case '!':
      return fail("anchors, aliases and tags cannot be edited by line");
    default: {
      std::size_t i = v;
      while (i < s.size() && !(s[i] == '#' && IsSpace(s[i - 1]))) ++i;
      while (i > v && IsSpace(s[i - 1])) --i;
      e.value_end = i;
      e.kind = ValueKind::kPlain;
    }
  }
  if (e.value_end == kNone) {
    e.kind = ValueKind::kMultiLine;
    e.value_end = s.size();
    return e;
  }
  std::size_t rest = e.value_end;
  while (rest < s.size() && IsSpace(s[rest])) ++rest;
  if (rest < s.size() && s[rest] != '#') return fail("text after a value");
  return e;
}

// An entry of a block mapping: its line and the lines up to the next entry.
struct Entry {
  std::size_t header = 0;
  std::size_t end = 0;  // one past its last line
  EntryLine line;
};

// The entries of the block mapping whose keys stand at `indent` among lines [begin, end).
std::expected<std::vector<Entry>, Error> Entries(const Doc& doc, std::size_t begin, std::size_t end,
                                                 int indent) {
  std::vector<Entry> entries;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& s = doc.lines[i].text;
    if (!IsContent(s)) continue;
    const int ind = Indent(s);
    if (!s.empty() && s[static_cast<std::size_t>(ind)] == '\t')
      return std::unexpected(Errorf("line {}: a tab in the indentation", i + 1));
    const bool item = IsItemAt(s, static_cast<std::size_t>(ind));
    if (ind > indent || (ind == indent && item)) {
      if (entries.empty())
        return std::unexpected(Errorf("line {}: a line that belongs to no key", i + 1));
      continue;
    }
    if (ind < indent) return std::unexpected(Errorf("line {}: a line indented less", i + 1));
    auto parsed = ParseEntry(s, static_cast<std::size_t>(ind), i);
    if (!parsed) return std::unexpected(parsed.error());
    if (!entries.empty()) entries.back().end = i;
    entries.push_back({i, end, std::move(*parsed)});
  }
  return entries;
}

// One past the last line of an entry that is its own: content, or a comment indented deeper
// than its key (blank lines and comments further left lead to what follows).
std::size_t BodyEnd(const Doc& doc, const Entry& e, int indent) {
  std::size_t last = e.header;
  for (std::size_t i = e.header + 1; i < e.end; ++i) {
    const std::string& s = doc.lines[i].text;
    if (IsContent(s) || (IsComment(s) && Indent(s) > indent)) last = i;
  }
  return last + 1;
}

// The top mapping's lines: after directives and a document start, to the end. Other document
// markers (a second document, an end marker) are refused.
std::expected<std::size_t, Error> TopBegin(const Doc& doc) {
  std::size_t begin = 0;
  bool started = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string& s = doc.lines[i].text;
    const bool marker =
        (s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 || IsSpace(s[3]));
    if (!marker) {
      if (!started && (s.starts_with('%') || !IsContent(s))) continue;
      started = true;
      continue;
    }
    if (started || s.starts_with("...") || IsContent(s.substr(3)))
      return std::unexpected(Errorf("line {}: document markers cannot be edited by line", i + 1));
    begin = i + 1;
  }
  return begin;
}

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

Line NewLine(const Doc& doc, std::string text) { return {std::move(text), doc.eol}; }

void Insert(Doc& doc, std::size_t at, std::vector<Line> lines) {
  if (lines.empty()) return;
  if (at > 0 && doc.lines[at - 1].eol.empty()) doc.lines[at - 1].eol = doc.eol;
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
}

// The comment at the end of an entry's line, with the spaces before it, or "".
std::string TrailingComment(const std::string& s, const EntryLine& e) {
  if (e.kind == ValueKind::kMultiLine) return "";
  std::size_t hash = s.find('#', e.value_end);
  if (hash == kNone) return "";
  std::size_t from = hash;
  while (from > e.value_end && IsSpace(s[from - 1])) --from;
  if (from == hash) return " " + s.substr(hash);
  return s.substr(from);
}

bool IsNullText(std::string_view v) {
  return v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::expected<std::vector<Line>, Error> ItemLines(const Doc& doc, int indent,
                                                  const std::vector<std::string>& items) {
  std::vector<Line> out;
  for (const std::string& item : items) {
    auto text = YamlText(item, "a list item");
    if (!text) return std::unexpected(text.error());
    out.push_back(NewLine(doc, Spaces(indent) + "- " + *text));
  }
  return out;
}

std::expected<std::string, Error> FlowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto text = YamlFlowText(items[i], "a list item");
    if (!text) return std::unexpected(text.error());
    out += (i ? ", " : "") + *text;
  }
  return out + "]";
}

// A text or number edit's value as it goes after its key's colon.
std::expected<std::string, Error> ScalarText(const ConfigEdit& edit) {
  if (const auto* number = std::get_if<int>(&edit.value)) return fmt::format("{}", *number);
  return YamlText(std::get<std::string>(edit.value), "a value");
}

// The lines of a new entry at indent: "key: text", or "key:" with the items below it at the
// key's own indentation ("key: []" for none).
std::expected<std::vector<Line>, Error> NewEntry(const Doc& doc, int indent, const std::string& key,
                                                 const ConfigEdit& edit) {
  auto name = YamlText(key, "a key");
  if (!name) return std::unexpected(name.error());
  const std::string head = Spaces(indent) + *name + ":";
  if (!std::holds_alternative<std::vector<std::string>>(edit.value)) {
    auto value = ScalarText(edit);
    if (!value) return std::unexpected(value.error());
    return std::vector<Line>{NewLine(doc, head + " " + *value)};
  }
  const auto& items = std::get<std::vector<std::string>>(edit.value);
  if (items.empty()) return std::vector<Line>{NewLine(doc, head + " []")};
  auto lines = ItemLines(doc, indent, items);
  if (!lines) return std::unexpected(lines.error());
  lines->insert(lines->begin(), NewLine(doc, head));
  return lines;
}

// Removes the content lines below an entry's line (an old value over several lines).
void DropValueLines(Doc& doc, const Entry& e) {
  for (std::size_t i = e.end; i-- > e.header + 1;) {
    if (IsContent(doc.lines[i].text))
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// The positions of the longest common subsequence of a and b, as pairs of indices.
std::vector<std::pair<std::size_t, std::size_t>> CommonItems(const std::vector<std::string>& a,
                                                             const std::vector<std::string>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Lists of this size are no one's key bindings: keep nothing rather than spend the time.
  if (a.size() * b.size() > 1'000'000) return pairs;
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> len(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      len[i][j] = a[i] == b[j] ? len[i + 1][j + 1] + 1 : std::max(len[i + 1][j], len[i][j + 1]);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (a[i] == b[j]) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (len[i + 1][j] >= len[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return pairs;
}

std::expected<void, Error> SetScalar(Doc& doc, const Entry& e, const ConfigEdit& edit) {
  auto text = ScalarText(edit);
  if (!text) return std::unexpected(text.error());
  std::string& s = doc.lines[e.header].text;
  const std::string comment = TrailingComment(s, e.line);
  s = s.substr(0, e.line.colon + 1) + " " + *text + comment;
  DropValueLines(doc, e);
  return {};
}

std::expected<void, Error> SetList(Doc& doc, const Entry& e, int key_indent,
                                   const std::vector<std::string>& items) {
  std::string& head = doc.lines[e.header].text;
  const EntryLine& el = e.line;
  const bool flow =
      el.kind == ValueKind::kFlowSeq ||
      (el.kind == ValueKind::kPlain &&
       IsNullText(std::string_view(head).substr(el.value_begin, el.value_end - el.value_begin)));
  if (flow) {
    for (std::size_t i = e.header + 1; i < e.end; ++i)
      if (IsContent(doc.lines[i].text))
        return std::unexpected(Errorf("line {}: a line after a list on one line", i + 1));
    auto list = FlowList(items);
    if (!list) return std::unexpected(list.error());
    head = head.substr(0, el.value_begin) + *list + head.substr(el.value_end);
    return {};
  }
  if (el.kind != ValueKind::kNone) {
    // A value this editor does not take apart: the list replaces it whole.
    head = head.substr(0, el.colon + 1);
    DropValueLines(doc, e);
    if (items.empty()) {
      head += " []";
      return {};
    }
    auto lines = ItemLines(doc, key_indent, items);
    if (!lines) return std::unexpected(lines.error());
    Insert(doc, e.header + 1, std::move(*lines));
    return {};
  }

  // A block list: the lines of the items that stay are kept as they are.
  struct Item {
    std::size_t line;
    std::string value;
  };
  std::vector<Item> old;
  int item_indent = -1;
  for (std::size_t i = e.header + 1; i < e.end; ++i) {
    const std::string& s = doc.lines[i].text;
    if (!IsContent(s)) continue;
    const int ind = Indent(s);
    if (!IsItemAt(s, static_cast<std::size_t>(ind)) || (item_indent >= 0 && ind != item_indent))
      return std::unexpected(Errorf("line {}: a list item over several lines", i + 1));
    item_indent = ind;
    try {
      YAML::Node node = YAML::Load(s.substr(static_cast<std::size_t>(ind)));
      if (!node.IsSequence() || node.size() != 1 || !(node[0].IsScalar() || node[0].IsNull()))
        return std::unexpected(Errorf("line {}: a list item that is not a text", i + 1));
      old.push_back({i, node[0].IsNull() ? std::string() : node[0].Scalar()});
    } catch (const YAML::Exception&) {
      return std::unexpected(Errorf("line {}: a list item that does not read alone", i + 1));
    }
  }
  if (item_indent < 0) item_indent = key_indent;
  std::vector<std::string> old_values;
  for (const Item& it : old) old_values.push_back(it.value);
  const auto kept = CommonItems(old_values, items);

  std::vector<Line> body;  // the new lines after the entry's own line
  std::size_t next_new = 0;
  auto add_new_before = [&](std::size_t stop) -> std::expected<void, Error> {
    std::vector<std::string> values(items.begin() + static_cast<std::ptrdiff_t>(next_new),
                                    items.begin() + static_cast<std::ptrdiff_t>(stop));
    auto lines = ItemLines(doc, item_indent, values);
    if (!lines) return std::unexpected(lines.error());
    body.insert(body.end(), lines->begin(), lines->end());
    next_new = stop;
    return {};
  };
  if (old.empty()) {
    if (auto added = add_new_before(items.size()); !added) return added;
  }
  std::size_t k = 0, o = 0;
  for (std::size_t i = e.header + 1; i < e.end; ++i) {
    const bool is_item = o < old.size() && old[o].line == i;
    if (!is_item) {
      body.push_back(doc.lines[i]);
      continue;
    }
    if (k < kept.size() && kept[k].first == o) {
      if (auto added = add_new_before(kept[k].second); !added) return added;
      body.push_back(doc.lines[i]);
      ++next_new;
      ++k;
    }
    if (++o == old.size()) {
      if (auto added = add_new_before(items.size()); !added) return added;
    }
  }
  doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(e.header + 1),
                  doc.lines.begin() + static_cast<std::ptrdiff_t>(e.end));
  Insert(doc, e.header + 1, std::move(body));
  if (items.empty()) {
    std::string& line = doc.lines[e.header].text;  // (the insert may have moved the lines)
    const std::string comment = TrailingComment(line, el);
    line = line.substr(0, el.colon + 1) + " []" + comment;
  }
  return {};
}

std::expected<void, Error> SetValue(Doc& doc, const Entry& e, int indent, const ConfigEdit& edit) {
  if (!std::holds_alternative<std::vector<std::string>>(edit.value)) return SetScalar(doc, e, edit);
  return SetList(doc, e, indent, std::get<std::vector<std::string>>(edit.value));
}

// An empty mapping written "{}" on a line of its own (as a new file may be) is taken for
// nothing, so that entries can follow: the line goes, its comment stays.
void DropEmptyTopMapping(Doc& doc, std::size_t begin) {
  for (std::size_t i = begin; i < doc.lines.size(); ++i) {
    std::string& s = doc.lines[i].text;
    if (!IsContent(s)) continue;
    std::size_t end = s.find_first_not_of(" \t", 2);
    if (!s.starts_with("{}") || (end != kNone && s[end] != '#')) return;
    if (end == kNone)
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
    else
      s = s.substr(end);
    return;
  }
}

std::expected<void, Error> ApplyEdit(Doc& doc, const ConfigEdit& edit) {
  if (edit.path.empty() || edit.path.size() > 2)
    return std::unexpected(Errorf("a path of {} keys", edit.path.size()));
  auto begin = TopBegin(doc);
  if (!begin) return std::unexpected(begin.error());
  DropEmptyTopMapping(doc, *begin);
  auto top = Entries(doc, *begin, doc.lines.size(), 0);
  if (!top) return std::unexpected(top.error());
  const Entry* found = nullptr;
  for (const Entry& e : *top) {
    if (e.line.key != edit.path[0]) continue;
    if (found) return std::unexpected(Errorf("{} is there twice", edit.path[0]));
    found = &e;
  }

  if (edit.path.size() == 1) {
    if (found) return SetValue(doc, *found, 0, edit);
    auto lines = NewEntry(doc, 0, edit.path[0], edit);
    if (!lines) return std::unexpected(lines.error());
    Insert(doc, doc.lines.size(), std::move(*lines));
    return {};
  }

  const std::string& child_key = edit.path[1];
  if (!found) {
    auto name = YamlText(edit.path[0], "a key");
    if (!name) return std::unexpected(name.error());
    auto lines = NewEntry(doc, 2, child_key, edit);
    if (!lines) return std::unexpected(lines.error());
    lines->insert(lines->begin(), NewLine(doc, *name + ":"));
    Insert(doc, doc.lines.size(), std::move(*lines));
    return {};
  }
  const Entry parent = *found;
  std::string& head = doc.lines[parent.header].text;
  const std::string value =
      head.substr(parent.line.value_begin, parent.line.value_end - parent.line.value_begin);
  if (parent.line.kind != ValueKind::kNone) {
    const bool empty =
        (parent.line.kind == ValueKind::kFlowMap && value.find_first_not_of("{} \t") == kNone) ||
        (parent.line.kind == ValueKind::kPlain && IsNullText(value));
    if (!empty) {
      return std::unexpected(Errorf("line {}: {} on one line cannot be edited by line",
                                    parent.header + 1, edit.path[0]));
    }
    const std::string comment = TrailingComment(head, parent.line);
    head = head.substr(0, parent.line.colon + 1) + comment;
  }
  int child_indent = 2;
  for (std::size_t i = parent.header + 1; i < parent.end; ++i) {
    if (IsContent(doc.lines[i].text)) {
      child_indent = Indent(doc.lines[i].text);
      break;
    }
  }
  auto children = Entries(doc, parent.header + 1, parent.end, child_indent);
  if (!children) return std::unexpected(children.error());
  std::vector<Entry> matches;
  const std::string want = LowerAscii(child_key);
  for (const Entry& c : *children)
    if (LowerAscii(c.line.key) == want) matches.push_back(c);
  if (matches.empty()) {
    auto lines = NewEntry(doc, child_indent, child_key, edit);
    if (!lines) return std::unexpected(lines.error());
    Insert(doc, BodyEnd(doc, parent, 0), std::move(*lines));
    return {};
  }
  // Later entries for the same action go (from the last, so that earlier lines keep their
  // places), then the first takes the value.
  for (std::size_t m = matches.size(); m-- > 1;) {
    const Entry& c = matches[m];
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(c.header),
                    doc.lines.begin() + static_cast<std::ptrdiff_t>(BodyEnd(doc, c, child_indent)));
  }
  // The removed lines all come after the first entry's own: its line numbers still hold.
  return SetValue(doc, matches.front(), child_indent, edit);
}

YAML::Node ValueNode(const ConfigEdit& edit) {
  if (const auto* text = std::get_if<std::string>(&edit.value)) return YAML::Node(*text);
  if (const auto* number = std::get_if<int>(&edit.value))
    return YAML::Node(fmt::format("{}", *number));
  YAML::Node list(YAML::NodeType::Sequence);
  for (const std::string& item : std::get<std::vector<std::string>>(edit.value))
    list.push_back(YAML::Node(item));
  return list;
}

// The tree the edits should give, from the tree that was read.
YAML::Node Expected(const YAML::Node& read, const std::vector<ConfigEdit>& edits) {
  YAML::Node root = read.IsMap() ? YAML::Clone(read) : YAML::Node(YAML::NodeType::Map);
  for (const ConfigEdit& edit : edits) {
    const YAML::Node value = ValueNode(edit);
    if (edit.path.size() == 1) {
      root[edit.path[0]] = value;
      continue;
    }
    // (Assigning to a node handle sets the node it refers to, so each handle is made once.)
    if (!root[edit.path[0]].IsMap()) root[edit.path[0]] = YAML::Node(YAML::NodeType::Map);
    YAML::Node parent = root[edit.path[0]];
    const std::string want = LowerAscii(edit.path[1]);
    std::vector<YAML::Node> matches;
    for (const auto& entry : parent)
      if (entry.first.IsScalar() && LowerAscii(entry.first.Scalar()) == want)
        matches.push_back(entry.first);
    if (matches.empty()) {
      parent[edit.path[1]] = value;
      continue;
    }
    for (std::size_t m = 1; m < matches.size(); ++m) parent.remove(matches[m]);
    parent[matches.front()] = value;
  }
  return root;
}

}  // namespace

std::expected<std::string, Error> EditConfigText(std::string_view text,
                                                 const std::vector<ConfigEdit>& edits) {
  YAML::Node read;
  try {
    read = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Errorf("the text is not YAML: {}", e.msg));
  }
  if (!read.IsNull() && !read.IsMap()) return std::unexpected(Errorf("the text is no mapping"));
  if (!WalkableYaml(read))
    return std::unexpected(Errorf("the text nests too deeply, or refers to itself"));

  Doc doc = Split(text);
  for (const ConfigEdit& edit : edits) {
    if (auto applied = ApplyEdit(doc, edit); !applied) return std::unexpected(applied.error());
  }
  std::string out = Join(doc);
  try {
    const YAML::Node back = YAML::Load(out);
    if (!WalkableYaml(back) || !SameYaml(back, Expected(read, edits)))
      return std::unexpected(Errorf("the edited text does not read back as it should"));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Errorf("the edited text does not read back: {}", e.msg));
  }
  return out;
}

}  // namespace quadrel::client
