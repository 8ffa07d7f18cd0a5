#pragma once
// The progressive keyboard protocol, as far as the screen uses it: the bytes that ask a
// terminal for its keyboard flags and push and pop ours, the replies to that question, and the
// key sequences a terminal sends once the flags are pushed (press, repeat and release with
// modifiers and text; functional keys in their old forms with an event type; the keypad) and
// its focus reports.

#include <string_view>
#include <vector>

#include "toolkit/term/event.h"

namespace quadrel::term {

// The flags pushed: disambiguate keys (1) and report event types (2) give press, repeat and
// release; report alternate keys (4) puts the shifted key into a shifted key's report, so that
// it names the key as its text does; report all keys as escape codes (8) gives Enter, Tab and
// Backspace their releases (without it some terminals send the release as the key's old byte
// again, which reads as a second press: one Enter would act twice).
inline constexpr int kPushedKeyFlags = 1 | 2 | 4 | 8;

// Asks for the keyboard flags, then for the primary device attributes. Every terminal answers
// the second, so its answer ends the wait; a terminal with the protocol answers the first
// before it.
inline constexpr std::string_view kQueryKeyFlags = "\x1b[?u\x1b[c";
// Pushes kPushedKeyFlags onto the terminal's stack and turns on focus reports.
inline constexpr std::string_view kPushKeyFlags = "\x1b[>15u\x1b[?1004h";
// Undoes kPushKeyFlags. Terminals keep one stack per screen (main and alternate): this must be
// written on the screen where the push was.
inline constexpr std::string_view kPopKeyFlags = "\x1b[?1004l\x1b[<u";

// An answer to kQueryKeyFlags.
struct TerminalReply {
  enum Kind { kKeyFlags, kDeviceAttributes } kind = kDeviceAttributes;
  int flags = 0;  // the flags now set, for kKeyFlags
  bool operator==(const TerminalReply&) const = default;
};

// What one complete control sequence is to the protocol. params are the bytes between the
// introducer (ESC [ or the 8-bit CSI) and the final byte.
struct ProtocolSequence {
  enum Kind {
    kNone,     // not the protocol's: the general decoder reads it
    kReply,    // reply
    kKeys,     // keys (a text of several characters gives one event per character)
    kFocus,    // focused
    kDropped,  // the protocol's form, but nothing we report or not valid: skipped
  } kind = kNone;
  TerminalReply reply;
  std::vector<KeyEvent> keys;
  bool focused = false;
};

// Replies are recognised always: no key sends them. Key sequences and focus reports only with
// keys set (the flags are pushed); without it those are kNone.
ProtocolSequence ParseProtocolSequence(std::string_view params, char final, bool keys);

}  // namespace quadrel::term
