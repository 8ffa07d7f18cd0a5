/*
 * Checks which events a KeyDecoder yields for given input bytes, and what it does with input that
 * is split, cut off or malformed. Most tests walk a table of byte strings with the events wanted
 * and run each row through Decode, which makes a decoder, pushes the chunks, takes the events and
 * forces a pending rest. Two of the tables also run once per terminal type, since the reading of a
 * sequence may depend on the terminfo entry. Tests that look at the state between reads, or at the
 * reply queue, call Push, Pending, Force and Next themselves, in the order a screen would.
 */
#include "toolkit/term/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quadrel::term {
namespace {

// Feeds the chunks one after another, as separate reads, then decides whatever is left the way
// the screen does after the wait time. key_events: as once the keyboard protocol's flags are
// pushed.
std::vector<Event> Decode(std::string_view term, std::vector<std::string> chunks,
                          bool key_events = false) {
  // A new decoder for each call keeps the rows of a table apart. A row that presses a mouse button
  // without letting go would otherwise leave the button set in held_buttons: "\x1b[<2;1;1M"
  // followed by "\x1b[<1;80;24M" on one decoder reports both buttons in the second event.
  KeyDecoder d(term);
  // Must come before the first Push, because Process reads the flag as it meets each sequence and
  // does not go back to bytes it has already decoded.
  d.SetKeyEvents(key_events);
  std::vector<Event> out;
  for (const std::string& c : chunks) {
    // Each chunk is decoded as far as possible before the next one arrives, so a split row tests
    // what the decoder holds between reads. Nothing is forced here: the chunks count as arriving
    // within the wait time.
    d.Push(c);
    while (auto ev = d.Next()) out.push_back(*ev);
  }
  // Force is called only when the decoder asks for it. An open paste is not pending, and neither
  // is a held mouse report as long as termkey has no undecided prefix of its own, so such a rest
  // gives no event here. Tests that need it call Force directly.
  if (d.Pending()) {
    if (auto ev = d.Force()) out.push_back(*ev);
    while (auto ev = d.Next()) out.push_back(*ev);
  }
  return out;
}

// Builds the press the decoder is expected to give for a named key. Keys below 32 and the DEL key
// carry their own code as the rune, as Translate does with 27 for Esc and 127 for DEL; arrows,
// function keys and the like carry 0.
KeyEvent K(Key key, ModMask mods = kModNone) {
  char32_t rune = (key < 32 || key == kKeyBackspace2) ? static_cast<char32_t>(key) : 0;
  return KeyEvent{key, rune, mods};
}
// A typed character has the key kKeyRune, and the code point alone tells characters apart. Ctrl
// with a letter is written with K instead, because the decoder turns it into a control key.
KeyEvent R(char32_t rune, ModMask mods = kModNone) { return KeyEvent{kKeyRune, rune, mods}; }

struct Case {
  std::string name;
  // One string of raw bytes, which may include NUL. A row with a NUL has to pass the length to the
  // constructor, as "ctrl-space" does, or the string would end before it.
  std::string bytes;
  // In input order. An empty list means that the bytes must be used up without giving any event.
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

// A terminal type, and whether the keyboard protocol's flags are pushed: a terminal with the
// protocol still sends the usual sequences for keys without modifiers and for text.
class CommonSequences : public testing::TestWithParam<std::tuple<std::string, bool>> {};

// The same expected events hold with the flag off and on, so only sequences whose meaning does not
// depend on it belong in kCommon. "\x1b[1;2P" could not be a row: xterm-256color reads it as F13
// without the protocol and as Shift-F1 with it.
TEST_P(CommonSequences, DecodeToTheirKeys) {
  const auto& [term, key_events] = GetParam();
  for (const Case& c : kCommon) {
    SCOPED_TRACE(c.name);
    // The whole row goes in as one read; splits are covered by SequencesSplitAcrossReads.
    EXPECT_EQ(Decode(term, {c.bytes}, key_events), c.want);
  }
}

// Combine pairs each of the seven terminal types with both flag values, so the table is run
// fourteen times.
INSTANTIATE_TEST_SUITE_P(Terminals, CommonSequences,
                         testing::Combine(testing::Values("xterm-256color", "xterm",
                                                          "tmux-256color", "screen", "linux",
                                                          "xterm-kitty", "foot"),
                                          testing::Bool()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and the names must differ within the suite. Hence the
                           // dashes are replaced and the flag is added as a suffix:
                           // ("xterm-256color", true) becomes "xterm_256color_key_events".
                           std::string n = std::get<0>(info.param);
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n + (std::get<1>(info.param) ? "_key_events" : "");
                         });

// Takes the event by value and changes only its kind, so that it wraps around K or R in a table
// row while the key, rune and modifiers stay as built. K and R leave the kind at its default,
// which stands for a press.
KeyEvent Repeat(KeyEvent k) {
  k.kind = KeyKind::kRepeat;
  return k;
}
KeyEvent Release(KeyEvent k) {
  k.kind = KeyKind::kRelease;
  return k;
}

// The keyboard protocol's sequences, as terminals send them once its flags are pushed.
const std::vector<Case> kProtocol = {
    // Cursor keys: the old form for a press, the event type after the modifiers.
    {"left press", "\x1b[D", {K(kKeyLeft)}},
    {"left press with its type", "\x1b[1;1:1D", {K(kKeyLeft)}},
    {"left repeat", "\x1b[1;1:2D", {Repeat(K(kKeyLeft))}},
    {"left release", "\x1b[1;1:3D", {Release(K(kKeyLeft))}},
    {"right release", "\x1b[1;1:3C", {Release(K(kKeyRight))}},
    {"up repeat", "\x1b[1;1:2A", {Repeat(K(kKeyUp))}},
    {"down release", "\x1b[1;1:3B", {Release(K(kKeyDown))}},
    {"shift left release", "\x1b[1;2:3D", {Release(K(kKeyLeft, kModShift))}},
    {"ctrl alt up", "\x1b[1;7A", {K(kKeyUp, kModCtrl | kModAlt)}},
    {"super up reads as meta", "\x1b[1;9A", {K(kKeyUp, kModMeta)}},
    {"meta up", "\x1b[1;33A", {K(kKeyUp, kModMeta)}},
    {"caps lock is no modifier", "\x1b[1;65:3D", {Release(K(kKeyLeft))}},
    {"num lock is no modifier", "\x1b[1;129D", {K(kKeyLeft)}},
    {"hyper is no modifier", "\x1b[1;17D", {K(kKeyLeft)}},
    {"home", "\x1b[H", {K(kKeyHome)}},
    {"home release", "\x1b[1;1:3H", {Release(K(kKeyHome))}},
    {"end release", "\x1b[1;1:3F", {Release(K(kKeyEnd))}},
    {"keypad centre", "\x1b[E", {K(kKeyCenter)}},
    {"keypad centre as a number", "\x1b[57427;1:3~", {Release(K(kKeyCenter))}},
    // Function keys: F1, F2 and F4 as letters, the rest with a number; Shift is a modifier.
    {"f1", "\x1b[P", {K(FunctionKey(1))}},
    {"shift f1", "\x1b[1;2P", {K(FunctionKey(1), kModShift)}},
    {"f2 release", "\x1b[1;1:3Q", {Release(K(FunctionKey(2)))}},
    {"f3", "\x1b[13~", {K(FunctionKey(3))}},
    {"f3 release", "\x1b[13;1:3~", {Release(K(FunctionKey(3)))}},
    {"f4", "\x1b[S", {K(FunctionKey(4))}},
    {"f5 repeat", "\x1b[15;1:2~", {Repeat(K(FunctionKey(5)))}},
    {"ctrl f12", "\x1b[24;5~", {K(FunctionKey(12), kModCtrl)}},
    {"f13", "\x1b[57376u", {K(FunctionKey(13))}},
    {"f35 release", "\x1b[57398;1:3u", {Release(K(FunctionKey(35)))}},
    {"insert release", "\x1b[2;1:3~", {Release(K(kKeyInsert))}},
    {"delete", "\x1b[3~", {K(kKeyDelete)}},
    {"page up release", "\x1b[5;1:3~", {Release(K(kKeyPgUp))}},
    {"page down repeat", "\x1b[6;1:2~", {Repeat(K(kKeyPgDn))}},
    {"print screen", "\x1b[57361u", {K(kKeyPrint)}},
    {"pause", "\x1b[57362u", {K(kKeyPause)}},
    // Keys that type text: the press comes as the text, a release names the key.
    {"letter press as text", "h", {R('h')}},
    {"letter release", "\x1b[104;1:3u", {Release(R('h'))}},
    {"letter repeat", "\x1b[104;1:2u", {Repeat(R('h'))}},
    {"shifted letter release names the capital", "\x1b[104:72;2:3u", {Release(R('H'))}},
    {"shifted letter release without the shifted key", "\x1b[104;2:3u", {Release(R('H'))}},
    {"shifted digit release names its character", "\x1b[49:33;2:3u", {Release(R('!'))}},
    {"shifted digit without the shifted key", "\x1b[49;2u", {R('1', kModShift)}},
    {"accented letter release", "\x1b[233;1:3u", {Release(R(0xe9))}},
    {"space release", "\x1b[32;1:3u", {Release(R(' '))}},
    {"text in the sequence", "\x1b[97:65;2;65u", {R('A')}},
    {"text of two characters", "\x1b[97;1;97:98u", {R('a'), R('b')}},
    {"no text in its place", "\x1b[97;;u", {R('a')}},
    {"empty modifiers", "\x1b[97;;97u", {R('a')}},
    // Keys that were ambiguous before.
    {"escape", "\x1b[27u", {K(kKeyEsc)}},
    {"escape release", "\x1b[27;1:3u", {Release(K(kKeyEsc))}},
    {"alt escape", "\x1b[27;3u", {K(kKeyEsc, kModAlt)}},
    {"ctrl-a", "\x1b[97;5u", {K(kKeyCtrlA, kModCtrl)}},
    {"ctrl-a release", "\x1b[97;5:3u", {Release(K(kKeyCtrlA, kModCtrl))}},
    {"ctrl shift a", "\x1b[97:65;6u", {K(kKeyCtrlA, kModCtrl)}},
    {"ctrl-c", "\x1b[99;5u", {K(kKeyCtrlC, kModCtrl)}},
    {"ctrl-z", "\x1b[122;5u", {K(kKeyCtrlZ, kModCtrl)}},
    {"ctrl-i is tab", "\x1b[105;5u", {K(kKeyTab)}},
    {"ctrl-space", "\x1b[32;5u", {K(kKeyCtrlSpace, kModCtrl)}},
    {"ctrl-backslash", "\x1b[92;5u", {K(kKeyCtrlBackslash, kModCtrl)}},
    {"alt-x", "\x1b[120;3u", {R('x', kModAlt)}},
    {"alt shift x", "\x1b[120:88;4u", {R('X', kModAlt)}},
    {"ctrl with a character that makes no control code", "\x1b[49;5u", {R('1', kModCtrl)}},
    {"shift enter", "\x1b[13;2u", {K(kKeyEnter, kModShift)}},
    {"enter as before", "\r", {K(kKeyEnter)}},
    // Every key as an escape code: what the screen asks for.
    {"enter press as a code", "\x1b[13u", {K(kKeyEnter)}},
    {"tab press as a code", "\x1b[9u", {K(kKeyTab)}},
    {"backspace press as a code", "\x1b[127u", {K(kKeyBackspace2)}},
    {"letter press as a code", "\x1b[97u", {R('a')}},
    {"shifted letter press with its shifted key", "\x1b[97:65;2u", {R('A')}},
    {"accented letter press as a code", "\x1b[233u", {R(0xe9)}},
    {"enter release", "\x1b[13;1:3u", {Release(K(kKeyEnter))}},
    {"tab release", "\x1b[9;1:3u", {Release(K(kKeyTab))}},
    {"backspace release", "\x1b[127;1:3u", {Release(K(kKeyBackspace2))}},
    {"shift tab", "\x1b[9;2u", {K(kKeyBacktab)}},
    {"ctrl backspace", "\x1b[127;5u", {K(kKeyBackspace2, kModCtrl)}},
    {"backspace as before", "\x7f", {K(kKeyBackspace2)}},
    // The keypad reads as the characters and keys it stands for.
    {"keypad digit", "\x1b[57400u", {R('1')}},
    {"keypad digit release", "\x1b[57408;1:3u", {Release(R('9'))}},
    {"keypad plus", "\x1b[57413u", {R('+')}},
    {"keypad decimal", "\x1b[57409u", {R('.')}},
    {"keypad enter", "\x1b[57414u", {K(kKeyEnter)}},
    {"keypad left release", "\x1b[57417;1:3u", {Release(K(kKeyLeft))}},
    {"keypad page down", "\x1b[57422u", {K(kKeyPgDn)}},
    {"keypad insert", "\x1b[57425u", {K(kKeyInsert)}},
    // Keys we report nothing for, and sequences that are no valid key.
    {"caps lock key", "\x1b[57358u", {}},
    {"left shift key", "\x1b[57441;2u", {}},
    {"media play", "\x1b[57428u", {}},
    {"unknown event type", "\x1b[97;1:4u", {}},
    {"surrogate", "\x1b[55296u", {}},
    {"beyond unicode", "\x1b[1114112u", {}},
    {"number too long", "\x1b[10000000u", {}},
    {"no key code", "\x1b[;5u", {}},
    {"too many fields", "\x1b[97;1;97;1u", {}},
    {"cursor key with a number", "\x1b[2;5D", {}},
    {"control character as text", "\x1b[97;1;27u", {}},
    // Focus reports.
    {"focus in", "\x1b[I", {FocusEvent{true}}},
    {"focus out", "\x1b[O", {FocusEvent{false}}},
    // Several in one read, with text and the usual sequences between them.
    {"hold and let go",
     "h\x1b[D\x1b[1;1:2Dh\x1b[104;1:3u\x1b[1;1:3D",
     {R('h'), K(kKeyLeft), Repeat(K(kKeyLeft)), R('h'), Release(R('h')), Release(K(kKeyLeft))}},
    {"alt by an escape before the key", "\x1b\x1b[1;1:3D", {Release(K(kKeyLeft, kModAlt))}},
    {"paste between keys",
     "\x1b[D\x1b[200~\x1b[1;1:3D\x1b[201~\x1b[1;1:3D",
     {K(kKeyLeft), PasteEvent{"\x1b[1;1:3D"}, Release(K(kKeyLeft))}},
    {"mouse between keys",
     "\x1b[1;1:2D\x1b[<0;2;3M\x1b[1;1:3D",
     {Repeat(K(kKeyLeft)), MouseEvent{1, 2, kButton1}, Release(K(kKeyLeft))}},
};

// The parameter is the terminal type alone. The flag is not part of it, because the two tests
// below run the same table, one with the protocol's keys on and the other with them off.
class ProtocolSequences : public testing::TestWithParam<std::string> {};

// In the rows the modifier field is one more than the sum of the modifier bits, and the number
// after its colon is the event type. "\x1b[104:72;2:3u" has key 104 ('h') with shifted form 72
// ('H'), 2 - 1 = 1 for Shift, and type 3 for a release, so it wants Release(R('H')). Shift is not
// reported there, as the capital already shows it. In "\x1b[1;7A", 7 - 1 = 6 is 2 for Alt plus 4
// for Ctrl.
TEST_P(ProtocolSequences, DecodeToKeyEventsOnceTheFlagsArePushed) {
  for (const Case& c : kProtocol) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(GetParam(), {c.bytes}, true), c.want);
  }
}

// Before the push (and on every terminal without the protocol) nothing reads as a repeat, a
// release or a focus change, whatever arrives.
TEST_P(ProtocolSequences, AreNoKeyEventsBeforeThePush) {
  // Only the kinds of event are checked, not the exact list. With the flag off these bytes go the
  // usual way through termkey, where some rows still give a key ("\x1b[D" is Left) and others are
  // read according to the terminal type.
  for (const Case& c : kProtocol) {
    SCOPED_TRACE(c.name);
    for (const Event& ev : Decode(GetParam(), {c.bytes})) {
      EXPECT_FALSE(std::holds_alternative<FocusEvent>(ev)) << testing::PrintToString(ev);
      // get_if gives null for the other event types, so the paste and mouse events of the last
      // rows pass through unchecked.
      if (auto* k = std::get_if<KeyEvent>(&ev)) {
        EXPECT_EQ(k->kind, KeyKind::kPress);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProtocolSequences,
                         testing::Values("xterm-kitty", "foot", "xterm-256color"),
                         [](const auto& info) {
                           // Dashes are not allowed in test names. The terminal type alone is
                           // enough to keep them apart here, as the flag is fixed inside each
                           // test.
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// Sequences that are not the protocol's decode as they do without it.
TEST(KeyDecoder, OtherSequencesDecodeAsBeforeThePush) {
  // The decoder with the flag off serves as the reference, so no expected events are written down.
  // A sequence whose reading changes with the flag must stay out of this list.
  const std::vector<std::string> others = {
      "\x1b[Z",   "\x1b[25~", "\x1b[<0;3;4M", "\x1b[M !!", "\x1b[200~p\x1b[201~",
      "\x1bOA",   "\x1b[[A",  "\x1bx",        "\x1b[1;5R", "\x1b[?1;2$y",
      "\x1b[1$A",
  };
  for (const std::string& bytes : others) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    // Two terminal types are compared because their entries differ: "\x1b[[A" and "\x1b[25~" are
    // F1 and F13 on the Linux console. Results of two different terminals are not compared with
    // each other.
    EXPECT_EQ(Decode("linux", {bytes}, true), Decode("linux", {bytes}, false));
    EXPECT_EQ(Decode("xterm-256color", {bytes}, true), Decode("xterm-256color", {bytes}, false));
  }
}

// The answers to the keyboard query are never keys, with or without the protocol's keys.
TEST(KeyDecoder, RepliesToTheKeyboardQueryAreNoKeys) {
  using R_ = TerminalReply;
  // Replies and events leave the decoder through separate queues, so a case lists them separately.
  // The order within each queue is checked, the order of a reply relative to a key is not.
  struct ReplyCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<TerminalReply> replies;
    std::vector<Event> events;
  };
  // A device attributes reply is expected with the value 0 whatever its fields are, while a flags
  // reply carries its number. In the split case the fourth chunk both ends the first reply and
  // starts the second. In "\x1b[?62cc" the first c ends the reply and the second is a typed
  // letter.
  const std::vector<ReplyCase> cases = {
      {"flags then attributes",
       {"\x1b[?0u\x1b[?62;22c"},
       {R_{R_::kKeyFlags, 0}, R_{R_::kDeviceAttributes, 0}},
       {}},
      {"flags set", {"\x1b[?7u"}, {R_{R_::kKeyFlags, 7}}, {}},
      {"attributes alone", {"\x1b[?1;2c"}, {R_{R_::kDeviceAttributes, 0}}, {}},
      {"attributes with many fields",
       {"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c"},
       {R_{R_::kDeviceAttributes, 0}},
       {}},
      {"split across reads",
       {"\x1b[", "?", "3", "u\x1b[?6", "2;", "c"},
       {R_{R_::kKeyFlags, 3}, R_{R_::kDeviceAttributes, 0}},
       {}},
      {"between typed keys",
       {"a\x1b[?0u", "b\x1b[?62cc"},
       {R_{R_::kKeyFlags, 0}, R_{R_::kDeviceAttributes, 0}},
       {R('a'), R('b'), R('c')}},
  };
  // The query is answered before it is known whether the protocol is there, so its replies must be
  // recognised with the flag off too.
  for (bool key_events : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (key_events ? " with key events" : ""));
      KeyDecoder d("xterm-256color");
      d.SetKeyEvents(key_events);
      std::vector<Event> events;
      for (const std::string& chunk : c.chunks) {
        // Force is not used in this test, so a reply that the decoder failed to finish would show
        // up as one missing from the list.
        d.Push(chunk);
        while (auto ev = d.Next()) events.push_back(*ev);
      }
      // Replies are collected only after the last chunk, which also checks that they stay queued
      // through later calls of Push and Next.
      std::vector<TerminalReply> replies;
      while (auto r = d.NextReply()) replies.push_back(*r);
      EXPECT_EQ(replies, c.replies);
      EXPECT_EQ(events, c.events);
    }
  }
}

// These readings follow from the terminal type, so each row names its own. They run with the
// protocol's keys off, which is Decode's default.
TEST(KeyDecoder, TerminalSpecificSequences) {
  struct TermCase {
    std::string term;
    std::string bytes;
    Event want;
  };
  // In the xterm rows a modifier moves the function key up by a multiple of twelve instead of
  // being reported: Shift by 12 (F5 gives 17), Ctrl by 24 (F12 gives 36), Ctrl and Shift by 36
  // (48), Alt by 48 (60). All of these lie within the range 1 to 64 that Translate lets through.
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
    // The first byte is left out to keep Esc out of the message. A row's bytes must not be empty,
    // since substr(1) throws on an empty string; for a single byte it gives an empty one.
    SCOPED_TRACE(c.term + " " + c.bytes.substr(1));
    EXPECT_EQ(Decode(c.term, {c.bytes}), std::vector<Event>{c.want});
  }
}

// Where a read ends must not change the result. The cuts fall after an Esc, inside a number,
// around a separator, before the final byte and inside a UTF-8 character.
TEST(KeyDecoder, SequencesSplitAcrossReads) {
  struct SplitCase {
    std::vector<std::string> chunks;
    // Set per row, because the protocol's sequences are read as such only with the flag on, while
    // the usual keys and mouse reports are split here without it.
    bool key_events;
    std::vector<Event> want;
  };
  // In "\x1b[<3;4;5M" the code 3 names no button, so with nothing held the event has no buttons,
  // at 4 - 1 = 3 and 5 - 1 = 4. In the rows that start with two Escs, the first must stay held
  // together with the unfinished sequence; if it were given to termkey early, the key could no
  // longer get its Alt.
  const std::vector<SplitCase> cases = {
      {{"\x1b", "[A"}, false, {K(kKeyUp)}},
      {{"\x1b[", "1;5", "A"}, false, {K(kKeyUp, kModCtrl)}},
      {{"\x1b[<0;1", "0;5M"}, false, {MouseEvent{9, 4, kButton1}}},
      {{"\x1b", "[<", "3;4;5M"}, false, {MouseEvent{3, 4, kButtonNone}}},
      {{"\xe4", "\xb8\x96"}, false, {R(0x4e16)}},
      {{"\x1b", "[1;1:3D"}, true, {Release(K(kKeyLeft))}},
      {{"\x1b[1;1", ":", "2D"}, true, {Repeat(K(kKeyLeft))}},
      {{"\x1b[104;1:3", "u"}, true, {Release(R('h'))}},
      {{"\x1b[104:72;2:", "3u\x1b[1", "3;1:3~"},
       true,
       {Release(R('H')), Release(K(FunctionKey(3)))}},
      {{"\x1b[", "27u"}, true, {K(kKeyEsc)}},
      {{"\x1b[", "I\x1b", "[O"}, true, {FocusEvent{true}, FocusEvent{false}}},
      {{"\x1b[97;1;", "97:98u"}, true, {R('a'), R('b')}},
      {{"\x1b\x1b[", "1;1:3D"}, true, {Release(K(kKeyLeft, kModAlt))}},
      {{"\x1b", "\x1b[1;", "1:3D"}, true, {Release(K(kKeyLeft, kModAlt))}},
      {{"\x1b\x1b[", "A"}, false, {K(kKeyUp, kModAlt)}},
      // A dropped sequence takes its Escs with it, in one read or split: one left over would
      // begin a mouse report with what follows.
      {{"\x1b\x1b\x9b~[<[x"}, false, {R('['), R('<'), R('['), R('x')}},
      {{"\x1b\x1b", "\x9b~", "[<[x"}, false, {R('['), R('<'), R('['), R('x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    EXPECT_EQ(Decode("xterm-256color", c.chunks, c.key_events), c.want);
  }
}

// There are no paste markers here, so the text is decoded as typed keys. It is 3000 letters plus
// 30 arrow sequences of three bytes, 3090 bytes in a single read that must give 3030 events. Feed
// has to push what fits, drain the finished keys and go on, without losing a sequence that lies
// across two rounds.
TEST(KeyDecoder, PasteLongerThanTheDecoderBufferArrivesWhole) {
  std::string paste;
  std::vector<Event> want;
  for (int i = 0; i < 3000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    paste += c;
    want.push_back(R(static_cast<char32_t>(c)));
    if (i % 100 == 0) {
      paste += "\x1b[A";
      want.push_back(K(kKeyUp));
    }
  }
  EXPECT_EQ(Decode("xterm-256color", {paste}), want);
}

// Between the markers nothing is interpreted: an arrow sequence, line ends and the Ctrl-C byte
// arrive as text within the event. Bytes before and after the paste are keys again, in input
// order.
TEST(KeyDecoder, BracketedPasteIsOneEventWhoseBytesAreNoKeys) {
  const std::string start = "\x1b[200~", end = "\x1b[201~";
  struct PasteCase {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Event> want;
  };
  // In the split case "\x1b[2" after "ab" may be the start of the end marker, so MarkerTail holds
  // back those three bytes instead of adding them to the text. The Esc that follows the finished
  // marker then begins the Up key. A lone Esc before the start marker comes out as a key of its
  // own, because Process drains termkey by force before it enters the paste.
  const std::vector<PasteCase> cases = {
      {"keys around a paste",
       {"x" + start + "hjkl\x1b[A\r\nzz\x03" + end + "y"},
       {R('x'), PasteEvent{"hjkl\x1b[A\r\nzz\x03"}, R('y')}},
      {"markers split across reads",
       {"\x1b[2", "00~ab\x1b[2", "01", "~\x1b", "[A"},
       {PasteEvent{"ab"}, K(kKeyUp)}},
      {"a lone Esc before a paste is a key",
       {"\x1b" + start + "q" + end},
       {K(kKeyEsc), PasteEvent{"q"}}},
      {"an empty paste", {start + end}, {PasteEvent{""}}},
      {"a prefix of the marker that is another key", {"\x1b[2~"}, {K(kKeyInsert)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode("xterm-256color", c.chunks), c.want);
  }
  // The screen forces the decoder when its input ends, also inside a paste.
  KeyDecoder d("xterm-256color");
  // With no end marker and less text than the size limit, Process gives nothing yet. Force then
  // returns the text so far and closes the paste.
  d.Push(start + "half");
  EXPECT_EQ(d.Next(), std::nullopt);
  EXPECT_EQ(d.Force(), Event(PasteEvent{"half"}));
}

TEST(KeyDecoder, PasteWithoutItsEndComesInBoundedPieces) {
  KeyDecoder d("xterm-256color");
  d.Push("\x1b[200~");
  // Sixteen chunks of 4096 bytes make exactly 65536, the size at which Process hands on a piece.
  // Because the size is compared after a whole read has been added, a chunk size that divides the
  // limit lets every piece meet it exactly.
  const std::string chunk(4096, 'a');
  std::size_t got = 0;
  int events = 0;
  for (int i = 0; i < 40; ++i) {  // 160 KiB, never ended
    d.Push(chunk);
    EXPECT_FALSE(d.Pending()) << "a paste waits for its end without a time-out";
    while (auto ev = d.Next()) {
      auto* p = std::get_if<PasteEvent>(&*ev);
      // An assertion that ends the test, since p is null for any other event and is used on the
      // next lines.
      ASSERT_TRUE(p);
      EXPECT_LE(p->text.size(), std::size_t{1} << 16);
      got += p->text.size();
      ++events;
    }
  }
  // Pieces come after chunks 16 and 32. The last eight chunks, 32768 bytes, are still waiting
  // inside the decoder.
  EXPECT_EQ(events, 2);
  // The b is the last byte of the paste and the c is the first key after it. The paste must still
  // be open after two pieces were handed on, or the b would come out as a key.
  d.Push("b\x1b[201~c");
  std::size_t rest = 0;
  while (auto ev = d.Next()) {
    if (auto* p = std::get_if<PasteEvent>(&*ev))
      rest += p->text.size();
    else
      EXPECT_EQ(*ev, Event(R('c')));
  }
  // 40 * 4096 + 1 = 163841 bytes, the 1 being the b: no byte is lost or repeated where the text
  // was cut.
  EXPECT_EQ(got + rest, 40 * chunk.size() + 1);
}

// Follows the calls a screen makes for a single Esc: no event yet, then pending with a positive
// wait time, then Force. The q at the end shows that nothing of the Esc is left, as the two
// together would read as Alt-q.
TEST(KeyDecoder, LoneEscapeWaitsUntilForced) {
  KeyDecoder d("xterm-256color");
  d.Push("\x1b");
  EXPECT_EQ(d.Next(), std::nullopt);
  EXPECT_TRUE(d.Pending());
  EXPECT_GT(d.WaitMillis(), 0);
  EXPECT_EQ(d.Force(), Event(K(kKeyEsc)));
  EXPECT_FALSE(d.Pending());
  d.Push("q");
  EXPECT_EQ(d.Next(), Event(R('q')));
}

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
    // Force is called between the two reads, as if the wait time had run out there.
    std::string first, second;
    std::vector<Event> want;
  };
  // A broken report goes up to the byte that ended it. An x or an Esc there is kept and decoded,
  // while a final M or m is dropped along with the report. In "bad field" the joined fields are
  // "0;1;2;3", one too many, so everything through the M goes and only the q is left.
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
    // Called even though Pending is false, because the screen may also force the decoder for other
    // reasons, such as the end of its input. Force must leave the report held.
    if (auto ev = d.Force()) got.push_back(*ev);
    while (auto ev = d.Next()) got.push_back(*ev);
    EXPECT_TRUE(got.empty());
    d.Push(c.second);
    while (auto ev = d.Next()) got.push_back(*ev);
    // Brings out anything still held after the second read, so that a leftover byte would show up
    // as an extra event.
    if (auto ev = d.Force()) got.push_back(*ev);
    while (auto ev = d.Next()) got.push_back(*ev);
    EXPECT_EQ(got, c.want);
  }
}

// Sequences with intermediate bytes crash libtermkey (found by fuzzing); no key sends them.
TEST(KeyDecoder, SequencesThatDerailTermkeyAreDropped) {
  // Longer than the decoder keeps an unfinished sequence. What has arrived is dropped and skip is
  // set, so the digits in later reads are dropped as well until the sequence ends.
  const std::string digits(300, '1');
  // Some literals are written in two parts because a hex escape takes every hex digit after it:
  // "\xffA" would not be 0xff followed by an A. In the old-style mouse row each raw byte is 32
  // more than its value: 0x9b is 155, so the column is 123, or 122 counted from zero, and '!' is
  // 33, which gives row 0.
  const std::vector<std::pair<std::vector<std::string>, std::vector<Event>>> cases = {
      {{"\x1b['A"}, {}},
      {{"\x1b[1$Ax"}, {R('x')}},
      {{"\x1b[?1$A\x1b[A"}, {K(kKeyUp)}},
      {{"\x1b[1;2 A"}, {}},
      {{"\x1b[1", "$", "A", "y"}, {R('y')}},
      {{"\x9b A"}, {}},  // the 8-bit introducer
      {{"\x9b", "1$Az"}, {R('z')}},
      {{"\x1b[1$"}, {}},                      // cut off by the end of the input
      {{"\x1b[" + digits + "Ax"}, {R('x')}},  // longer than any key
      {{"\x1b[" + digits, digits, "Ax"}, {R('x')}},
      {{"\x1b[" + digits,
        "\x01\xff"
        "A",
        "x"},
       {R('x')}},
      {{"\x1b[\xff/"
        "A"},
       {}},  // termkey reads any byte below 0x40 or above 0x7f as part of it
      {{"\x1b[<" + digits, "M", "x"}, {R('x')}},
      {{"\x1b[<" + digits, "\x01"}, {K(kKeyCtrlA, kModCtrl)}},
      // The same byte inside a character is no introducer.
      {{"\xc3\x9b A"}, {R(0xdb), R(' '), R('A')}},
      {{"\xc3", "\x9b"}, {R(0xdb)}},
      {{"\x1b[1;5A"}, {K(kKeyUp, kModCtrl)}},
      // Numbers too large for termkey (found by fuzzing): no key has them.
      {{"\x1b[4444444444444444444444u"}, {}},
      {{"\x1b[4444", "4444", "4444", "4444", "4444", "44u", "y"}, {R('y')}},
      {{"\x1b[1;1234567890Ax"}, {R('x')}},
      {{"\x1b[123456789~"}, {}},  // nine digits still go to termkey, which knows no such key
      // termkey would read a number these do not have.
      {{"\x1b[~\x1b[>~\x1b[;u\x1b[u\x1b[2~"}, {K(kKeyInsert)}},
      {{"\x1b[27~"
        "\x1b[27;5~"
        "\x1b[027;5~"
        "\x1b[27;;~"
        "\x1b[27;5;~"
        "\x1b[27;;97~"
        "\x1b[27:~"
        "\x1b[27:1;5~"
        "\x1b[27>~"
        "\x1b[1;5<A"
        "x"},
       {R('x')}},
      {{"\x1b[27;5;97~"}, {K(kKeyCtrlA, kModCtrl)}},  // with all three it is a key
      {{std::string("\x1b[27\0~", 6), "y"}, {R('y')}},
      // Alt with a dropped sequence goes with it, however the bytes are split.
      {{std::string("\x1b\x9b~[<[\xff\0", 8)},
       {R('['), R('<'), R('['), R(0xfffd), K(kKeyCtrlSpace, kModCtrl)}},
      {{"\x1b\x9b", "~[", "<[", std::string("\xff\0", 2)},
       {R('['), R('<'), R('['), R(0xfffd), K(kKeyCtrlSpace, kModCtrl)}},
      {{"\x1b", "\x1b[1$A", "q"}, {R('q')}},
      {{"\x1b[2\x1b~\x1b[1\x9b"
        "5Az"},
       {R('z')}},
      // No character beyond Unicode comes out.
      {{"\xf8\x8a\x8a\x8a\x8a", "\xf4\x90\x80\x80"}, {R(0xfffd), R(0xfffd)}},
      // An old-style mouse report's raw bytes are not read as a sequence.
      {{"\x1b[M", " ", "\x9b", "!"}, {MouseEvent{122, 0, kButton1}}},
  };
  // The row beyond Unicode has two characters: a five-byte form, and "\xf4\x90\x80\x80", which is
  // 0x110000 and so just above the highest code point 0x10ffff. Translate turns each into 0xfffd.
  for (const auto& [chunks, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(chunks));
    // Decode forces a pending rest, which matters for "\x1b[1$": it never gets a final byte and
    // has to be dropped on the way through Force too.
    EXPECT_EQ(Decode("xterm-256color", chunks), want);
  }
}

// The constructor tries again with "xterm" when termkey gives no decoder for the name. The arrow
// and DEL go through termkey, while the mouse report is parsed by ScanSgr and needs no terminfo
// entry.
TEST(KeyDecoder, UnknownTerminalTypeStillDecodesAnsiKeys) {
  EXPECT_EQ(Decode("no-such-terminal", {"\x1b[A\x7f\x1b[<0;2;2M"}),
            (std::vector<Event>{K(kKeyUp), K(kKeyBackspace2), MouseEvent{1, 1, kButton1}}));
}

}  // namespace
}  // namespace quadrel::term
