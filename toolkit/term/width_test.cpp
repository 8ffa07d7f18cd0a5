#include "toolkit/term/width.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

namespace quadrel::term {
namespace {

TEST(Width, Clusters) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
    int width;
  };
  const Case cases[] = {
      {"abc", {"a", "b", "c"}, 3},
      {"e\xcc\x81x", {"e\xcc\x81", "x"}, 2},                              // e + combining acute
      {"\xe4\xb8\x96\xe7\x95\x8c", {"\xe4\xb8\x96", "\xe7\x95\x8c"}, 4},  // wide CJK
      {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
       {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"},
       1},                                              // flag: one cluster
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",  // ZWJ sequence
       {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
       2},
      {"\xe2\x9d\xa4\xef\xb8\x8f", {"\xe2\x9d\xa4\xef\xb8\x8f"}, 1},  // first non-zero width wins
      {"\r\n", {"\r\n"}, 1},                                          // controls show as one U+FFFD
      {"a\x1b[", {"a", "\x1b", "["}, 3},
      {"\xff"
       "a",
       {"\xff", "a"},
       2},                                    // an invalid byte alone
      {"\xe2\x80\x8b", {"\xe2\x80\x8b"}, 0},  // zero-width space
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    size_t offset = 0;
    for (const Cluster& cl : Graphemes(c.text)) {
      EXPECT_EQ(cl.offset, offset);
      offset += cl.text.size();
      got.emplace_back(cl.text);
    }
    EXPECT_EQ(got, c.clusters);
    EXPECT_EQ(StringWidth(c.text), c.width);
    if (!c.clusters.empty()) {
      EXPECT_EQ(FirstClusterSize(c.text), c.clusters[0].size());
    }
  }
}

// The short road for ASCII and box or block characters agrees with full segmentation, also
// where a combining mark or a joiner follows (then the long road is taken).
TEST(Width, ShortRoadAgreesWithSegmentation) {
  std::vector<std::string> firsts,
      nexts = {
          "",      "a", " ", "[", "\u2588", "\u2580", "\xcc\x81", "\xe2\x80\x8d", "\xef\xb8\x8f",
          "\u4e16"};
  for (char32_t c = 0x20; c < 0x7f; ++c) firsts.emplace_back(1, static_cast<char>(c));
  for (char32_t c = 0x2500; c <= 0x25a0; ++c) {
    std::string u;
    AppendUtf8(u, c);
    firsts.push_back(u);
  }
  for (const std::string& f : firsts) {
    for (const std::string& n : nexts) {
      std::string text = f + n;
      auto it = Graphemes(text).begin();
      size_t want = FirstClusterSize(text);
      ASSERT_EQ(it->text.size(), want) << text;
      ASSERT_EQ(it->width, ClusterWidth(text.substr(0, want))) << text;
    }
  }
}

TEST(Width, Runes) {
  EXPECT_EQ(RuneWidth('a'), 1);
  EXPECT_EQ(RuneWidth(0x4e16), 2);
  EXPECT_EQ(RuneWidth(0x301), 0);
  EXPECT_EQ(RuneWidth(0x1b), 1);
  EXPECT_TRUE(IsControl(0x1b));
  EXPECT_TRUE(IsControl(0x9b));  // C1 CSI
  EXPECT_TRUE(IsControl(0x7f));
  EXPECT_TRUE(IsControl(0x2028));
  EXPECT_FALSE(IsControl(0xa0));
  EXPECT_FALSE(IsControl(' '));
}

// Characters whose width terminals do not agree on are shown as U+FFFD and counted as it.
TEST(Width, UncertainWidthsCountAsTheReplacement) {
  struct Case {
    char32_t c;
    bool uncertain;
  };
  const Case cases[] = {
      {0xffff, true},  {0xfffe, true},  {0x10ffff, true}, {0xfdd0, true},
      {0x1fffe, true}, {0x0378, true},  {0xe000, true},   {0xf8ff, true},
      {0xf0000, true}, {'a', false},    {0x301, false},   {0x4e16, false},
      {0x20ac, false}, {0xfffd, false}, {0x2588, false},  {0x1f600, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUncertainWidth(c.c), c.uncertain) << std::hex << static_cast<uint32_t>(c.c);
    if (!c.uncertain) continue;
    std::string text;
    AppendUtf8(text, c.c);
    EXPECT_EQ(RuneWidth(c.c), 1) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(ClusterWidth(text), 1) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(StringWidth("x" + text + "y"), 3) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_TRUE(HasUncertainWidth("ab" + text));
  }
  EXPECT_FALSE(HasUncertainWidth("plain \xe4\xb8\x96 \xff"));
}

TEST(Width, Utf8Completeness) {
  struct Case {
    std::string text;
    bool valid;
    size_t complete;
  };
  const Case cases[] = {
      {"abc", true, 3},           {"ab\xe4\xb8", false, 2},  // cut inside a three-byte character
      {"ab\xe4", false, 2},       {"\xe4\xb8\x96", true, 3},
      {"\xf0\x9f\x98", false, 0},  // cut inside a four-byte character
      {"a\xff", false, 2},         // invalid, but nothing left to wait for
      {"\xed\xa0\x80", false, 3},  // a surrogate is not valid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(CompletePrefix(c.text), c.complete) << c.text;
  }
  std::string s;
  AppendUtf8(s, 0x4e16);
  AppendUtf8(s, 0xd800);  // not a scalar value
  EXPECT_EQ(s, "\xe4\xb8\x96\xef\xbf\xbd");
}

}  // namespace
}  // namespace quadrel::term
