/*
 * Turns colour names, numeric codes and "#rrggbb" text into Color values and back. A static table,
 * built on first use, gives each entry of kNames a code: a lookup goes from name to entry to code,
 * while ToRgb and FormatColor go from a code of 256 or more through named back to the entry. Those
 * codes come from positions in kNames, so a web name inserted in the middle shifts the code of
 * every later one. kBasic and kBasicRgb are parallel arrays indexed by palette number and must
 * keep the same order.
 */
#include "toolkit/term/color.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace quadrel::term {
namespace {

struct NameEntry {
  std::string_view name;
  uint32_t rgb;
};

// The table of colour names in alphabetical order. Basic names map to palette 0 to 15; every
// other name is a web colour, numbered from 256 in this order, except the "grey" spellings,
// which are the same colours as their "gray" twins.
constexpr NameEntry kNames[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};
constexpr size_t kNameCount = std::size(kNames);

constexpr std::string_view kBasic[16] = {"black", "maroon",  "green", "olive", "navy", "purple",
                                         "teal",  "silver",  "gray",  "red",   "lime", "yellow",
                                         "blue",  "fuchsia", "aqua",  "white"};

// The position in kBasic is the palette index itself, so "red" gives 9. The result is signed so
// that -1 can mark a name outside the basic sixteen, which the Table constructor then numbers from
// 256.
constexpr int BasicIndex(std::string_view name) {
  for (int i = 0; i < 16; ++i)
    if (kBasic[i] == name) return i;
  return -1;
}

constexpr bool IsGreySpelling(std::string_view name) {
  return name.find("grey") != std::string_view::npos;
}

// The name must contain "grey", otherwise replace throws on the npos position. The result is a
// view into buf, valid only until buf changes, so the next call with the same buffer overwrites
// it.
std::string_view GraySpelling(std::string_view grey_name, std::string& buf) {
  buf = grey_name;
  buf.replace(buf.find("grey"), 4, "gray");
  return buf;
}

// One resolved entry per name: its colour.
struct Table {
  std::array<uint32_t, kNameCount> code{};  // palette index or named code per name entry
  std::vector<size_t> named;                // name index for each named code - 256
  std::array<std::string_view, kNameCount> names{};

  // Works in two passes: the first gives codes to basic names and to web names without a "grey"
  // spelling, the second copies codes to the grey ones. Until the second pass a grey entry holds
  // 0, which would read as black.
  Table() {
    for (size_t i = 0; i < kNameCount; ++i) {
      names[i] = kNames[i].name;
      int basic = BasicIndex(kNames[i].name);
      if (basic >= 0) {
        code[i] = basic;
      } else if (!IsGreySpelling(kNames[i].name)) {
        // The size before the push is the index the entry is about to get, so code - 256 finds it
        // again in named. For example "aliceblue" gets 256 and named[0], and "aqua", being basic,
        // uses up no number, so "aquamarine" gets 258.
        code[i] = 256 + named.size();
        named.push_back(i);
      }
    }
    // Grey spellings take the code of their gray twin.
    std::string buf;
    for (size_t i = 0; i < kNameCount; ++i) {
      if (!IsGreySpelling(kNames[i].name)) continue;
      // Plain "grey" has a basic twin, "gray", and so ends up with palette index 8 rather than a
      // code from 256 on.
      std::string_view twin = GraySpelling(kNames[i].name, buf);
      for (size_t j = 0; j < kNameCount; ++j)
        if (kNames[j].name == twin) code[i] = code[j];
    }
  }
};

// The function-local static is built on the first call, and the language guarantees that this
// happens once even with concurrent callers. It is constant afterwards, so references and views
// into it stay valid.
const Table& GetTable() {
  static const Table table;
  return table;
}

constexpr uint32_t kBasicRgb[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                    0x008080, 0xc0c0c0, 0x808080, 0xff0000, 0x00ff00, 0xffff00,
                                    0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};

// Each cast keeps the low eight bits, so 0x008b8b splits into 0x00, 0x8b and 0x8b, and bits above
// the 24 colour bits are dropped.
Rgb FromHex(uint32_t v) {
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Color> Color::FromCode(int32_t code) {
  if (code == -1) return Color::Default();
  if (code >= 0 && code < 256) return Color::Palette(static_cast<uint8_t>(code));
  const Table& t = GetTable();
  // Testing for 256 first keeps the subtraction from overflowing on very negative codes. With 123
  // named entries the last valid code is 378; 379 and anything below -1 give nullopt.
  if (code >= 256 && static_cast<size_t>(code - 256) < t.named.size())
    return Color(kIndexed | static_cast<uint32_t>(code));
  return std::nullopt;
}

// Splits on the low 24 bits: basic colours, colour cube, grey ramp, then named colours. RGB values
// must be handled before these ranges, because their low bits are a colour and not an index.
std::optional<Rgb> Color::ToRgb() const {
  if (IsDefault()) return std::nullopt;
  uint32_t low = v_ & 0xffffff;
  if (IsRgb()) return FromHex(low);
  if (low < 16) return FromHex(kBasicRgb[low]);
  if (low < 232) {
    static constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
    // The offset into the cube is a three-digit number in base 6, red first. Index 67 gives 51,
    // which is 1*36 + 2*6 + 3, so the levels are 95, 135 and 175.
    uint32_t i = low - 16;
    return Rgb{kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
  }
  if (low < 256) {
    // The ramp runs from 8 at index 232 to 238 at index 255, so the value fits a byte.
    uint8_t g = static_cast<uint8_t>(8 + 10 * (low - 232));
    return Rgb{g, g, g};
  }
  // Needs no bounds check: the constructor taking raw bits is private, and FromCode, the one place
  // that builds a named colour, has already checked the index against named.
  return FromHex(kNames[GetTable().named[low - 256]].rgb);
}

std::optional<Color> LookupColorName(std::string_view name) {
  const Table& t = GetTable();
  for (size_t i = 0; i < kNameCount; ++i)
    if (kNames[i].name == name) {
      if (t.code[i] < 256) return Color::Palette(static_cast<uint8_t>(t.code[i]));
      // Codes from 256 on do not fit Palette's uint8_t argument, so they go through FromCode.
      return Color::FromCode(static_cast<int32_t>(t.code[i]));
    }
  return std::nullopt;
}

std::optional<Color> ParseColor(std::string_view text) {
  // The size is tested first, so empty text never has its first character read. Text with "#" and
  // another length falls through to the name lookup and fails there, since no name in the table
  // starts with "#".
  if (text.size() == 7 && text[0] == '#') {
    uint32_t v = 0;
    for (size_t i = 1; i < 7; ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) return std::nullopt;
      // Six digits of four bits fill exactly 24 bits, the first digit ending up highest: "#FF00aA"
      // becomes 0xff00aa.
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return Color::Hex(v);
  }
  return LookupColorName(text);
}

Color ColorOrDefault(std::string_view text) { return ParseColor(text).value_or(Color::Default()); }

// Grey spellings come out as "gray", because both share one code and named holds only the gray
// entry. The "-" for the default is no colour to ParseColor, but ColorOrDefault turns it back into
// the default.
std::string FormatColor(Color c) {
  if (c.IsDefault()) return "-";
  std::optional<int32_t> code = c.Code();
  if (code && *code < 16) return std::string(kBasic[*code]);
  if (code && *code >= 256) return std::string(kNames[GetTable().named[*code - 256]].name);
  // The dereference relies on the default colour having returned above, as it is the one colour
  // for which ToRgb gives nullopt.
  Rgb rgb = *c.ToRgb();
  return fmt::format("#{:02x}{:02x}{:02x}", rgb.r, rgb.g, rgb.b);
}

std::span<const std::string_view> ColorNames() { return GetTable().names; }

}  // namespace quadrel::term
