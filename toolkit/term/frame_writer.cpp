#include "toolkit/term/frame_writer.h"

#include <fmt/format.h>

#include <array>
#include <climits>
#include <cstdio>

#include "toolkit/term/width.h"

namespace quadrel::term {
namespace {

int Distance(Rgb a, Rgb b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// The palette as RGB, built once.
const std::array<Rgb, 256>& PaletteRgb() {
  static const std::array<Rgb, 256> table = [] {
    std::array<Rgb, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = *Color::Palette(static_cast<uint8_t>(i)).ToRgb();
    return t;
  }();
  return table;
}

uint8_t Nearest16(Rgb c) {
  const auto& pal = PaletteRgb();
  int best = 0, best_d = INT_MAX;
  for (int i = 0; i < 16; ++i) {
    int d = Distance(c, pal[i]);
    if (d < best_d) best = i, best_d = d;
  }
  return static_cast<uint8_t>(best);
}

// Nearest of palette 16 to 255: the colour cube is separable per channel, the grey ramp is
// searched whole, and the closer of the two wins.
uint8_t Nearest256(Rgb c) {
  static constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  const auto& pal = PaletteRgb();
  int r = level(c.r), g = level(c.g), b = level(c.b);
  uint8_t cube = static_cast<uint8_t>(16 + 36 * r + 6 * g + b);
  int cube_d = Distance(c, pal[cube]);
  uint8_t grey = 232;
  int grey_d = INT_MAX;
  for (int i = 232; i < 256; ++i) {
    int d = Distance(c, pal[i]);
    if (d < grey_d) grey = static_cast<uint8_t>(i), grey_d = d;
  }
  return grey_d < cube_d ? grey : cube;
}

// ";n" without going through a formatter: this runs for every style change of a frame.
void AppendParam(std::string& out, int n) {
  char buf[8];
  int len = 0;
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 8);
  out += ';';
  while (len > 0) out += buf[--len];
}

void AppendColor(std::string& out, Color c, ColorDepth depth, bool background) {
  c = Downgrade(c, depth);
  if (c.IsDefault()) {
    AppendParam(out, background ? 49 : 39);
    return;
  }
  if (c.IsRgb()) {
    Rgb rgb = *c.ToRgb();
    AppendParam(out, background ? 48 : 38);
    AppendParam(out, 2);
    AppendParam(out, rgb.r);
    AppendParam(out, rgb.g);
    AppendParam(out, rgb.b);
    return;
  }
  int code = *c.Code();
  if (code < 8) {
    AppendParam(out, (background ? 40 : 30) + code);
  } else if (code < 16) {
    AppendParam(out, (background ? 100 : 90) + code - 8);
  } else {
    AppendParam(out, background ? 48 : 38);
    AppendParam(out, 5);
    AppendParam(out, code);
  }
}

void AppendAttrs(std::string& out, AttrMask a) {
  if (a & kAttrBold) out += ";1";
  if (a & kAttrDim) out += ";2";
  if (a & kAttrUnderline) out += ";4";
  if (a & kAttrBlink) out += ";5";
  if (a & kAttrReverse) out += ";7";
}

// Nothing that could act as a control reaches the terminal, even if a cell got past the
// screen's own cleaning: C0, DEL, and C1 in its UTF-8 form (C2 80 to C2 9F).
bool SafeBytes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return IsValidUtf8(s);
}

struct Visual {
  std::string_view text;
  std::string storage;
  int width = 1;
  bool exact = true;  // every terminal advances the cursor by width after it
};

void MakeVisual(const Cell& cell, int x, int screen_width, Visual& v) {
  const std::string& s = cell.cluster;
  v.width = 1;
  v.exact = true;
  if (s.size() == 1 && s[0] >= 0x20 && s[0] < 0x7f) {
    v.text = s;
    return;
  }
  if (s.empty() || !SafeBytes(s)) {
    v.text = s.empty() ? std::string_view(" ") : kReplacement;
    return;
  }
  int w = ClusterWidth(s);
  size_t first = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      first = i;
      break;
    }
  bool single = first == 0;  // one code point
  if (w <= 0) {
    v.storage = " " + s;  // a zero-width cluster on a blank of its own
    v.text = v.storage;
    v.exact = false;
    return;
  }
  if (x + w > screen_width) {
    v.text = " ";  // no room for the wide cluster in the last column
    return;
  }
  v.text = s;
  v.width = w;
  v.exact = single && w == 1;
}

}  // namespace

Color Downgrade(Color c, ColorDepth depth) {
  if (c.IsDefault()) return c;
  if (c.IsPalette()) {
    int code = *c.Code();
    if (code < 16 || depth != ColorDepth::k16) return c;
    return Color::Palette(Nearest16(*c.ToRgb()));
  }
  Rgb rgb = *c.ToRgb();
  switch (depth) {
    case ColorDepth::kTrue:
      return Color::FromRgb(rgb);
    case ColorDepth::k256:
      return Color::Palette(Nearest256(rgb));
    case ColorDepth::k16:
      return Color::Palette(Nearest16(rgb));
  }
  return c;
}

void AppendStyle(std::string& out, const Style& style, ColorDepth depth) {
  out += "\x1b[0";
  AppendAttrs(out, style.attrs);
  if (!style.fg.IsDefault()) AppendColor(out, style.fg, depth, false);
  if (!style.bg.IsDefault()) AppendColor(out, style.bg, depth, true);
  out += 'm';
}

void FrameWriter::SetStyle(const Style& s, std::string& out) {
  if (style_known_ && s == style_) return;
  bool attrs_dropped = !style_known_ || (style_.attrs & ~s.attrs) != 0;
  if (attrs_dropped) {
    AppendStyle(out, s, depth_);
  } else {
    // Only additions: set what differs.
    std::string part;
    AppendAttrs(part, s.attrs & ~style_.attrs);
    if (s.fg != style_.fg && Downgrade(s.fg, depth_) != Downgrade(style_.fg, depth_))
      AppendColor(part, s.fg, depth_, false);
    if (s.bg != style_.bg && Downgrade(s.bg, depth_) != Downgrade(style_.bg, depth_))
      AppendColor(part, s.bg, depth_, true);
    if (!part.empty()) {
      out += "\x1b[";
      out.append(part, 1);  // without the leading ';'
      out += 'm';
    }
  }
  style_ = s;
  style_known_ = true;
}

void FrameWriter::MoveTo(int x, int y, const std::vector<Cell>& cells, std::string& out) {
  if (cx_ == x && cy_ == y) return;
  // Absolute position: ESC [ row ; col H, shortened where the defaults allow.
  char cup[24];
  int cup_len = x == 0 && y == 0 ? std::snprintf(cup, sizeof cup, "\x1b[H")
                : x == 0         ? std::snprintf(cup, sizeof cup, "\x1b[%dH", y + 1)
                                 : std::snprintf(cup, sizeof cup, "\x1b[%d;%dH", y + 1, x + 1);
  if (cy_ == y && cx_ >= 0 && x > cx_) {
    int n = x - cx_;
    // Writing the unchanged cells again is shortest for small gaps of plain text.
    bool reprint = n < cup_len;
    for (int i = cx_; reprint && i < x; ++i) {
      const Cell& c = cells[static_cast<size_t>(y) * width_ + i];
      const Shown& s = shown_[static_cast<size_t>(y) * width_ + i];
      reprint = s.known && !s.covered && s.cell == c && c.style == style_ &&
                c.cluster.size() == 1 && c.cluster[0] >= 0x20 && c.cluster[0] < 0x7f;
    }
    if (reprint) {
      for (int i = cx_; i < x; ++i) out += cells[static_cast<size_t>(y) * width_ + i].cluster;
    } else {
      char cuf[16];
      int cuf_len = n == 1 ? std::snprintf(cuf, sizeof cuf, "\x1b[C")
                           : std::snprintf(cuf, sizeof cuf, "\x1b[%dC", n);
      if (cuf_len < cup_len)
        out.append(cuf, static_cast<size_t>(cuf_len));
      else
        out.append(cup, static_cast<size_t>(cup_len));
    }
  } else if (x == 0 && cy_ >= 0 && y == cy_ + 1 && cx_ >= 0) {
    out += "\r\n";
  } else {
    out.append(cup, static_cast<size_t>(cup_len));
  }
  cx_ = x;
  cy_ = y;
}

void FrameWriter::Render(const std::vector<Cell>& cells, int width, int height,
                         std::optional<std::pair<int, int>> cursor, std::string& out) {
  if (!valid_ || width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    shown_.assign(static_cast<size_t>(width) * height, Shown{Cell{}, true, false});
    out += "\x1b[0m\x1b[H\x1b[2J";  // cleared to blanks in the default style
    style_ = Style();
    style_known_ = true;
    cx_ = cy_ = 0;
    valid_ = true;
  }
  bool hid_cursor = false;
  Visual v;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width;) {
      size_t i = static_cast<size_t>(y) * width + x;
      const Cell& cell = cells[i];
      Shown& s = shown_[i];
      if (s.known && !s.covered && s.cell == cell &&
          (s.width == 1 || (shown_[i + 1].known && shown_[i + 1].covered))) {
        x += s.width;  // unchanged: what is shown there already has this cell's width
        continue;
      }
      MakeVisual(cell, x, width, v);
      {
        if (!hid_cursor && cursor_visible_ && cursor_state_known_) {
          out += "\x1b[?25l";  // no cursor flicker while cells change
          hid_cursor = true;
          cursor_visible_ = false;
        }
        MoveTo(x, y, cells, out);
        SetStyle(cell.style, out);
        out += v.text;
        // What the terminal now shows around the cell.
        if (s.covered && x > 0) shown_[i - 1].known = false;  // a wide cluster lost its half
        if (v.width == 1 && x + 1 < width && shown_[i + 1].covered) shown_[i + 1] = Shown{};
        s = Shown{cell, true, false, v.width};
        if (v.width == 2) {
          if (x + 2 < width && shown_[i + 2].covered) shown_[i + 2] = Shown{};
          shown_[i + 1] = Shown{Cell{}, true, true, 1};
        }
        cx_ = v.exact ? x + v.width : -1;
        if (cx_ >= width) cx_ = -1;  // pending wrap: position not reliable
        if (cx_ < 0) cy_ = -1;
      }
      x += v.width;
    }
  }
  if (cursor && cursor->first >= 0 && cursor->second >= 0 && cursor->first < width &&
      cursor->second < height) {
    if (cx_ != cursor->first || cy_ != cursor->second) {
      out += fmt::format("\x1b[{};{}H", cursor->second + 1, cursor->first + 1);
      cx_ = cursor->first;
      cy_ = cursor->second;
    }
    if (!cursor_visible_ || !cursor_state_known_) out += "\x1b[?25h";
    cursor_visible_ = true;
  } else {
    if (cursor_visible_ || !cursor_state_known_) out += "\x1b[?25l";
    cursor_visible_ = false;
  }
  cursor_state_known_ = true;
}

}  // namespace quadrel::term
