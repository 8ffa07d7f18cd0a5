/*
 * Builds and classifies control-key events, and turns an event into one line of text through a
 * single visitor that the stream printers share.
 */
#include "toolkit/term/event.h"

#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace quadrel::term {

KeyEvent ControlKey(int code, ModMask mods) {
  // Ctrl is cleared even if the caller set it, while other modifiers stay: code 8 with mods 6
  // (Ctrl and Alt) comes out with mods 4.
  if (code == kKeyBackspace || code == kKeyTab || code == kKeyEnter)
    mods &= ~kModCtrl;
  else
    mods |= kModCtrl;
  return KeyEvent{static_cast<Key>(code), static_cast<char32_t>(code), mods};
}

int ControlCode(char32_t c) {
  // 0 is a real code here, so callers must test for -1 rather than for zero.
  if (c == ' ') return 0;
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 1);
  // These match the character's low five bits: '\\' is 0x5c, and 0x5c & 0x1f is 28.
  switch (c) {
    case '\\':
      return 28;
    case ']':
      return 29;
    case '^':
      return 30;
    case '_':
      return 31;
  }
  return -1;
}

std::string DescribeEvent(const Event& ev) {
  struct Visitor {
    std::string operator()(const KeyEvent& k) const {
      // A press adds no suffix.
      std::string_view kind = k.kind == KeyKind::kRepeat    ? " repeat"
                              : k.kind == KeyKind::kRelease ? " release"
                                                            : "";
      if (k.key == kKeyRune)
        return fmt::format("Rune(U+{:04X} mods={}{})", uint32_t(k.rune), k.mods, kind);
      return fmt::format("Key({} rune={} mods={}{})", int(k.key), uint32_t(k.rune), k.mods, kind);
    }
    std::string operator()(const MouseEvent& m) const {
      return fmt::format("Mouse({},{} buttons={:#x} mods={})", m.x, m.y, m.buttons, m.mods);
    }
    std::string operator()(const ResizeEvent& r) const {
      return fmt::format("Resize({}x{})", r.width, r.height);
    }
    std::string operator()(const InterruptEvent& i) const {
      return fmt::format("Interrupt({})", i.data);
    }
    std::string operator()(const PasteEvent& p) const {
      // Only the size is written, which keeps pasted content out of the output.
      return fmt::format("Paste({} bytes)", p.text.size());
    }
    std::string operator()(const FocusEvent& f) const {
      return f.focused ? "Focus(in)" : "Focus(out)";
    }
  };
  // The visitor needs an overload for every alternative of Event; a new one without it does not
  // compile.
  return std::visit(Visitor{}, ev);
}

// The argument converts to a temporary Event, so the event is copied.
void PrintTo(const KeyEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const MouseEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const ResizeEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const PasteEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const FocusEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const Event& ev, std::ostream* os) { *os << DescribeEvent(ev); }

}  // namespace quadrel::term
