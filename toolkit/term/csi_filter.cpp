#include "toolkit/term/csi_filter.h"

#include <algorithm>

#include "toolkit/term/width.h"

namespace quadrel::term {

namespace {

bool IsCsiFinal(unsigned char b) { return b >= 0x40 && b <= 0x7f; }

// Length of a complete, valid UTF-8 character of two or more bytes at the start of s, or 0.
std::size_t MultiByteChar(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b >= 0xc2 && b <= 0xdf   ? 2
                  : b >= 0xe0 && b <= 0xef ? 3
                  : b >= 0xf0 && b <= 0xf4 ? 4
                                           : 0;
  if (n == 0 || s.size() < n || !IsValidUtf8(s.substr(0, n))) return 0;
  return n;
}

// xterm's form of a modified key, CSI 27 ; mods ; key ~, without a number in each of its
// three places.
bool ModifiedKeyWithoutItsNumbers(std::string_view params) {
  std::size_t semi = params.find(';');
  std::string_view first = params.substr(0, std::min(semi, params.find(':')));
  std::size_t lead = first.find_first_not_of('0');
  if (lead == std::string_view::npos || first.substr(lead) != "27") return false;
  for (int i = 0; i < 2; ++i) {
    if (semi == std::string_view::npos) return true;
    params.remove_prefix(semi + 1);
    semi = params.find(';');
    if (params.substr(0, semi).find_first_of("0123456789") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<CsiRun> NextCsi(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t intro = b == 0x1b && i + 1 < s.size() && s[i + 1] == '[' ? 2 : b == 0x9b ? 1 : 0;
    if (intro == 0) {
      std::size_t n = b >= 0x80 ? MultiByteChar(s.substr(i)) : 0;
      i += n ? n : 1;
      continue;
    }
    CsiRun run{i, i + intro};
    std::size_t digits = 0;
    while (run.end < s.size() && !IsCsiFinal(static_cast<unsigned char>(s[run.end]))) {
      auto c = static_cast<unsigned char>(s[run.end]);
      // Intermediate bytes, bytes that have no place in a sequence at all, and the private
      // markers anywhere but first.
      if (c <= 0x2f || c >= 0x80 || (c >= 0x3c && c <= 0x3f && run.end > i + intro))
        run.intermediate = true;
      digits = c >= '0' && c <= '9' ? digits + 1 : 0;
      if (digits > kMaxCsiDigits) run.huge_number = true;
      ++run.end;
    }
    if (run.end < s.size()) {
      char final = s[run.end];
      if (final == '~' || final == 'u') {
        std::string_view params = s.substr(i + intro, run.end - i - intro);
        if (!params.empty() && params[0] >= '<' && params[0] <= '?') params.remove_prefix(1);
        std::string_view first = params.substr(0, params.find(';'));
        run.no_number = first.find_first_of("0123456789") == std::string_view::npos;
        if (final == '~' && ModifiedKeyWithoutItsNumbers(params)) run.no_number = true;
      }
      run.complete = true;
      ++run.end;
      if (run.end - run.begin == intro + 1 && s[run.end - 1] == 'M') {
        if (s.size() - run.end < 3) run.complete = false;
        run.end = std::min(s.size(), run.end + 3);
      }
    }
    return run;
  }
  return std::nullopt;
}

std::string DropBadCsi(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t plain = 0;
  for (auto run = NextCsi(bytes); run; run = NextCsi(bytes, run->end)) {
    out.append(bytes.substr(plain, run->begin - plain));
    if (!run->Dropped()) {
      out.append(bytes.substr(run->begin, run->end - run->begin));
    } else {
      // The Escs just before it go too (Alt with it): one left would begin a sequence with
      // what follows.
      for (std::size_t i = run->begin; i > plain && bytes[i - 1] == '\x1b'; --i) out.pop_back();
    }
    plain = run->end;
  }
  out.append(bytes.substr(plain));
  return out;
}

std::size_t UnfinishedTail(std::string_view bytes) {
  std::size_t tail = bytes.size() - CompletePrefix(bytes);
  std::size_t plain = 0;
  for (auto run = NextCsi(bytes); run; run = NextCsi(bytes, run->end)) {
    if (!run->complete) tail = std::max(tail, run->end - run->begin);
    plain = run->end;
  }
  // Escs outside any sequence may begin one, each Alt with the next.
  std::size_t escs = 0;
  while (bytes.size() - escs > plain && bytes[bytes.size() - escs - 1] == '\x1b') ++escs;
  tail = std::max(tail, escs);
  return tail;
}

CsiRest RestOfCsi(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (IsCsiFinal(static_cast<unsigned char>(bytes[i]))) return {i + 1, true};
  }
  return {bytes.size(), false};
}

}  // namespace quadrel::term
