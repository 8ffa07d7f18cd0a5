#pragma once
// Events of the terminal: keys, mouse and resizes.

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

// A key press. For kKeyRune, rune is the character typed; for control keys (codes below 32 and
// 127) rune is the key code; otherwise 0. Control keys other than Backspace, Tab, Enter and Esc
// come with kModCtrl set. Shift+Tab is reported as kKeyBacktab without kModShift.
struct KeyEvent {
  Key key = kKeyRune;
  char32_t rune = 0;
  ModMask mods = kModNone;
  bool operator==(const KeyEvent&) const = default;
};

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

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, InterruptEvent, PasteEvent>;

// Readable forms for logs and test failures: "Key(Up mods=2)", "Rune('x' mods=4)",
// "Mouse(3,4 buttons=1)", "Resize(80x24)", "Paste(5 bytes)".
std::string DescribeEvent(const Event& ev);
void PrintTo(const KeyEvent& ev, std::ostream* os);
void PrintTo(const MouseEvent& ev, std::ostream* os);
void PrintTo(const ResizeEvent& ev, std::ostream* os);
void PrintTo(const PasteEvent& ev, std::ostream* os);
void PrintTo(const Event& ev, std::ostream* os);

}  // namespace quadrel::term
