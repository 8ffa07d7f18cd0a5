/*
 * Checks where a terminal stream may be broken into and the exact bytes of a notice. Each stream
 * of the table goes to a fresh tracker, then one tracker gets a stream in pieces to show that its
 * state lasts from call to call. The expected notices fix the order: save the cursor, move, draw,
 * reset the attributes, restore.
 */
#include "pkg/ssh/terminal_notice.h"

#include <gtest/gtest.h>

namespace quadrel::game::ssh {
namespace {

TEST(OutputBoundaryTest, TellsWhereAStreamStandsBetweenSequences) {
  struct Case {
    std::string stream;
    bool boundary;
  };
  for (const auto& c : {
           Case{"", true},
           Case{"plain text", true},
           Case{"\x1b", false},
           Case{"\x1b[", false},
           Case{"\x1b[38;2;10;20", false},
           Case{"\x1b[38;2;10;20;30m", true},
           Case{"\x1b[?1049h", true},
           Case{"\x1b(", false},
           Case{"\x1b(B", true},
           Case{"\x1b"
                "7",
                true},
           Case{"\x1b]0;title", false},
           Case{"\x1b]0;title\x07", true},
           Case{"\x1b]8;;http://x\x1b", false},
           Case{"\x1b]8;;http://x\x1b\\", true},
           Case{"\x1bP+q544e", false},
           Case{"\x1bP+q544e\x1b\\", true},
           Case{"\xe2\x96", false},  // the first two bytes of U+2588
           Case{"\xe2\x96\x88", true},
           Case{"\xf0\x9f\x98", false},  // the first three bytes of U+1F600
           Case{"\xf0\x9f\x98\x80", true},
           Case{"\x1b[12\x18", true},    // CAN abandons the sequence
           Case{"\x1b[1\x1b[2J", true},  // ESC starts over
           Case{"\x1b[1\n", false},      // a control inside a sequence is carried out
       }) {
    OutputBoundary b;
    b.Feed(c.stream);
    EXPECT_EQ(b.AtBoundary(), c.boundary) << ::testing::PrintToString(c.stream);
  }
  // Fed in pieces as reads split it.
  OutputBoundary b;
  // The cuts fall after the parameter 3 of a colour sequence and after the first of the three
  // bytes of U+2588.
  b.Feed("\x1b[3");
  EXPECT_FALSE(b.AtBoundary());
  b.Feed("1mred\xe2");
  EXPECT_FALSE(b.AtBoundary());
  b.Feed("\x96\x88");
  EXPECT_TRUE(b.AtBoundary());
}

TEST(NoticeLineTest, DrawsOneRowAndPutsTheCursorBack) {
  // Four letters are padded to 10 columns so that the reverse video covers the row; the longer
  // text below is cut to 6.
  EXPECT_EQ(NoticeLine("idle", 24, 10),
            "\x1b"
            "7\x1b[24;1H\x1b[0;7midle     \x1b[0m\x1b"
            "8");
  EXPECT_EQ(NoticeLine("a long warning", 3, 6),
            "\x1b"
            "7\x1b[3;1H\x1b[0;7ma lon\x1b[0m\x1b"
            "8");
  EXPECT_EQ(SpokenDuration(540), "9 minutes");
  // 179 seconds are 2 minutes and 59 seconds, and the rest is dropped; 60 stays in seconds because
  // minutes begin at 120.
  EXPECT_EQ(SpokenDuration(179), "2 minutes");
  EXPECT_EQ(SpokenDuration(60), "60 seconds");
  EXPECT_EQ(SpokenDuration(1), "1 second");
}

}  // namespace
}  // namespace quadrel::game::ssh
