/*
 * Checks the colour table, the text parser and formatter, and the RGB conversion against fixed
 * values. The numbering tests pin exact codes, so a change to the order of the name table shows up
 * here.
 */
#include "toolkit/term/color.h"

#include <gtest/gtest.h>

#include <set>

namespace quadrel::term {
namespace {

TEST(Color, BasicNamesArePaletteZeroToFifteen) {
  const char* names[] = {"black", "maroon", "green", "olive",  "navy", "purple",  "teal", "silver",
                         "gray",  "red",    "lime",  "yellow", "blue", "fuchsia", "aqua", "white"};
  // The loop index is the expected palette number, so the order of names matters; the trace adds
  // the name to a failure message.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(LookupColorName(names[i]), Color::Palette(static_cast<uint8_t>(i)));
  }
}

TEST(Color, WebNamesAreNumberedFrom256) {
  EXPECT_EQ(LookupColorName("aliceblue")->Code(), 256);
  EXPECT_EQ(LookupColorName("darkcyan")->Code(), 274);
  EXPECT_EQ(LookupColorName("darkcyan")->ToRgb(), (Rgb{0x00, 0x8b, 0x8b}));
  EXPECT_EQ(Color::FromCode(274), LookupColorName("darkcyan"));
  EXPECT_EQ(Color::FromCode(-1), Color::Default());
  EXPECT_EQ(Color::FromCode(100), Color::Palette(100));
  // Far beyond the last named code, so it must be refused rather than index past the table.
  EXPECT_EQ(Color::FromCode(100000), std::nullopt);
}

TEST(Color, NameTableHoldsTheWebNamesWithBothGreySpellings) {
  EXPECT_EQ(ColorNames().size(), 146u);
  // The first element spells out std::pair to fix the element type; the braced ones after it are
  // converted to that type.
  for (auto [grey, gray] : {std::pair{"grey", "gray"},
                            {"darkgrey", "darkgray"},
                            {"lightslategrey", "lightslategray"},
                            {"dimgrey", "dimgray"}})
    EXPECT_EQ(LookupColorName(grey), LookupColorName(gray)) << grey;
  // Aliases of basic colours under other names are not in the table.
  EXPECT_EQ(LookupColorName("cyan"), std::nullopt);
  EXPECT_EQ(LookupColorName("magenta"), std::nullopt);
  // Distinct colours keep distinct codes.
  std::set<int32_t> codes;
  for (std::string_view n : ColorNames())
    if (n.find("grey") == std::string_view::npos) codes.insert(*LookupColorName(n)->Code());
  // Seven names have a "grey" spelling. The other 139 must give 139 codes, and two names sharing
  // one would shrink the set.
  EXPECT_EQ(codes.size(), 146u - 7u);
}

TEST(Color, ParseColor) {
  struct Case {
    std::string_view text;
    std::optional<Color> want;
  };
  const Case cases[] = {
      {"red", Color::Palette(9)},
      {"#ff0000", Color::Hex(0xff0000)},
      {"#FF00aA", Color::Hex(0xff00aa)},
      {"#444444", Color::FromRgb(0x44, 0x44, 0x44)},
      {"#44444", std::nullopt},    // five digits
      {"#4444444", std::nullopt},  // seven digits
      {"#44444g", std::nullopt},
      {"Red", std::nullopt},  // names are exact lower case
      {"", std::nullopt},
      {"-", std::nullopt},
      {"nosuchcolour", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseColor(c.text), c.want) << c.text;
  EXPECT_EQ(ColorOrDefault("nosuchcolour"), Color::Default());
  EXPECT_EQ(ColorOrDefault("#00ff00"), Color::Hex(0x00ff00));
}

TEST(Color, FormatReadsBack) {
  for (std::string_view n : ColorNames()) {
    Color c = *LookupColorName(n);
    // Compares colours, not text: "grey" is formatted as "gray" and still passes, because both
    // names give the same colour.
    EXPECT_EQ(ParseColor(FormatColor(c)), c) << n;
  }
  EXPECT_EQ(FormatColor(Color::Hex(0x0a0b0c)), "#0a0b0c");
  EXPECT_EQ(FormatColor(Color::Default()), "-");
  EXPECT_EQ(FormatColor(Color::Palette(9)), "red");
  // Palette entries from 16 to 255 have no name, so the text would read back as an RGB colour;
  // that is why this one stands outside the loop.
  EXPECT_EQ(FormatColor(Color::Palette(196)), "#ff0000");
}

TEST(Color, PaletteRgb) {
  EXPECT_EQ(Color::Palette(16).ToRgb(), (Rgb{0, 0, 0}));
  EXPECT_EQ(Color::Palette(196).ToRgb(), (Rgb{255, 0, 0}));
  // Its three channels all differ, so a mix-up of cube digits would show, which the black and red
  // entries above could not fully reveal.
  EXPECT_EQ(Color::Palette(67).ToRgb(), (Rgb{95, 135, 175}));
  EXPECT_EQ(Color::Palette(232).ToRgb(), (Rgb{8, 8, 8}));
  EXPECT_EQ(Color::Palette(255).ToRgb(), (Rgb{238, 238, 238}));
  EXPECT_EQ(Color::Default().ToRgb(), std::nullopt);
}

}  // namespace
}  // namespace quadrel::term
