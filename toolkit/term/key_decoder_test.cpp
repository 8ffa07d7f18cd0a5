/*
 * Feeds raw terminal bytes to KeyDecoder and compares the events that come out with lists written
 * by hand. The table tests send their bytes through Decode, which plays the reading loop of a
 * screen: push a chunk, drain Next, and force what is still pending at the end. Tests about what
 * happens between those steps, such as a lone Esc, an unended paste or a mouse report cut by a
 * wait, drive a decoder directly. K and R build the expected key events so that the tables stay
 * short.
 */
#include "toolkit/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quadrel::term {
namespace {

// Feeds the chunks one after another, as separate reads, then decides whatever is left the way
// the screen does after the wait time.
std::vector<Event> Decode(std::string_view term, std::vector<std::string> chunks) {
  // One decoder serves the whole list of chunks, so a sequence begun in one chunk can be finished
  // by a later one.
  KeyDecoder d(term);
  std::vector<Event> out;
  for (const std::string& c : chunks) {
    // Draining after each chunk matters: bytes decoded too early show up as extra events. For
    // "\x1b[", "1;5", "A" the first two rounds must give nothing and the third gives Ctrl-Up.
    d.Push(c);
    while (auto ev = d.Next()) out.push_back(*ev);
  }
  // Force runs only when the decoder asks for it, so an unfinished paste or mouse report at the
  // end of the chunks adds no event here.
  if (d.Pending()) {
    // Force hands back just the first decided event, hence the second loop over Next.
    if (auto ev = d.Force()) out.push_back(*ev);
    while (auto ev = d.Next()) out.push_back(*ev);
  }
  return out;
}

// Keys with a value below 32, and kKeyBackspace2, carry their own code as the rune; other keys get
// 0. MemoryScreen::InjectKey fills in a missing rune by the same rule.
KeyEvent K(Key key, ModMask mods = kModNone) {
  char32_t rune = (key < 32 || key == kKeyBackspace2) ? static_cast<char32_t>(key) : 0;
  return KeyEvent{key, rune, mods};
}
KeyEvent R(char32_t rune, ModMask mods = kModNone) { return KeyEvent{kKeyRune, rune, mods}; }

// In the CSI key rows the number after the semicolon is 1 plus a sum of modifier bits: shift 1,
// alt 2, ctrl 4, meta 8. "\x1b[1;6D" thus means 5, ctrl and shift.
struct Case {
  std::string name;
  // A string built from a plain literal stops at the first NUL, which is why the ctrl-space row
  // gives its length explicitly.
  std::string bytes;
  // The full output in order, so a surplus event fails as well as a missing one. Mouse positions
  // count from 0 while the terminal counts from 1: "\x1b[<0;5;7M" expects column 4, row 6.
  std::vector<Event> want;
};

// What every terminal we meet sends alike (xterm, tmux, screen, the Linux console).
const std::vector<Case> kCommon = {
    {"up", "\x1b[A", {K(kKeyUp)}},
    {"down", "\x1b[B", {K(kKeyDown)}},
    {"right", "\x1b[C", {K(kKeyRight)}},
    {"left", "\x1b[D", {K(kKeyLeft)}},
    {"up application mode", "\x1bOA", {K(kKeyUp)}},
    {"left application mode", "\x1bOD", {K(kKeyLeft)}},
    {"ctrl up", "\x1b[1;5A", {K(kKeyUp, kModCtrl)}},
    {"shift down", "\x1b[1;2B", {K(kKeyDown, kModShift)}},
    {"alt right", "\x1b[1;3C", {K(kKeyRight, kModAlt)}},
    {"ctrl shift left", "\x1b[1;6D", {K(kKeyLeft, kModCtrl | kModShift)}},
    {"meta up", "\x1b[1;9A", {K(kKeyUp, kModMeta)}},
    {"f1 vt220", "\x1b[11~", {K(FunctionKey(1))}},
    {"f5", "\x1b[15~", {K(FunctionKey(5))}},
    {"f8", "\x1b[19~", {K(FunctionKey(8))}},
    {"f12", "\x1b[24~", {K(FunctionKey(12))}},
    {"home vt", "\x1b[1~", {K(kKeyHome)}},
    {"end vt", "\x1b[4~", {K(kKeyEnd)}},
    {"home rxvt", "\x1b[7~", {K(kKeyHome)}},
    {"end rxvt", "\x1b[8~", {K(kKeyEnd)}},
    {"home ansi", "\x1b[H", {K(kKeyHome)}},
    {"end ansi", "\x1b[F", {K(kKeyEnd)}},
    {"insert", "\x1b[2~", {K(kKeyInsert)}},
    {"delete", "\x1b[3~", {K(kKeyDelete)}},
    {"ctrl delete", "\x1b[3;5~", {K(kKeyDelete, kModCtrl)}},
    {"page up", "\x1b[5~", {K(kKeyPgUp)}},
    {"page down", "\x1b[6~", {K(kKeyPgDn)}},
    {"keypad centre", "\x1b[E", {K(kKeyCenter)}},
    {"backtab", "\x1b[Z", {K(kKeyBacktab)}},
    {"tab", "\t", {K(kKeyTab)}},
    {"enter", "\r", {K(kKeyEnter)}},
    {"keypad enter", "\x1bOM", {K(kKeyEnter)}},
    {"line feed is ctrl-j", "\n", {K(kKeyCtrlJ, kModCtrl)}},
    {"backspace as DEL", "\x7f", {K(kKeyBackspace2)}},
    {"backspace as BS", "\x08", {K(kKeyBackspace)}},
    {"alt backspace", "\x1b\x7f", {K(kKeyBackspace2, kModAlt)}},
    {"escape alone", "\x1b", {K(kKeyEsc)}},
    {"ctrl-a", "\x01", {K(kKeyCtrlA, kModCtrl)}},
    {"ctrl-c", "\x03", {K(kKeyCtrlC, kModCtrl)}},
    {"ctrl-z", "\x1a", {K(kKeyCtrlZ, kModCtrl)}},
    {"ctrl-space", std::string("\0", 1), {K(kKeyCtrlSpace, kModCtrl)}},
    {"ctrl-backslash", "\x1c", {K(kKeyCtrlBackslash, kModCtrl)}},
    {"ctrl-right-bracket", "\x1d", {K(kKeyCtrlRightSq, kModCtrl)}},
    {"ctrl-caret", "\x1e", {K(kKeyCtrlCarat, kModCtrl)}},
    {"ctrl-underscore", "\x1f", {K(kKeyCtrlUnderscore, kModCtrl)}},
    {"alt-x", "\x1bx", {R('x', kModAlt)}},
    {"alt-X", "\x1bX", {R('X', kModAlt)}},
    {"alt ctrl-a", "\x1b\x01", {K(kKeyCtrlA, kModCtrl | kModAlt)}},
    {"alt-up as escape prefix", "\x1b\x1b[A", {K(kKeyUp, kModAlt)}},
    {"space", " ", {R(' ')}},
    {"letters", "zZ+", {R('z'), R('Z'), R('+')}},
    {"two-byte utf-8", "\xc3\xa9", {R(0xe9)}},
    {"three-byte utf-8", "\xe4\xb8\x96", {R(0x4e16)}},
    {"four-byte utf-8", "\xf0\x9f\x98\x80", {R(0x1f600)}},
    {"keys in one read", "a\x1b[Ab", {R('a'), K(kKeyUp), R('b')}},
    {"sgr press and release",
     "\x1b[<0;5;7M\x1b[<0;5;7m",
     {MouseEvent{4, 6, kButton1}, MouseEvent{4, 6, kButtonNone}}},
    {"sgr right button", "\x1b[<2;1;1M", {MouseEvent{0, 0, kButton3}}},
    {"sgr middle button", "\x1b[<1;80;24M", {MouseEvent{79, 23, kButton2}}},
    {"sgr drag holds the button",
     "\x1b[<0;1;1M\x1b[<32;3;2M\x1b[<0;3;2m",
     {MouseEvent{0, 0, kButton1}, MouseEvent{2, 1, kButton1}, MouseEvent{2, 1, kButtonNone}}},
    {"sgr wheel",
     "\x1b[<64;2;3M\x1b[<65;2;3M",
     {MouseEvent{1, 2, kWheelUp}, MouseEvent{1, 2, kWheelDown}}},
    {"sgr wheel while holding",
     "\x1b[<0;1;1M\x1b[<64;1;1M",
     {MouseEvent{0, 0, kButton1}, MouseEvent{0, 0, kButton1 | kWheelUp}}},
    {"sgr ctrl click", "\x1b[<16;2;2M", {MouseEvent{1, 1, kButton1, kModCtrl}}},
    {"sgr shift alt click", "\x1b[<12;2;2M", {MouseEvent{1, 1, kButton1, kModShift | kModAlt}}},
    {"sgr mouse between keys", "x\x1b[<0;1;1My", {R('x'), MouseEvent{0, 0, kButton1}, R('y')}},
    {"x10 mouse press", "\x1b[M !!", {MouseEvent{0, 0, kButton1}}},
};

// The parameter is the terminal type; the fixture itself holds no state.
class CommonSequences : public testing::TestWithParam<std::string> {};

TEST_P(CommonSequences, DecodeToTheirKeys) {
  for (const Case& c : kCommon) {
    // The rows share one test body, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // Each row gets a fresh decoder. Rows such as "sgr wheel while holding" end with a button
    // down, and that must not colour the next row's events.
    EXPECT_EQ(Decode(GetParam(), {c.bytes}), c.want);
  }
}

// The whole common table runs once per terminal type, since these keys must not depend on which
// one is named.
INSTANTIATE_TEST_SUITE_P(Terminals, CommonSequences,
                         testing::Values("xterm-256color", "xterm", "tmux-256color", "screen",
                                         "linux"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // googletest allows only letters, digits and underscores in these
                           // names, so "xterm-256color" becomes "xterm_256color".
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// Here the terminal type decides the result, so each row names its own. In the xterm rows modified
// function keys are numbered in blocks of twelve: Shift-F5 is 12 + 5 = 17, Ctrl-F12 is 24 + 12 =
// 36 and Alt-F12 is 48 + 12 = 60.
TEST(KeyDecoder, TerminalSpecificSequences) {
  struct TermCase {
    std::string term;
    std::string bytes;
    Event want;
  };
  const std::vector<TermCase> cases = {
      {"xterm-256color", "\x1bOP", K(FunctionKey(1))},
      {"xterm-256color", "\x1bOS", K(FunctionKey(4))},
      {"xterm-256color", "\x1b[1;2P", K(FunctionKey(13))},  // xterm names Shift-F1 F13
      {"xterm-256color", "\x1b[15;2~", K(FunctionKey(17))},
      {"xterm-256color", "\x1b[24;5~", K(FunctionKey(36))},  // Ctrl-F12
      {"xterm-256color", "\x1b[24;6~", K(FunctionKey(48))},  // Ctrl-Shift-F12
      {"xterm-256color", "\x1b[24;3~", K(FunctionKey(60))},  // Alt-F12
      {"tmux-256color", "\x1bOP", K(FunctionKey(1))},
      {"linux", "\x1b[[A", K(FunctionKey(1))},
      {"linux", "\x1b[[E", K(FunctionKey(5))},
      {"linux", "\x1b[25~", K(FunctionKey(13))},
      // vt100's terminfo names ^H as its backspace key; DEL is still Backspace2.
      {"vt100", "\x08", K(kKeyBackspace)},
      {"vt100", "\x7f", K(kKeyBackspace2)},
      {"vt100", "\x1bOP", K(FunctionKey(1))},
  };
  for (const TermCase& c : cases) {
    // Dropping the first byte keeps the Esc out of the trace. For a one-byte row substr(1) is
    // still valid and gives an empty string.
    SCOPED_TRACE(c.term + " " + c.bytes.substr(1));
    EXPECT_EQ(Decode(c.term, {c.bytes}), std::vector<Event>{c.want});
  }
}

TEST(KeyDecoder, SequencesSplitAcrossReads) {
  // The cuts fall after the Esc, inside the numbers, inside a mouse report and inside a UTF-8
  // character. Button code 3 in a mouse report means that no button is held.
  const std::vector<std::pair<std::vector<std::string>, std::vector<Event>>> cases = {
      {{"\x1b", "[A"}, {K(kKeyUp)}},
      {{"\x1b[", "1;5", "A"}, {K(kKeyUp, kModCtrl)}},
      {{"\x1b[<0;1", "0;5M"}, {MouseEvent{9, 4, kButton1}}},
      {{"\x1b", "[<", "3;4;5M"}, {MouseEvent{3, 4, kButtonNone}}},
      {{"\xe4", "\xb8\x96"}, {R(0x4e16)}},
  };
  for (const auto& [chunks, want] : cases) {
    EXPECT_EQ(Decode("xterm-256color", chunks), want);
  }
}

// These letters come without paste markers, so they are expected as ordinary keys, all from a
// single Push.
TEST(KeyDecoder, PasteLongerThanTheDecoderBufferArrivesWhole) {
  std::string paste;
  std::vector<Event> want;
  for (int i = 0; i < 3000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    paste += c;
    want.push_back(R(static_cast<char32_t>(c)));
    // An arrow follows every hundredth letter, 30 in total, so escape sequences also fall at many
    // offsets in the 3090 bytes.
    if (i % 100 == 0) {
      paste += "\x1b[A";
      want.push_back(K(kKeyUp));
    }
  }
  EXPECT_EQ(Decode("xterm-256color", {paste}), want);
}

TEST(KeyDecoder, BracketedPasteIsOneEventWhoseBytesAreNoKeys) {
  // Inside the markers the bytes must come through verbatim, even an arrow sequence or Ctrl-C;
  // after the end marker normal decoding resumes.
  const std::string start = "\x1b[200~", end = "\x1b[201~";
  struct PasteCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Event> want;
  };
  // The start marker shares its first three bytes with Insert, "\x1b[2~", so the decoder cannot
  // settle on a paste until it has seen more.
  const std::vector<PasteCase> cases = {
      {"keys around a paste",
       {"x" + start + "hjkl\x1b[A\r\nzz\x03" + end + "y"},
       {R('x'), PasteEvent{"hjkl\x1b[A\r\nzz\x03"}, R('y')}},
      {"markers split across reads",
       {"\x1b[2", "00~ab\x1b[2", "01", "~\x1b", "[A"},
       {PasteEvent{"ab"}, K(kKeyUp)}},
      {"a lone Esc before a paste is a key", {"\x1b" + start + "q" + end}, {K(kKeyEsc), PasteEvent{"q"}}},
      {"an empty paste", {start + end}, {PasteEvent{""}}},
      {"a prefix of the marker that is another key", {"\x1b[2~"}, {K(kKeyInsert)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode("xterm-256color", c.chunks), c.want);
  }
  // The screen forces the decoder when its input ends, also inside a paste.
  KeyDecoder d("xterm-256color");
  d.Push(start + "half");
  // Without the end marker Next holds the text back; Force then gives up what has been gathered.
  EXPECT_EQ(d.Next(), std::nullopt);
  EXPECT_EQ(d.Force(), Event(PasteEvent{"half"}));
}

TEST(KeyDecoder, PasteWithoutItsEndComesInBoundedPieces) {
  KeyDecoder d("xterm-256color");
  d.Push("\x1b[200~");
  // Forty chunks make 163840 bytes. Two full pieces of 65536 take 131072 of them, and the
  // remainder stays held until the end marker, hence exactly two events in the loop.
  const std::string chunk(4096, 'a');
  std::size_t got = 0;
  int events = 0;
  for (int i = 0; i < 40; ++i) {  // 160 KiB, never ended
    d.Push(chunk);
    EXPECT_FALSE(d.Pending()) << "a paste waits for its end without a time-out";
    while (auto ev = d.Next()) {
      auto* p = std::get_if<PasteEvent>(&*ev);
      // An assertion that stops the test, because p is dereferenced right below.
      ASSERT_TRUE(p);
      EXPECT_LE(p->text.size(), std::size_t{1} << 16);
      got += p->text.size();
      ++events;
    }
  }
  EXPECT_EQ(events, 2);
  // The b still belongs to the paste, while the c after the marker must come out as a key.
  d.Push("b\x1b[201~c");
  std::size_t rest = 0;
  while (auto ev = d.Next()) {
    if (auto* p = std::get_if<PasteEvent>(&*ev)) rest += p->text.size();
    else EXPECT_EQ(*ev, Event(R('c')));
  }
  // The added 1 is that b: 163841 bytes in total, so nothing is lost or repeated where the pieces
  // meet.
  EXPECT_EQ(got + rest, 40 * chunk.size() + 1);
}

TEST(KeyDecoder, LoneEscapeWaitsUntilForced) {
  KeyDecoder d("xterm-256color");
  d.Push("\x1b");
  // An Esc by itself may start a longer sequence, so Next must not decide it.
  EXPECT_EQ(d.Next(), std::nullopt);
  EXPECT_TRUE(d.Pending());
  EXPECT_GT(d.WaitMillis(), 0);
  EXPECT_EQ(d.Force(), Event(K(kKeyEsc)));
  EXPECT_FALSE(d.Pending());
  d.Push("q");
  // Were the Esc still held after Force, this would come out as Alt-q, just as "\x1bx" gives
  // Alt-x.
  EXPECT_EQ(d.Next(), Event(R('q')));
}

// Only the last event is compared, which leaves open what the broken report itself gives. There
// must be at least one event for back() to be valid.
TEST(KeyDecoder, MalformedMouseReportDoesNotSwallowInput) {
  // A report cut off by a key: the key still arrives.
  EXPECT_EQ(Decode("xterm-256color", {"\x1b[<0;x", "a"}).back(), Event(R('a')));
}

// A mouse report split across reads further apart than the wait for a lone Esc: the screen
// forces the decoder in between. The report is completed by the next read or dropped whole,
// never turned into keys or text.
TEST(KeyDecoder, MouseReportSplitAcrossAWaitIsCompletedOrDroppedWhole) {
  struct SplitCase {
    std::string name;
    // first arrives before the forced wait, second after it.
    std::string first, second;
    std::vector<Event> want;
  };
  // A bad field drops the report up to its final letter: "\x1b[<0;1" with ";2;3M" has four
  // numbers, so only the q survives. In the same way the m ends a report without numbers and
  // leaves the underscore.
  const std::vector<SplitCase> cases = {
      {"completed", "\x1b[<0;1", "0;5M", {MouseEvent{9, 4, kButton1}}},
      {"completed from the prefix alone", "\x1b[<", "0;3;4M", {MouseEvent{2, 3, kButton1}}},
      {"broken by a key", "\x1b[<0;1", "x", {R('x')}},
      {"broken by an escape sequence", "\x1b[<0;1", "\x1b[A", {K(kKeyUp)}},
      {"broken by a bad field", "\x1b[<0;1", ";2;3Mq", {R('q')}},
      {"broken at its final byte", "\x1b[<", "m_", {R('_')}},
      {"broken by a paste", "\x1b[<0;1", "\x1b[200~p\x1b[201~", {PasteEvent{"p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d("xterm-256color");
    std::vector<Event> got;
    d.Push(c.first);
    EXPECT_FALSE(d.Pending()) << "an unfinished report does not ask to be forced";
    // Force is called although Pending is false: it must neither emit the partial report nor
    // forget it, or the completed rows could not work.
    if (auto ev = d.Force()) got.push_back(*ev);
    while (auto ev = d.Next()) got.push_back(*ev);
    EXPECT_TRUE(got.empty());
    d.Push(c.second);
    while (auto ev = d.Next()) got.push_back(*ev);
    // The second forced round brings out anything still held, so leftovers of a dropped report
    // would show up as extra events.
    if (auto ev = d.Force()) got.push_back(*ev);
    while (auto ev = d.Next()) got.push_back(*ev);
    EXPECT_EQ(got, c.want);
  }
}

// Sequences with intermediate bytes crash libtermkey (found by fuzzing); no key sends them.
TEST(KeyDecoder, SequencesThatDerailTermkeyAreDropped) {
  // Far more digits than a real key sequence has, and sent twice in one row so that the excess
  // also spans reads.
  const std::string digits(300, '1');
  // Literals such as "\x01\xff" "A" are split because a hex escape would otherwise take the A as
  // another digit. In the old-style mouse row the coordinate byte 0x9b is 155, and 155 - 33 gives
  // column 122.
  const std::vector<std::pair<std::vector<std::string>, std::vector<Event>>> cases = {
      {{"\x1b['A"}, {}},
      {{"\x1b[1$Ax"}, {R('x')}},
      {{"\x1b[?1$A\x1b[A"}, {K(kKeyUp)}},
      {{"\x1b[1;2 A"}, {}},
      {{"\x1b[1", "$", "A", "y"}, {R('y')}},
      {{"\x9b A"}, {}},               // the 8-bit introducer
      {{"\x9b", "1$Az"}, {R('z')}},
      {{"\x1b[1$"}, {}},              // cut off by the end of the input
      {{"\x1b[" + digits + "Ax"}, {R('x')}},  // longer than any key
      {{"\x1b[" + digits, digits, "Ax"}, {R('x')}},
      {{"\x1b[" + digits, "\x01\xff" "A", "x"}, {R('x')}},
      {{"\x1b[\xff/" "A"}, {}},  // termkey reads any byte below 0x40 or above 0x7f as part of it
      {{"\x1b[<" + digits, "M", "x"}, {R('x')}},
      {{"\x1b[<" + digits, "\x01"}, {K(kKeyCtrlA, kModCtrl)}},
      // The same byte inside a character is no introducer.
      {{"\xc3\x9b A"}, {R(0xdb), R(' '), R('A')}},
      {{"\xc3", "\x9b"}, {R(0xdb)}},
      {{"\x1b[1;5A"}, {K(kKeyUp, kModCtrl)}},
      // termkey would read a number these do not have.
      {{"\x1b[~\x1b[>~\x1b[;u\x1b[u\x1b[2~"}, {K(kKeyInsert)}},
      // No character beyond Unicode comes out.
      {{"\xf8\x8a\x8a\x8a\x8a", "\xf4\x90\x80\x80"}, {R(0xfffd), R(0xfffd)}},
      // An old-style mouse report's raw bytes are not read as a sequence.
      {{"\x1b[M", " ", "\x9b", "!"}, {MouseEvent{122, 0, kButton1}}},
  };
  for (const auto& [chunks, want] : cases) {
    // PrintToString shows unprintable bytes as escapes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(chunks));
    EXPECT_EQ(Decode("xterm-256color", chunks), want);
  }
}

TEST(KeyDecoder, UnknownTerminalTypeStillDecodesAnsiKeys) {
  // Arrow, DEL and mouse report must decode without a known terminal description.
  EXPECT_EQ(Decode("no-such-terminal", {"\x1b[A\x7f\x1b[<0;2;2M"}),
            (std::vector<Event>{K(kKeyUp), K(kKeyBackspace2), MouseEvent{1, 1, kButton1}}));
}

}  // namespace
}  // namespace quadrel::term
