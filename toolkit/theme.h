#pragma once
// Default colours and border characters of the toolkit. Widgets copy the colours they need when
// they are created, so changes made before building the widgets apply to all of them.

#include <string_view>

#include "toolkit/term/color.h"

namespace quadrel::toolkit {

struct Theme {
  term::Color PrimitiveBackgroundColor = term::kBlack;
  term::Color ContrastBackgroundColor = term::kBlue;
  term::Color MoreContrastBackgroundColor = term::kGreen;
  term::Color BorderColor = term::kWhite;
  term::Color TitleColor = term::kWhite;
  term::Color GraphicsColor = term::kWhite;
  term::Color PrimaryTextColor = term::kWhite;
  term::Color SecondaryTextColor = term::kYellow;
  term::Color TertiaryTextColor = term::kGreen;
  term::Color InverseTextColor = term::kBlue;
  term::Color ContrastSecondaryTextColor = term::Color::FromCode(274).value();  // darkcyan
  term::Color ScrollBarColor = term::kWhite;
};

// The toolkit's one theme. Change it on the application's thread before creating widgets.
Theme& Styles();

struct BorderSet {
  std::string_view Horizontal, Vertical, TopLeft, TopRight, BottomLeft, BottomRight;
};

// Single lines for unfocused borders, double lines for focused ones.
inline constexpr BorderSet kBorder{"\u2500", "\u2502", "\u250C", "\u2510", "\u2514", "\u2518"};
inline constexpr BorderSet kBorderFocus{"\u2550", "\u2551", "\u2554", "\u2557", "\u255A", "\u255D"};

// Joins of single lines, for separators that meet other lines.
struct BorderJoins {
  std::string_view LeftT, RightT, TopT, BottomT, Cross;
};
inline constexpr BorderJoins kBorderJoins{"\u251C", "\u2524", "\u252C", "\u2534", "\u253C"};

}  // namespace quadrel::toolkit
