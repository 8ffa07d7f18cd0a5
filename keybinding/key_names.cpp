/*
 * Translates between key names as text and modifiers, key code and character. Both directions
 * share one table of named keys and one list of aliases, so a key added to the table can be read
 * and written at once. Decode splits the text at "+", gathers modifiers and a key, and turns Ctrl
 * with a character into a control key at the end; Encode writes the modifiers in a fixed order and
 * then the key. Failures come back as an Error value, not as an exception.
 */
#include "keybinding/key_names.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "toolkit/term/width.h"

namespace quadrel::keybinding {

namespace {

using term::Key;

struct NamedKey {
  Key key;
  std::string name;
  std::string comparable = {};  // as a part of a key name is compared with it
};

std::string ComparableName(std::string_view name);

// Gives 118 entries: 26 listed keys, F1 to F64, Ctrl-Space, 23 letters and 4 signs. Each code
// appears once, so KeyCodeName can stop at its first match.
std::vector<NamedKey> MakeKeyNameTable() {
  std::vector<NamedKey> t = {
      {term::kKeyEnter, "Enter"},
      {term::kKeyBackspace, "Backspace"},
      {term::kKeyTab, "Tab"},
      {term::kKeyBacktab, "Backtab"},
      {term::kKeyEsc, "Esc"},
      {term::kKeyBackspace2, "Backspace2"},
      {term::kKeyDelete, "Delete"},
      {term::kKeyInsert, "Insert"},
      {term::kKeyUp, "Up"},
      {term::kKeyDown, "Down"},
      {term::kKeyLeft, "Left"},
      {term::kKeyRight, "Right"},
      {term::kKeyHome, "Home"},
      {term::kKeyEnd, "End"},
      {term::kKeyUpLeft, "UpLeft"},
      {term::kKeyUpRight, "UpRight"},
      {term::kKeyDownLeft, "DownLeft"},
      {term::kKeyDownRight, "DownRight"},
      {term::kKeyCenter, "Center"},
      {term::kKeyPgUp, "PgUp"},
      {term::kKeyPgDn, "PgDn"},
      {term::kKeyClear, "Clear"},
      {term::kKeyExit, "Exit"},
      {term::kKeyCancel, "Cancel"},
      {term::kKeyPause, "Pause"},
      {term::kKeyPrint, "Print"},
  };
  for (int n = 1; n <= 64; ++n) t.push_back({term::FunctionKey(n), "F" + std::to_string(n)});
  t.push_back({term::kKeyCtrlSpace, "Ctrl-Space"});
  for (char c = 'A'; c <= 'Z'; ++c) {
    // Ctrl-H, Ctrl-I and Ctrl-M are Backspace, Tab and Enter.
    if (c == 'H' || c == 'I' || c == 'M') continue;
    t.push_back({static_cast<Key>(term::kKeyCtrlA + (c - 'A')), std::string("Ctrl-") + c});
  }
  t.push_back({term::kKeyCtrlBackslash, "Ctrl-\\"});
  t.push_back({term::kKeyCtrlRightSq, "Ctrl-]"});
  t.push_back({term::kKeyCtrlCarat, "Ctrl-^"});
  t.push_back({term::kKeyCtrlUnderscore, "Ctrl-_"});
  // "Ctrl-A" becomes "ctrl+a" here. Decode compares parts that hold no "+", so the Ctrl entries
  // match no part: "Ctrl-A" is rejected, and "Ctrl+A" gets its code through ControlKeyFor.
  for (auto& k : t) k.comparable = ComparableName(k.name);
  return t;
}

// Built on the first call and kept until the program ends; KeyCodeName returns views into its
// strings, so the table must not change afterwards.
const std::vector<NamedKey>& KeyNameTable() {
  static const std::vector<NamedKey> table = MakeKeyNameTable();
  return table;
}

// Short names and the long names that key names may use for them.
struct Alias {
  std::string_view short_name;
  std::string_view long_name;
};
// Decode goes from long to short before it searches the table, Encode from short to long after it.
// Short names are in lower case because they are compared with lowered text.
constexpr std::array<Alias, 4> kAliases = {{
    {"backspace2", "Backspace"},
    {"pgup", "PageUp"},
    {"pgdn", "PageDown"},
    {"esc", "Escape"},
}};

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for the negative values that bytes above 127 have
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The form in which a part of a key name is compared with a table name.
std::string ComparableName(std::string_view name) {
  std::string out = AsciiLower(name);
  for (char& c : out) {
    if (c == '-') c = '+';
  }
  return out;
}

// Characters in a valid UTF-8 text.
size_t CountCharacters(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é+" has three bytes
    // but counts as 2.
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// Byte offset at which the last `count` characters of a valid UTF-8 text start.
size_t StartOfLastCharacters(std::string_view s, size_t count) {
  size_t pos = s.size();
  while (count > 0 && pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xc0) != 0x80) --count;
  }
  return pos;
}

bool IsScalarValue(char32_t c) { return c < 0xd800 || (c > 0xdfff && c <= 0x10ffff); }

}  // namespace

// Two ranges, because code 27 between them is Esc, a key with a name of its own.
bool IsControlCode(term::Key key) {
  return (key >= term::kKeyCtrlSpace && key <= term::kKeyCtrlZ) ||
         (key >= term::kKeyCtrlBackslash && key <= term::kKeyCtrlUnderscore);
}

// Failure is -1 and not 0, since 0 is the code of Ctrl-Space; callers test for >= 0.
int ControlKeyFor(char32_t c) {
  if (c == ' ') return term::kKeyCtrlSpace;
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  if (c >= 'a' && c <= 'z') return term::kKeyCtrlA + static_cast<int>(c - 'a');
  switch (c) {
    case '\\':
      return term::kKeyCtrlBackslash;
    case ']':
      return term::kKeyCtrlRightSq;
    case '^':
      return term::kKeyCtrlCarat;
    case '_':
      return term::kKeyCtrlUnderscore;
    default:
      return -1;
  }
}

std::string_view KeyCodeName(term::Key key) {
  for (const auto& k : KeyNameTable()) {
    if (k.key == key) return k.name;
  }
  return {};
}

std::expected<KeySpec, Error> Decode(std::string_view text) {
  if (text.empty()) return std::unexpected(Error{"empty string"});
  // A name that is not UTF-8 could never be written back as the same text.
  if (!term::IsValidUtf8(text)) return std::unexpected(Error{"key name is not valid UTF-8"});

  KeySpec out;
  bool have_key = false;
  std::string_view rest = text;
  // A final "+" is the plus key itself, which splitting at "+" could not show, so it is taken off
  // together with its separator first.
  if (text.back() == '+') {
    if (text == "+") return KeySpec{term::kModNone, term::kKeyRune, U'+'};
    if (CountCharacters(text) == 2) return std::unexpected(Errorf("invalid key {}", text));
    // "Alt++": the separator and the plus key.
    rest = text.substr(0, StartOfLastCharacters(text, 2));
    out.rune = U'+';
    have_key = true;
  }

  size_t start = 0;
  while (true) {
    size_t plus = rest.find('+', start);
    std::string_view part =
        rest.substr(start, plus == std::string_view::npos ? rest.npos : plus - start);
    // "Alt+++" ends here: without its last two characters it is "Alt+", whose second part is
    // empty.
    if (part.empty()) return std::unexpected(Errorf("empty part in key name {}", text));
    std::string lower = AsciiLower(part);
    if (lower == "alt") {
      out.mods |= term::kModAlt;
    } else if (lower == "ctrl") {
      out.mods |= term::kModCtrl;
    } else if (lower == "meta") {
      out.mods |= term::kModMeta;
    } else if (lower == "shift") {
      out.mods |= term::kModShift;
    } else {
      for (const auto& a : kAliases) {
        if (lower == AsciiLower(a.long_name)) lower = a.short_name;
      }
      // Set for each part that is not a modifier, so a later key replaces an earlier one: "a+Up"
      // is Up.
      have_key = true;
      const NamedKey* named = nullptr;
      for (const auto& k : KeyNameTable()) {
        if (k.comparable == lower) named = &k;
      }
      if (lower == "space" || lower == "spacebar") {
        out.key = term::kKeyRune;
        out.rune = U' ';
      } else if (named != nullptr) {
        out.key = named->key;
        out.rune = named->key < 128 ? static_cast<char32_t>(named->key) : 0;
      } else {
        // The size is in bytes, so "é" is refused. The character is taken from part, not from
        // lower, which keeps "Z" apart from "z".
        if (part.size() != 1) {
          return std::unexpected(Errorf("unknown key name or invalid rune: {}", part));
        }
        out.key = term::kKeyRune;
        out.rune = static_cast<unsigned char>(part[0]);
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifier words alone name no key.
  if (!have_key) return std::unexpected(Errorf("no key in key name {}", text));

  // Done after the last part, so the place of Ctrl among the parts does not matter. Named keys
  // such as Up have character 0, for which ControlKeyFor gives -1, and keep their code.
  if ((out.mods & term::kModCtrl) != 0) {
    if (int code = ControlKeyFor(out.rune); code >= 0) {
      out.key = static_cast<term::Key>(code);
      out.rune = static_cast<char32_t>(code);
    }
  }
  return out;
}

std::expected<std::string, Error> Encode(term::ModMask mods, term::Key key, char32_t rune) {
  // The control keys' own names already say Ctrl (or they are Backspace, Tab and Enter).
  if (IsControlCode(key)) mods &= static_cast<term::ModMask>(~term::kModCtrl);

  std::string out;
  auto word = [&out](std::string_view w) {
    if (!out.empty()) out += '+';
    out += w;
  };
  if (mods & term::kModCtrl) word("Ctrl");
  if (mods & term::kModAlt) word("Alt");
  if (mods & term::kModMeta) word("Meta");
  if (mods & term::kModShift) word("Shift");

  std::string name;
  if (key == term::kKeyRune) {
    if (rune == U' ') {
      name = "Space";
    } else if (!IsScalarValue(rune)) {
      return std::unexpected(Errorf("invalid character: {}", static_cast<uint32_t>(rune)));
    } else {
      term::AppendUtf8(name, rune);
    }
  } else {
    std::string_view table_name = KeyCodeName(key);
    if (table_name.empty()) return std::unexpected(Errorf("invalid or unknown key: {}", int(key)));
    name = table_name;
    // "Ctrl-A" from the table is written "Ctrl+A", the form that Decode can split.
    for (char& c : name) {
      if (c == '-') c = '+';
    }
    std::string lower = AsciiLower(name);
    // Code 127, Backspace2 in the table, is written "Backspace", just like code 8; Decode reads
    // that name as 127.
    for (const auto& a : kAliases) {
      if (lower == a.short_name) name = a.long_name;
    }
  }
  word(name);
  return out;
}

}  // namespace quadrel::keybinding
