/*
 * Renders terminal events as short text. DescribeEvent dispatches on the variant, and the PrintTo
 * overloads, which googletest finds by argument-dependent lookup, wrap a single event in an Event
 * and share that path.
 */
#include "toolkit/term/event.h"

#include <ostream>

#include <fmt/format.h>

namespace quadrel::term {

// The visitor has one overload per alternative and no catch-all, so a new unrelated event type
// does not compile until it gets its own.
std::string DescribeEvent(const Event& ev) {
  struct Visitor {
    std::string operator()(const KeyEvent& k) const {
      // The cast prints the rune as a number, so 'x' appears as U+0078.
      if (k.key == kKeyRune) return fmt::format("Rune(U+{:04X} mods={})", uint32_t(k.rune), k.mods);
      return fmt::format("Key({} rune={} mods={})", int(k.key), uint32_t(k.rune), k.mods);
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
      return fmt::format("Paste({} bytes)", p.text.size());
    }
  };
  return std::visit(Visitor{}, ev);
}

void PrintTo(const KeyEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const MouseEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const ResizeEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const PasteEvent& ev, std::ostream* os) { *os << DescribeEvent(ev); }
void PrintTo(const Event& ev, std::ostream* os) { *os << DescribeEvent(ev); }

}  // namespace quadrel::term
