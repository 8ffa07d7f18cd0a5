#pragma once
// Text that a server relays from one peer to the others (chat).

#include <string>
#include <string_view>

namespace quadrel::game {

// The text with every code point that Unicode has not assigned (utf8proc's category Cn),
// the noncharacters among them (U+FDD0..U+FDEF and the last two of every plane, U+FFFE,
// U+FFFF, ..., U+10FFFF), replaced by U+FFFD, as bytes that are not UTF-8 are when read:
// terminals disagree on how wide such characters are, and a receiver that counts one wrongly
// draws the rest of its screen out of place. Bytes that are not UTF-8 become U+FFFD too.
std::string ReplaceUnassigned(std::string_view text);

}  // namespace quadrel::game
