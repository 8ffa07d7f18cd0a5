#pragma once
// Control sequences (CSI: ESC [ or the 8-bit CSI byte, then, as libtermkey reads them, every
// byte up to the first in 0x40 to 0x7f, the final byte) in terminal input, checked before
// libtermkey sees them. libtermkey reads past the end of its tables on a sequence that holds
// an intermediate byte (0x20 to 0x2f) before some final bytes ("ESC [ 1 $ A" crashes it), and
// reads numbers from sequences with control bytes among them; no key sends such a sequence, so
// these are taken out, as are sequences too long to be a key and those with a number too large
// for one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quadrel::term {

// Longest sequence that is passed on.
inline constexpr std::size_t kMaxCsiLength = 256;
// Most digits of one number in a sequence that is passed on: no key needs more, and termkey
// crashes on some numbers too large for an int.
inline constexpr std::size_t kMaxCsiDigits = 9;

// One sequence in a text.
struct CsiRun {
  std::size_t begin = 0;
  std::size_t end = 0;        // past the final byte, or where the text ends
  bool complete = false;      // the final byte is there
  bool intermediate = false;  // it holds an intermediate byte, a control or a byte above 0x7f
  bool no_number = false;     // it ends in ~ or u without a number first, or is xterm's
                              // 27 ~ without its three (termkey reads numbers it does not have)
  bool huge_number = false;   // a number of more than kMaxCsiDigits (termkey's overflows)
  bool Dropped() const {
    return intermediate || no_number || huge_number || end - begin > kMaxCsiLength;
  }
};

// The first sequence at or after from, which must be the start of the text or the end of a
// sequence. A lone 8-bit CSI byte is an introducer; the same byte inside a UTF-8 character is
// not. An old-style mouse report (ESC [ M) includes its three raw bytes.
std::optional<CsiRun> NextCsi(std::string_view bytes, std::size_t from = 0);

// The bytes without the sequences that are Dropped(), also where one is cut off by the end, and
// without the Escs just before one (Alt with it).
std::string DropBadCsi(std::string_view bytes);

// Length of the tail of bytes that may still grow into something longer: an unfinished
// sequence, a lone Esc, or an incomplete UTF-8 character. Held back, it reaches termkey whole.
std::size_t UnfinishedTail(std::string_view bytes);

// For the rest of a sequence whose start was dropped (it grew too long): how many of bytes
// still belong to it, and whether its final byte is among them.
struct CsiRest {
  std::size_t length = 0;
  bool ended = false;
};
CsiRest RestOfCsi(std::string_view bytes);

}  // namespace quadrel::term
