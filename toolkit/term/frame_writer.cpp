#include "toolkit/term/frame_writer.h"

#include <fmt/format.h>

#include <algorithm>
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

// One of the sixteen basic colours by hue, so that colours of different hue stay apart even
// when they are all pale (nearest by distance would send every pastel to a grey). Greys go
// by lightness; a colour goes to its hue's family, the light member from a value of 200 on.
// Orange sits between red and yellow: dark orange takes the light red and light orange the
// dark yellow, so that it stays apart from the dark red and the dark yellow of its
// neighbours.
uint8_t Nearest16(Rgb c) {
  int mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  int chroma = mx - mn;
  if (mx < 48) return 0;  // black
  if (chroma < 32 || chroma * 4 < mx) {
    int light = (c.r + c.g + c.b) / 3;
    return light < 48 ? 0 : light < 150 ? 8 : light < 215 ? 7 : 15;
  }
  double h;
  if (mx == c.r)
    h = 60.0 * (c.g - c.b) / chroma;
  else if (mx == c.g)
    h = 120.0 + 60.0 * (c.b - c.r) / chroma;
  else
    h = 240.0 + 60.0 * (c.r - c.g) / chroma;
  if (h < 0) h += 360;
  bool bright = mx >= 200;
  if (h < 10 || h >= 345) return bright ? 9 : 1;  // red, maroon
  if (h < 45) return bright ? 3 : 9;              // orange: olive, red
  if (h < 75) return bright ? 11 : 3;             // yellow, olive
  if (h < 165) return bright ? 10 : 2;            // lime, green
  if (h < 195) return bright ? 14 : 6;            // aqua, teal
  if (h < 265) return bright ? 12 : 4;            // blue, navy
  return bright ? 13 : 5;                         // fuchsia, purple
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

// c is already what the depth can show.
void AppendShownColor(std::string& out, Color c, bool background) {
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

void AppendColor(std::string& out, Color c, ColorDepth depth, bool background) {
  AppendShownColor(out, Downgrade(c, depth), background);
}

void AppendAttrs(std::string& out, AttrMask a) {
  if (a & kAttrBold) out += ";1";
  if (a & kAttrDim) out += ";2";
  if (a & kAttrUnderline) out += ";4";
  if (a & kAttrBlink) out += ";5";
  if (a & kAttrReverse) out += ";7";
}

// Nothing that could act as a control or move the cursor unlike counted reaches the terminal,
// even if a cell got past the screen's own cleaning: C0, DEL, C1 in its UTF-8 form (C2 80 to
// C2 9F), and characters of uncertain width.
bool SafeBytes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return IsValidUtf8(s) && !HasUncertainWidth(s);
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

Color FrameWriter::ShownColor(Color c) {
  if (depth_ == ColorDepth::kTrue || c.IsDefault() || (c.IsPalette() && *c.Code() < 16))
    return Downgrade(c, depth_);
  // Direct-mapped: a frame uses a handful of colours, each looked up once per style change.
  auto& slot = downgraded_[(c.Bits() * 2654435761u) >> (32 - kDowngradeBits)];
  if (slot.first != c.Bits()) slot = {c.Bits(), Downgrade(c, depth_)};
  return slot.second;
}

void FrameWriter::SetStyle(const Style& s, std::string& out) {
  if (style_known_ && s == style_) return;
  Color fg = ShownColor(s.fg), bg = ShownColor(s.bg);
  bool attrs_dropped = !style_known_ || (style_.attrs & ~s.attrs) != 0;
  if (attrs_dropped) {
    out += "\x1b[0";
    AppendAttrs(out, s.attrs);
    if (!fg.IsDefault()) AppendShownColor(out, fg, false);
    if (!bg.IsDefault()) AppendShownColor(out, bg, true);
    out += 'm';
  } else {
    // Only additions: set what differs on the terminal.
    std::size_t mark = out.size();
    out += "\x1b[";
    std::size_t params = out.size();
    AppendAttrs(out, s.attrs & ~style_.attrs);
    if (fg != shown_fg_) AppendShownColor(out, fg, false);
    if (bg != shown_bg_) AppendShownColor(out, bg, true);
    if (out.size() == params) {
      out.resize(mark);
    } else {
      out.erase(params, 1);  // the leading ';'
      out += 'm';
    }
  }
  style_ = s;
  shown_fg_ = fg;
  shown_bg_ = bg;
  style_known_ = true;
}

namespace {

// "ESC [ n X", or "ESC [ X" when n is 1.
void AppendCsiN(std::string& out, int n, char final) {
  out += "\x1b[";
  if (n != 1) out += std::to_string(n);
  out += final;
}

// The column-only move: carriage return for the first column, else ESC [ col G.
void AppendColumn(std::string& out, int x) {
  if (x == 0) {
    out += '\r';
  } else {
    out += "\x1b[";
    out += std::to_string(x + 1);
    out += 'G';
  }
}

// Gaps longer than this are never reprinted: no move is that long.
constexpr int kMaxReprint = 10;

}  // namespace

// Moves the terminal's cursor to x, y with the shortest of the moves that are safe from
// where it is: the absolute position, a column-only move, moves along the row, line feeds
// (output processing is off, so a line feed keeps the column), or reprinting the unchanged
// cells of a short gap.
void FrameWriter::MoveTo(int x, int y, const std::vector<Cell>& cells, std::string& out) {
  if (cx_ == x && cy_ == y) return;
  std::string& best = move_best_;
  std::string& cand = move_cand_;
  best.clear();
  // Absolute position: ESC [ row ; col H, shortened where the defaults allow.
  best += "\x1b[";
  if (y != 0 || x != 0) best += std::to_string(y + 1);
  if (x != 0) {
    best += ';';
    best += std::to_string(x + 1);
  }
  best += 'H';
  auto consider = [&] {
    if (cand.size() < best.size()) best.swap(cand);
  };
  // From a known column on the target row (or the one above it), to the target column.
  auto along_row = [&](std::string_view prefix, bool same_row) {
    if (cx_ >= 0 && x == cx_) {
      cand.assign(prefix);
      consider();
      return;
    }
    if (cx_ >= 0) {  // relative first: it wins ties
      cand.assign(prefix);
      AppendCsiN(cand, std::abs(x - cx_), x > cx_ ? 'C' : 'D');
      consider();
    }
    cand.clear();
    AppendColumn(cand, x);
    if (x == 0)
      cand.append(prefix);  // "\r\n"
    else
      cand.insert(0, prefix);
    consider();
    if (cx_ < 0) return;
    if (!same_row || x <= cx_ || x - cx_ > kMaxReprint) return;
    // Reprint the gap when it holds exactly what is shown, plain cells in the current style.
    cand.assign(prefix);
    Visual rv;
    for (int i = cx_; i < x; ++i) {
      const Cell& c = cells[static_cast<size_t>(y) * width_ + i];
      const Shown& s = shown_[static_cast<size_t>(y) * width_ + i];
      if (!s.known || s.covered || s.width != 1 || !(s.cell == c) || !(c.style == style_)) return;
      MakeVisual(c, i, width_, rv);
      if (!rv.exact || rv.text != c.cluster) return;
      cand += c.cluster;
      if (cand.size() >= best.size()) return;
    }
    consider();
  };
  if (cy_ == y) along_row("", true);
  // Line feeds go down and keep the column; never from the last row (that would scroll).
  if (cy_ >= 0 && y > cy_ && y - cy_ <= 2 && y < height_)
    along_row(std::string(y - cy_, '\n'), false);
  out += best;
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
    shown_fg_ = shown_bg_ = Color();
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
        if (v.exact) {
          cx_ = x + v.width;
        } else {
          // A wide or combined cluster: terminals differ in how far it moves the cursor, but
          // away from the right edge it stays on the row, so a column-only move suffices.
          cx_ = -1;
          if (x + 2 * v.width + 2 >= width) cy_ = -1;
        }
        if (cx_ >= width) cx_ = cy_ = -1;  // pending wrap: position not reliable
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
