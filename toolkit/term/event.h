#pragma once
// Events of the terminal: keys, mouse, resizes, pastes and focus changes.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

namespace quadrel::term {

// Key codes. Control keys keep their byte value (Ctrl-A is 1); 8, 9 and 13 are Backspace, Tab
// and Enter. kKeyRune means a typed character, held in the event's rune.
enum Key : int16_t {
  kKeyCtrlSpace = 0,
  kKeyCtrlA = 1,
  kKeyCtrlB,
  kKeyCtrlC,
  kKeyCtrlD,
  kKeyCtrlE,
  kKeyCtrlF,
  kKeyCtrlG,
  kKeyCtrlH,
  kKeyCtrlI,
  kKeyCtrlJ,
  kKeyCtrlK,
  kKeyCtrlL,
  kKeyCtrlM,
  kKeyCtrlN,
  kKeyCtrlO,
  kKeyCtrlP,
  kKeyCtrlQ,
  kKeyCtrlR,
  kKeyCtrlS,
  kKeyCtrlT,
  kKeyCtrlU,
  kKeyCtrlV,
  kKeyCtrlW,
  kKeyCtrlX,
  kKeyCtrlY,
  kKeyCtrlZ,
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyEnter = 13,
  kKeyEsc = 27,
  kKeyCtrlBackslash = 28,
  kKeyCtrlRightSq = 29,
  kKeyCtrlCarat = 30,
  kKeyCtrlUnderscore = 31,
  kKeyBackspace2 = 127,
  kKeyRune = 256,
  kKeyUp = 257,
  kKeyDown,
  kKeyRight,
  kKeyLeft,
  kKeyUpLeft,
  kKeyUpRight,
  kKeyDownLeft,
  kKeyDownRight,
  kKeyCenter,
  kKeyPgUp,
  kKeyPgDn,
  kKeyHome,
  kKeyEnd,
  kKeyInsert,
  kKeyDelete,
  kKeyUnnamed272,
  kKeyExit,
  kKeyClear,
  kKeyCancel,
  kKeyPrint,
  kKeyPause,
  kKeyBacktab = 278,
  kKeyF1 = 279,  // F1 to F64 are kKeyF1 + n - 1
  kKeyF64 = 342,
};

constexpr Key FunctionKey(int n) { return static_cast<Key>(kKeyF1 + n - 1); }  // n: 1 to 64

// Modifier bits.
enum Mod : uint16_t {
  kModNone = 0,
  kModShift = 1,
  kModCtrl = 2,
  kModAlt = 4,
  kModMeta = 8,
};
using ModMask = uint16_t;

// What happened to a key. Terminals without key event reports send presses only (a key held
// there arrives as presses at the terminal's own repeat rate). A terminal that reports them
// sends repeat and release too, except where a key's press and repeat come as plain text (a
// held letter may arrive as presses, then its release); Enter, Tab and Backspace come as
// presses only.
enum class KeyKind : uint8_t { kPress, kRepeat, kRelease };

// A key event. For kKeyRune, rune is the character typed; for control keys (codes below 32 and
// 127) rune is the key code; otherwise 0. Control keys other than Backspace, Tab, Enter and Esc
// come with kModCtrl set. Shift+Tab is reported as kKeyBacktab without kModShift. A release
// names its key as its press did (a shifted letter's release is the capital letter).
struct KeyEvent {
  Key key = kKeyRune;
  char32_t rune = 0;
  ModMask mods = kModNone;
  KeyKind kind = KeyKind::kPress;
  bool operator==(const KeyEvent&) const = default;
};

// How a control key is reported: Backspace, Tab and Enter are keys of their own without
// kModCtrl; every other code below 32 carries kModCtrl. The rune is the code.
KeyEvent ControlKey(int code, ModMask mods);
// The control code a character makes with Ctrl (Ctrl-A is 1, Ctrl-Space 0), or -1.
int ControlCode(char32_t c);

// Mouse button bits.
enum Button : uint16_t {
  kButtonNone = 0,
  kButton1 = 1 << 0,  // left
  kButton2 = 1 << 1,  // middle
  kButton3 = 1 << 2,  // right
  kWheelUp = 1 << 8,
  kWheelDown = 1 << 9,
  kWheelLeft = 1 << 10,
  kWheelRight = 1 << 11,
};
using ButtonMask = uint16_t;

// A mouse report: the cell (0-based column x and row y), the buttons held after this report
// (a release clears its button; a wheel step shows its wheel bit for that one event) and the
// modifiers held.
struct MouseEvent {
  int x = 0;
  int y = 0;
  ButtonMask buttons = kButtonNone;
  ModMask mods = kModNone;
  bool operator==(const MouseEvent&) const = default;
};

// The terminal changed size; the screen already has the new size.
struct ResizeEvent {
  int width = 0;
  int height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

// Posted with Screen::PostEvent to wake a poller; carries a caller-chosen number.
struct InterruptEvent {
  uint64_t data = 0;
  bool operator==(const InterruptEvent&) const = default;
};

// Text the user pasted (bracketed paste), as it arrived: delivered as one event so that its
// characters never act as keys.
struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

// The terminal window gained or lost the keyboard focus (reported only by terminals that were
// asked to report key releases: a key let go elsewhere sends no release).
struct FocusEvent {
  bool focused = false;
  bool operator==(const FocusEvent&) const = default;
};

using Event =
    std::variant<KeyEvent, MouseEvent, ResizeEvent, InterruptEvent, PasteEvent, FocusEvent>;

// Readable forms for logs and test failures: "Key(257 rune=0 mods=2)", "Rune(U+0078 mods=4)",
// with " repeat" or " release" after the mods of those kinds, "Mouse(3,4 buttons=0x1 mods=0)",
// "Resize(80x24)", "Paste(5 bytes)", "Focus(in)".
std::string DescribeEvent(const Event& ev);
void PrintTo(const KeyEvent& ev, std::ostream* os);
void PrintTo(const MouseEvent& ev, std::ostream* os);
void PrintTo(const ResizeEvent& ev, std::ostream* os);
void PrintTo(const PasteEvent& ev, std::ostream* os);
void PrintTo(const FocusEvent& ev, std::ostream* os);
void PrintTo(const Event& ev, std::ostream* os);

}  // namespace quadrel::term
