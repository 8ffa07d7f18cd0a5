// Cleaning of names shown to players, and the uptime text of the stats line.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/game/game.h"

namespace quadrel::game {
namespace {

// Both limits count kept bytes. For a cleaned name that is also the number of characters, as both
// allowed sets hold only ASCII.
constexpr std::size_t kMaxGameName = 24;
constexpr std::size_t kMaxNickname = 10;

bool InNicknameSet(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_-!@#$%^&*+=,./?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool InGameNameSet(unsigned char c) {
  return InNicknameSet(c) ||
         std::string_view(" ()[]{};:<>'\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// The Unicode White_Space characters that are not ASCII.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                            "\u2029", "\u202f", "\u205f", "\u3000"};

// Length of a UTF-8 white-space character at the start of s, 0 if none.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Mirror of LeadingSpace for the end of s: the whole byte length of the space that closes it, so
// that a multi-byte space is never cut in half.
std::size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Dropped bytes do not count toward max: the loop ends only when max bytes were kept, so "  Bob
// Smith!  " still yields all of "BobSmith!".
std::string Keep(std::string_view s, bool (*allowed)(unsigned char), std::size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() == max) break;
    // Every byte of a non-ASCII character is >= 0x80 and outside both sets.
    if (allowed(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// The result is a view into the caller's buffer and must not outlive it. Each pass strips one
// whole character; both helpers return 0 for empty text, which ends the loops when nothing but
// space was given.
std::string_view TrimSpace(std::string_view text) {
  while (std::size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

// Trimming comes first, so outer spaces use up none of the 24 bytes. A space that follows a
// dropped character stays: "\x01 a" becomes " a".
std::string GameName(std::string_view text) {
  text = TrimSpace(text);
  std::string name = Keep(text, InGameNameSet, kMaxGameName);
  return name.empty() ? "quadrel" : name;
}

// Needs no trimming, since the nickname set has no space and Keep drops spaces wherever they
// stand.
std::string Nickname(std::string_view text) {
  std::string name = Keep(text, InNicknameSet, kMaxNickname);
  return name.empty() ? "Anonymous" : name;
}

// The cast to minutes cuts toward zero: 7530 s is 125 minutes and gives "2h5m0s", while -90 s
// gives "-1m0s".
std::string FormatUptime(std::chrono::seconds d) {
  std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  std::string sign = minutes < 0 ? "-" : "";
  // The magnitude is taken in unsigned arithmetic, where wrapping is defined: -1 converts to
  // 2^64-1, and 0 minus that is 1.
  std::uint64_t m =
      minutes < 0 ? 0 - static_cast<std::uint64_t>(minutes) : static_cast<std::uint64_t>(minutes);
  if (m == 0) return "0s";
  if (m < 60) return fmt::format("{}{}m0s", sign, m);
  return fmt::format("{}{}h{}m0s", sign, m / 60, m % 60);
}

}  // namespace quadrel::game
