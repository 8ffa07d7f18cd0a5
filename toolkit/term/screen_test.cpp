#include "toolkit/term/screen.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolkit/term/memory_screen.h"

namespace quadrel::term {
namespace {

TEST(CleanCluster, NothingThatControlsTheTerminalIsKept) {
  const std::string r(kReplacement);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a", "a"},
      {"", " "},
      {"ab", "a"},  // one cluster per cell
      {"e\xcc\x81x", "e\xcc\x81"},
      {"\xe4\xb8\x96", "\xe4\xb8\x96"},
      {"\x1b[2J", r},  // escape sequence from a peer's chat
      {"\x07", r},
      {"\r\n", r},
      {"\x7f", r},
      {"\xc2\x9b"
       "31m",
       r},                  // C1 CSI
      {"\xe2\x80\xa8", r},  // line separator
      {"\xff", r},          // invalid UTF-8
      {"\xe4\xb8", r},      // truncated
      // Single code points take a shorter road: the same answers.
      {"\u2588", "\u2588"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xcc\x81", "\xcc\x81"},  // a lone combining mark stays
      {"\xc2\x9b", r},           // C1 alone
      {"\xc2\x85", r},           // next line
      {"\xc0\x80", r},           // overlong
      {"\xe0\x80\x80", r},
      {"\xed\xa0\x80", r},      // surrogate
      {"\xf4\x90\x80\x80", r},  // beyond U+10FFFF
      // Terminals do not agree on how far these move the cursor.
      {"\xef\xbf\xbf", r},               // U+FFFF, a noncharacter
      {"\xef\xbf\xbe", r},               // U+FFFE
      {"\xf4\x8f\xbf\xbf", r},           // U+10FFFF
      {"\xef\xb7\x90", r},               // U+FDD0, a noncharacter inside the BMP
      {"\xcd\xb8", r},                   // U+0378, unassigned
      {"\xee\x80\x80", r},               // U+E000, private use
      {"a\xcd\xb8", "a"},                // an unassigned mark after a letter is its own cluster
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // assigned neighbours stay: the euro sign
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // and the replacement character itself
  };
  for (const Case& c : cases) EXPECT_EQ(CleanCluster(c.in), c.want) << c.in;
}

TEST(MemoryScreen, CellsAndText) {
  MemoryScreen s(6, 2);
  Style red = Style().Foreground(kRed).Bold();
  s.SetContent(0, 0, "h", red);
  s.SetContent(1, 0, "\xe4\xb8\x96", Style());  // wide: covers the next cell
  s.SetContent(2, 0, " ", Style());
  s.SetContent(3, 0, "\x1b", Style());
  s.SetContent(5, 1, "z", Style());
  s.SetContent(6, 1, "x", Style());  // outside: ignored
  s.SetContent(-1, 0, "x", Style());
  EXPECT_EQ(s.ToString(), "h\xe4\xb8\x96\xef\xbf\xbd  \n     z\n");
  EXPECT_EQ(s.Row(1, true), "     z");
  EXPECT_EQ(s.StyleAt(0, 0), red);
  EXPECT_EQ(s.GetContent(3, 0).cluster, std::string(kReplacement));
  EXPECT_EQ(s.GetContent(9, 9), Cell{});
  s.Fill("#", red);
  EXPECT_EQ(s.Row(0), "######");
  s.Clear();
  EXPECT_EQ(s.Row(0), "      ");
  EXPECT_EQ(s.StyleAt(0, 0), Style());
}

TEST(MemoryScreen, ShowKeepsTheFrame) {
  MemoryScreen s(3, 1);
  s.SetContent(0, 0, "a", Style());
  s.Show();
  s.SetContent(1, 0, "b", Style());
  EXPECT_EQ(s.ShownString(), "a  \n");
  EXPECT_EQ(s.ToString(), "ab \n");
  EXPECT_EQ(s.ShowCount(), 1);
}

TEST(MemoryScreen, EventsUntilFini) {
  MemoryScreen s(10, 5);
  ASSERT_TRUE(s.Init());
  s.InjectKey(kKeyCtrlA, 0, kModCtrl);
  s.InjectRune('x');
  s.InjectMouse(2, 3, kButton1);
  s.Resize(4, 2);
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyCtrlA, 1, kModCtrl}));
  EXPECT_EQ(s.PollEvent(), Event(KeyEvent{kKeyRune, 'x', kModNone}));
  EXPECT_EQ(s.PollEvent(), Event(MouseEvent{2, 3, kButton1}));
  EXPECT_EQ(s.PollEvent(), Event(ResizeEvent{4, 2}));
  EXPECT_EQ(s.GetSize(), (Size{4, 2}));

  // A poller blocked on an empty queue is released by Fini.
  std::optional<Event> got = KeyEvent{};
  std::thread poller([&] { got = s.PollEvent(); });
  s.Fini();
  poller.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(s.PostEvent(InterruptEvent{1}));
}

TEST(MemoryScreen, ResizeKeepsWhatFits) {
  MemoryScreen s(3, 2);
  s.SetContent(0, 0, "a", Style());
  s.SetContent(2, 1, "b", Style());
  s.Resize(2, 3);
  EXPECT_EQ(s.ToString(), "a \n  \n  \n");
}

}  // namespace
}  // namespace quadrel::term
