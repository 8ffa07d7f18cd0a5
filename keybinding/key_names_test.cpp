/*
 * Checks key names in both directions and against the binding table. Two tables of cases fix what
 * Decode accepts, with the name that Encode gives back and the entry that LookupKey finds, and
 * what it rejects, with the exact error text. A third covers Encode alone, including keys that
 * cannot be named. The last test runs all named keys and printable characters through Encode and
 * Decode under each set of modifiers and compares the bindings found.
 */
#include "keybinding/key_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keybinding/table.h"

namespace quadrel::keybinding {
namespace {

using term::kModAlt;
using term::kModCtrl;
using term::kModMeta;
using term::kModNone;
using term::kModShift;

struct NameCase {
  std::string name;
  KeySpec key;
  std::string encoded;  // Encode of the decoded key
  // The modifier bits, then "-" and a key code or ":" and a character: "2-1" is Ctrl with code 1,
  // "0:122" a plain z. Shift is 1, Ctrl 2, Alt 4 and Meta 8, so "15-268" is Home with all four.
  std::string lookup;   // the table entry it binds
};

// The encoded name is often not the one read: case, modifier order and aliases are evened out, as
// "shift+ctrl+pageup" becomes "Ctrl+Shift+PageUp". Different keys may also share a lookup entry:
// Shift+Tab and Backtab both give "0-278".
TEST(DecodeTest, AcceptedNames) {
  const NameCase cases[] = {
      {"Up", {kModNone, term::kKeyUp, 0}, "Up", "0-257"},
      {"up", {kModNone, term::kKeyUp, 0}, "Up", "0-257"},
      {"z", {kModNone, term::kKeyRune, U'z'}, "z", "0:122"},
      {"Z", {kModNone, term::kKeyRune, U'Z'}, "Z", "0:90"},
      {"Ctrl+A", {kModCtrl, term::kKeyCtrlA, 1}, "Ctrl+A", "2-1"},
      {"ctrl+a", {kModCtrl, term::kKeyCtrlA, 1}, "Ctrl+A", "2-1"},
      {"CTRL+A", {kModCtrl, term::kKeyCtrlA, 1}, "Ctrl+A", "2-1"},
      {"ctrl+A", {kModCtrl, term::kKeyCtrlA, 1}, "Ctrl+A", "2-1"},
      {"Alt+x", {kModAlt, term::kKeyRune, U'x'}, "Alt+x", "4:120"},
      {"Shift+a", {kModShift, term::kKeyRune, U'a'}, "Shift+a", "1:97"},
      {"shift+ctrl+pageup",
       {kModCtrl | kModShift, term::kKeyPgUp, 0},
       "Ctrl+Shift+PageUp",
       "3-266"},
      {"PageUp", {kModNone, term::kKeyPgUp, 0}, "PageUp", "0-266"},
      {"pgup", {kModNone, term::kKeyPgUp, 0}, "PageUp", "0-266"},
      {"PgUp", {kModNone, term::kKeyPgUp, 0}, "PageUp", "0-266"},
      {"pagedown", {kModNone, term::kKeyPgDn, 0}, "PageDown", "0-267"},
      {"Esc", {kModNone, term::kKeyEsc, 27}, "Escape", "0-27"},
      {"escape", {kModNone, term::kKeyEsc, 27}, "Escape", "0-27"},
      // Backspace names the key most terminals send (127); code 8 is only Ctrl+H.
      {"Backspace", {kModNone, term::kKeyBackspace2, 127}, "Backspace", "0-127"},
      {"backspace2", {kModNone, term::kKeyBackspace2, 127}, "Backspace", "0-127"},
      {"Ctrl+H", {kModCtrl, term::kKeyBackspace, 8}, "Backspace", "2-8"},
      {"Tab", {kModNone, term::kKeyTab, 9}, "Tab", "0-9"},
      {"shift+tab", {kModShift, term::kKeyTab, 9}, "Shift+Tab", "0-278"},
      {"Backtab", {kModNone, term::kKeyBacktab, 0}, "Backtab", "0-278"},
      {"Ctrl+Enter", {kModCtrl, term::kKeyEnter, 13}, "Enter", "2-13"},
      {"+", {kModNone, term::kKeyRune, U'+'}, "+", "0:43"},
      {"Alt++", {kModAlt, term::kKeyRune, U'+'}, "Alt++", "4:43"},
      {"Ctrl++", {kModCtrl, term::kKeyRune, U'+'}, "Ctrl++", "2:43"},
      {"space", {kModNone, term::kKeyRune, U' '}, "Space", "0:32"},
      {"Spacebar", {kModNone, term::kKeyRune, U' '}, "Space", "0:32"},
      {"SPACE", {kModNone, term::kKeyRune, U' '}, "Space", "0:32"},
      {"Ctrl+Space", {kModCtrl, term::kKeyCtrlSpace, 0}, "Ctrl+Space", "2-0"},
      {"Ctrl+\\", {kModCtrl, term::kKeyCtrlBackslash, 28}, "Ctrl+\\", "2-28"},
      {"ctrl+]", {kModCtrl, term::kKeyCtrlRightSq, 29}, "Ctrl+]", "2-29"},
      {"Ctrl+^", {kModCtrl, term::kKeyCtrlCarat, 30}, "Ctrl+^", "2-30"},
      {"Ctrl+_", {kModCtrl, term::kKeyCtrlUnderscore, 31}, "Ctrl+_", "2-31"},
      // No control key for the opening bracket: it stays a character.
      {"Ctrl+[", {kModCtrl, term::kKeyRune, U'['}, "Ctrl+[", "2:91"},
      {"Alt+Ctrl+z", {kModAlt | kModCtrl, term::kKeyCtrlZ, 26}, "Alt+Ctrl+Z", "6-26"},
      {"F1", {kModNone, term::kKeyF1, 0}, "F1", "0-279"},
      {"f64", {kModNone, term::kKeyF64, 0}, "F64", "0-342"},
      {"Meta+Delete", {kModMeta, term::kKeyDelete, 0}, "Meta+Delete", "8-271"},
      {"alt+ctrl+meta+shift+home",
       {kModAlt | kModCtrl | kModMeta | kModShift, term::kKeyHome, 0},
       "Ctrl+Alt+Meta+Shift+Home",
       "15-268"},
      // A later key part replaces an earlier one.
      {"a+Up", {kModNone, term::kKeyUp, 0}, "Up", "0-257"},
      {"Up+b", {kModNone, term::kKeyRune, U'b'}, "b", "0:98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.name);
    // An assertion and not an expectation, because the next line reads the value; a failure ends
    // the whole test, and the trace names the case.
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.key);
    auto encoded = Encode(*got);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().What();
    EXPECT_EQ(*encoded, c.encoded);
    EXPECT_EQ(LookupKey(*got), c.lookup);
  }
}

// The error text shows which check refused the name, so a change in the order of the checks in
// Decode shows up here. "x+" fails as a key without a modifier, "a++b" on its empty middle part,
// and "Shift+Alt" after the loop, with two modifiers and no key.
TEST(DecodeTest, RejectedNames) {
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "empty string"},
      {"x+", "invalid key x+"},
      {"é+", "invalid key é+"},
      // The last two characters are cut off before the rest is read.
      {"Ctrl+", "unknown key name or invalid rune: Ctr"},
      {"é", "unknown key name or invalid rune: é"},
      {"F65", "unknown key name or invalid rune: F65"},
      {"Hyper+a", "unknown key name or invalid rune: Hyper"},
      {"Ctrl-A", "unknown key name or invalid rune: Ctrl-A"},
      {"+a", "empty part in key name +a"},
      {"a++b", "empty part in key name a++b"},
      {"Alt+++", "empty part in key name Alt+++"},
      {"ctrl", "no key in key name ctrl"},
      {"Shift+Alt", "no key in key name Shift+Alt"},
      {"\xff", "key name is not valid UTF-8"},
      {"Alt+\xc3", "key name is not valid UTF-8"},
      {"\xed\xa0\x80", "key name is not valid UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto got = Decode(c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().What(), c.error) << c.name;
  }
}

// Ctrl is left out where the key's name implies it, so code 1 gives "Ctrl+A" with or without the
// modifier. Code 127 is not a control-table code and keeps it, as "Ctrl+Backspace". The failures
// are a code with no table name and the values just outside Unicode's scalar range: the first
// surrogate, 0xd800, and 0x110000.
TEST(EncodeTest, NamesAndFailures) {
  const struct {
    term::ModMask mods;
    term::Key key;
    char32_t rune;
    std::string want;  // the name, or the error text
    bool ok;
  } cases[] = {
      {kModNone, term::kKeyUp, 0, "Up", true},
      {kModCtrl, term::kKeyCtrlA, 1, "Ctrl+A", true},
      {kModNone, term::kKeyCtrlA, 1, "Ctrl+A", true},
      {kModAlt, term::kKeyRune, U'x', "Alt+x", true},
      {kModShift | kModCtrl, term::kKeyPgUp, 0, "Ctrl+Shift+PageUp", true},
      {kModCtrl, term::kKeyTab, 9, "Tab", true},
      {kModCtrl, term::kKeyBackspace2, 127, "Ctrl+Backspace", true},
      {kModNone, term::kKeyPgDn, 0, "PageDown", true},
      {kModAlt, term::kKeyRune, U' ', "Alt+Space", true},
      // Encode names any character; Decode reads back only single bytes.
      {kModNone, term::kKeyRune, U'é', "é", true},
      {kModNone, term::kKeyUnnamed272, 0, "invalid or unknown key: 272", false},
      {kModNone, static_cast<term::Key>(400), 0, "invalid or unknown key: 400", false},
      {kModNone, term::kKeyRune, 0xd800, "invalid character: 55296", false},
      {kModNone, term::kKeyRune, 0x110000, "invalid character: 1114112", false},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.mods, c.key, c.rune);
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    // Holds for both outcomes, since want is the name for a success and the message for a failure.
    EXPECT_EQ(got ? *got : got.error().What(), c.want);
  }
}

// Encode then Decode binds the same entry for every named key and character and every set of
// modifiers, except code 8 (written Backspace, which reads back as 127) and Ctrl on Tab and
// Enter, which Encode leaves out.
TEST(EncodeTest, ReadsBackAsTheSameBinding) {
  std::vector<KeySpec> keys;
  for (int code = 0; code <= term::kKeyF64; ++code) {
    auto key = static_cast<term::Key>(code);
    // The character follows the rule of KeySpec, the code itself below 128 and otherwise 0, so
    // these keys look like those that Decode returns.
    if (!KeyCodeName(key).empty()) keys.push_back({kModNone, key, code < 128 ? char32_t(code) : 0});
  }
  for (char32_t c = 0x20; c < 0x7f; ++c) keys.push_back({kModNone, term::kKeyRune, c});
  // A key added to the name table changes the 118 and has to be counted here; 95 is the number of
  // characters from 0x20 to 0x7e.
  ASSERT_EQ(keys.size(), 118u + 95u);  // the key name table and printable ASCII

  int differing = 0;
  for (KeySpec k : keys) {
    // The values 0 to 15 are all combinations of the four modifier bits.
    for (term::ModMask mods = 0; mods < 16; ++mods) {
      k.mods = mods;
      auto name = Encode(k);
      ASSERT_TRUE(name.has_value()) << name.error().What();
      auto back = Decode(*name);
      ASSERT_TRUE(back.has_value()) << *name << ": " << back.error().What();
      // Encode drops Ctrl for codes of the control-key table. Most of them get it back from their
      // own name, as in "Ctrl+A", but "Tab" and "Enter" do not say it, so the name reads back
      // without Ctrl.
      bool ctrl_dropped =
          (mods & kModCtrl) != 0 && (k.key == term::kKeyTab || k.key == term::kKeyEnter);
      bool expect_same = k.key != term::kKeyBackspace && !ctrl_dropped;
      // Compares the entries found and not the KeySpecs, which may differ for one binding: Ctrl
      // with the character "a" is written "Ctrl+a" and reads back as key code 1. The comparison
      // must also come out false for the exceptions, so one that starts to read back correctly
      // fails the test.
      EXPECT_EQ(LookupKey(*back) == LookupKey(k), expect_same)
          << *name << " mods=" << mods << " key=" << k.key;
      if (!expect_same) ++differing;
    }
  }
  // Backspace differs under all 16 modifier sets, Tab and Enter under the 8 sets that contain
  // Ctrl: 16 + 2 * 8 = 32.
  EXPECT_EQ(differing, 16 + 2 * 8);
}

}  // namespace
}  // namespace quadrel::keybinding
