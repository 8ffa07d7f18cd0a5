#pragma once
// Colours of the terminal: the default colour, the 256-colour palette, the named web colours and
// 24-bit RGB values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quadrel::term {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A colour. Codes: -1 the terminal's default, 0 to 255 the palette (0 to 15 the sixteen basic
// colours), 256 and above the named web colours ("darkcyan" is 274). An RGB colour has no code.
// A default-constructed Color is the terminal's default, which is also what an unset style
// foreground or background shows.
class Color {
 public:
  constexpr Color() = default;

  static constexpr Color Default() { return Color(); }
  // A palette index 0 to 255.
  static constexpr Color Palette(uint8_t index) { return Color(kIndexed | index); }
  static constexpr Color FromRgb(uint8_t r, uint8_t g, uint8_t b) {
    return Color(kRgb | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b);
  }
  static constexpr Color FromRgb(Rgb c) { return FromRgb(c.r, c.g, c.b); }
  // 0xRRGGBB.
  static constexpr Color Hex(uint32_t rgb) { return Color(kRgb | (rgb & 0xffffff)); }
  // From a code as above (-1, palette, named); nullopt for a code that names nothing.
  static std::optional<Color> FromCode(int32_t code);

  constexpr bool IsDefault() const { return v_ == 0; }
  constexpr bool IsRgb() const { return (v_ & kKindMask) == kRgb; }
  constexpr bool IsPalette() const { return (v_ & kKindMask) == kIndexed && (v_ & 0xffffff) < 256; }
  constexpr bool IsNamed() const { return (v_ & kKindMask) == kIndexed && (v_ & 0xffffff) >= 256; }

  // -1 for the default, the palette index or the named colour's code; nullopt for RGB colours.
  constexpr std::optional<int32_t> Code() const {
    if (IsDefault()) return -1;
    if (IsRgb()) return std::nullopt;
    return static_cast<int32_t>(v_ & 0xffffff);
  }
  // The colour's red, green and blue (the sixteen basic colours with their web values, 16 to
  // 255 as the usual colour cube and grey ramp); nullopt for the default colour.
  std::optional<Rgb> ToRgb() const;

  // The raw value, for hashing and ordering.
  constexpr uint32_t Bits() const { return v_; }

  constexpr bool operator==(const Color&) const = default;

 private:
  static constexpr uint32_t kKindMask = 0x3000000;
  static constexpr uint32_t kIndexed = 0x1000000;
  static constexpr uint32_t kRgb = 0x2000000;
  constexpr explicit Color(uint32_t v) : v_(v) {}
  uint32_t v_ = 0;
};

// The sixteen basic colours by name.
inline constexpr Color kBlack = Color::Palette(0), kMaroon = Color::Palette(1),
                       kGreen = Color::Palette(2), kOlive = Color::Palette(3),
                       kNavy = Color::Palette(4), kPurple = Color::Palette(5),
                       kTeal = Color::Palette(6), kSilver = Color::Palette(7),
                       kGray = Color::Palette(8), kRed = Color::Palette(9),
                       kLime = Color::Palette(10), kYellow = Color::Palette(11),
                       kBlue = Color::Palette(12), kFuchsia = Color::Palette(13),
                       kAqua = Color::Palette(14), kWhite = Color::Palette(15);

// The colour of an exact lower-case name from the table of colour names (the sixteen basic
// names and the web colour names, "grey" spellings beside the "gray" ones); nullopt otherwise.
std::optional<Color> LookupColorName(std::string_view name);

// A colour from text: a name from the table, or "#" and exactly six hexadecimal digits.
// nullopt for anything else.
std::optional<Color> ParseColor(std::string_view text);

// As ParseColor, but anything unknown is the default colour (as colour markup wants it).
Color ColorOrDefault(std::string_view text);

// Text that ParseColor reads back to the same colour where possible: the table name of a basic or
// named colour ("red", "darkcyan"), "#rrggbb" for RGB colours and palette entries 16 to 255
// (which then read back as RGB), "-" for the default colour.
std::string FormatColor(Color c);

// Every name of the table, in table order.
std::span<const std::string_view> ColorNames();

}  // namespace quadrel::term
