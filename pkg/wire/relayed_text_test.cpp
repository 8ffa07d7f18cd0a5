#include "pkg/wire/relayed_text.h"

#include <gtest/gtest.h>

namespace quadrel::game {
namespace {

TEST(ReplaceUnassignedTest, CharactersOfUncertainWidthBecomeTheReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\uFFFD";
  const Case cases[] = {
      // Noncharacters: the last two of the first, second and last planes, the block in
      // Arabic Presentation Forms, its ends.
      {"a\xEF\xBF\xBF"
       "b",
       "a" + r + "b"},                                     // U+FFFF
      {"\xEF\xBF\xBE", r},                                 // U+FFFE
      {"\xF0\x9F\xBF\xBE\xF0\x9F\xBF\xBF", r + r},         // U+1FFFE, U+1FFFF
      {"\xF4\x8F\xBF\xBE|\xF4\x8F\xBF\xBF", r + "|" + r},  // U+10FFFE, U+10FFFF
      {"\xEF\xB7\x90\xEF\xB7\xAF", r + r},                 // U+FDD0, U+FDEF
      // Unassigned code points: in Greek, in a plane with nothing in it.
      {"x\u0378y", "x" + r + "y"},
      {"\xF3\xA0\x80\x80", r},  // U+E0000
      // Assigned text stays as it is: ASCII, accents, CJK, emoji, a combining mark, private
      // use, the neighbours of the noncharacter block, the replacement character itself.
      {"hello, world", "hello, world"},
      {"h\u00e9llo \u4e16\u754c \U0001F600 e\u0301", "h\u00e9llo \u4e16\u754c \U0001F600 e\u0301"},
      {"\uE000\uFDCF\uFDF0\uFFFD\uFFFC", "\uE000\uFDCF\uFDF0\uFFFD\uFFFC"},
      // Controls are the receiver's to draw safely; bytes that are not UTF-8 are replaced.
      {"\t\r\x1b[2J", "\t\r\x1b[2J"},
      {"a\xFF"
       "b\xC3",
       "a" + r + "b" + r},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceUnassigned(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quadrel::game
