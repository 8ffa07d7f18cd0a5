#pragma once
// Textual key names, as the configuration file and the key-binding settings use them:
// "Ctrl+A", "PageUp", "Alt++", "z" (a different key from "Z"), "Space".

#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "toolkit/term/event.h"

namespace quadrel::keybinding {

// A key as names describe it: modifiers, key code, and the character for term::kKeyRune
// (for a named key below 128 the character is the code itself, otherwise 0).
struct KeySpec {
  term::ModMask mods = term::kModNone;
  term::Key key = term::kKeyRune;
  char32_t rune = 0;
  bool operator==(const KeySpec&) const = default;
};

// Reads a key name: modifier words (alt, ctrl, meta, shift; any case) and one key, joined by
// "+". The key is a name of the key table (any case; "Backspace", "PageUp", "PageDown" and
// "Escape" stand for Backspace2, PgUp, PgDn and Esc), "space"/"spacebar", or a single ASCII
// character taken as written. A trailing "+" after a modifier is the plus key ("Alt++"). With
// Ctrl, a character of the control-key table becomes its control key (Ctrl+a is code 1).
// Rejected: the empty text, empty parts ("+a", "a++b"), anything else longer than one byte,
// and text that is not valid UTF-8.
std::expected<KeySpec, Error> Decode(std::string_view text);

// Writes the name of a key: "Ctrl", "Alt", "Meta", "Shift" as present (Ctrl left out where the
// key's own name implies it), then the key. Fails for a key code without a name and for a
// character that is not a Unicode scalar value.
std::expected<std::string, Error> Encode(term::ModMask mods, term::Key key, char32_t rune);
inline std::expected<std::string, Error> Encode(const KeySpec& k) {
  return Encode(k.mods, k.key, k.rune);
}

// The name of a key code in the key table ("Up", "Ctrl-A", "F12"), or empty when it has none.
std::string_view KeyCodeName(term::Key key);

// True for a code of the control-key table: Ctrl-Space, Ctrl-A to Ctrl-Z (Backspace, Tab and
// Enter among them) and Ctrl-\ to Ctrl-_.
bool IsControlCode(term::Key key);

// The control key that Ctrl with this character gives (space, a-z in either case, \ ] ^ _),
// or -1.
int ControlKeyFor(char32_t c);

}  // namespace quadrel::keybinding
