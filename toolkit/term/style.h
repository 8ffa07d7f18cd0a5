#pragma once
// The style of a cell: foreground, background and attributes.

#include <cstdint>

#include "toolkit/term/color.h"

namespace quadrel::term {

// Attribute bits of a style.
enum Attr : uint8_t {
  kAttrNone = 0,
  kAttrBold = 1 << 0,
  kAttrBlink = 1 << 1,
  kAttrReverse = 1 << 2,
  kAttrUnderline = 1 << 3,
  kAttrDim = 1 << 4,
};
using AttrMask = uint8_t;

// A value type; the setters return a changed copy so styles chain:
//   Style().Foreground(kRed).Background(Color::Hex(0x444444)).Bold()
// A default colour (Color::Default()) leaves the foreground or background unset.
struct Style {
  Color fg;
  Color bg;
  AttrMask attrs = kAttrNone;

  constexpr Style Foreground(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style Background(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  constexpr Style Attributes(AttrMask a) const {
    Style s = *this;
    s.attrs = a;
    return s;
  }
  constexpr Style Bold(bool on = true) const { return With(kAttrBold, on); }
  constexpr Style Blink(bool on = true) const { return With(kAttrBlink, on); }
  constexpr Style Reverse(bool on = true) const { return With(kAttrReverse, on); }
  constexpr Style Underline(bool on = true) const { return With(kAttrUnderline, on); }
  constexpr Style Dim(bool on = true) const { return With(kAttrDim, on); }
  constexpr bool Has(Attr a) const { return (attrs & a) != 0; }

  constexpr bool operator==(const Style&) const = default;

 private:
  constexpr Style With(Attr a, bool on) const {
    Style s = *this;
    s.attrs = on ? (s.attrs | a) : (s.attrs & ~a);
    return s;
  }
};

}  // namespace quadrel::term
