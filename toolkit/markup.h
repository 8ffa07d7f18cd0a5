#pragma once
// Colour markup: tags such as [red], [:blue], [::b], [white:black:bu] and "[-:-]" embedded in
// text, the escape form [red[] that shows a literal [red], and the split of a marked-up text
// into tags and displayed grapheme clusters. Nothing here touches a screen.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quadrel::toolkit {

// The parts of one colour tag as written. An empty part leaves that part of the style state.
struct Tag {
  std::string_view fg;
  std::string_view bg;
  std::string_view attrs;
};

// The style state carried along a line: foreground, background and attribute texts, each
// empty (unset), "-" (back to the default) or a value from a tag.
struct StyleState {
  std::string fg;
  std::string bg;
  std::string attrs;

  void Apply(const Tag& tag);
  bool operator==(const StyleState&) const = default;
};

// One piece of a marked-up text: a colour tag, or one grapheme cluster as it is displayed.
struct Token {
  std::size_t begin = 0;  // byte range in the source; consecutive tokens tile the source
  std::size_t end = 0;
  bool is_tag = false;
  Tag tag;                 // set for tags
  std::string_view shown;  // the cluster's displayed bytes (a replacement for control bytes)
  char32_t first = 0;      // first code point of the source bytes, U+FFFD when invalid
  int width = 0;           // display cells; 0 for tags and lone combining marks
};

// Word wrapping may break after a space-like token or after one of these punctuation marks.
bool IsWrapSpace(const Token& t);
bool IsWrapPunct(const Token& t);

// Length of the colour tag at the start of text, or 0 when there is none there.
std::size_t MatchTag(std::string_view text, Tag* tag = nullptr);
// Length of the escape form ("[" name "["... "]") at the start of text, or 0.
std::size_t MatchEscape(std::string_view text);

// Splits text into tokens. With tags off every byte is literal text (no tags, no escapes).
// Control characters and invalid bytes become one-cell clusters shown as U+FFFD, so that
// widths computed here agree with what reaches the terminal.
std::vector<Token> Tokenize(std::string_view text, bool tags = true);

// The text with every tag-like part made literal, so that untrusted text (a peer's name or
// chat line) shows exactly as given and cannot set colours.
std::string Escape(std::string_view text);

// The text as displayed: tags removed, escapes resolved.
std::string StripTags(std::string_view text, bool tags = true);

// Display width of a marked-up text (tags take no width).
int TextWidth(std::string_view text, bool tags = true);

// Display width of plain text (no markup), with the same cluster rules.
int PlainWidth(std::string_view text);

// Splits a marked-up text into lines of at most width cells. Lines break after a run of
// white space, after one of , . - : ; ! ? & # + (with the spaces after it), or, when a line
// has no such place, right before the cluster that would not fit. A newline always ends a
// line. The lines keep their tags and escapes; white space at a break is dropped.
std::vector<std::string> WordWrap(std::string_view text, int width);

}  // namespace quadrel::toolkit
