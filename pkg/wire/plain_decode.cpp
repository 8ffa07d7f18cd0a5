/*
 * Matches a playfield report against one fixed layout in a single pass, building the record as the
 * pointer moves along. Each entry's text goes to mino::ReadPlainMatrix, which tells how many bytes
 * it used. Any mismatch drops the partly built record and returns nullopt, leaving the line itself
 * untouched for another reader.
 */
#include "pkg/wire/plain_decode.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"

namespace quadrel::game {

std::optional<DecodedLine> PlainReport(std::string_view line, const DecodeLimits& limits) {
  static_assert(static_cast<int>(Command::UpdateMatrix) == 12, "the code in kHead");
  constexpr std::string_view kHead = R"({"cmd":12,"Data":{"m":{)";
  constexpr std::string_view kTail = "}}";  // Data, envelope
  // A report with a source player has "sp" before "m", so it fails this test and is left to the
  // other readers.
  if (!line.starts_with(kHead) ||
      (limits.skip_data & (1u << static_cast<int>(Command::UpdateMatrix)))) {
    return std::nullopt;
  }
  const char* p = line.data() + kHead.size();
  const char* const end = line.data() + line.size();
  GameCommandUpdateMatrix c;
  boost::container::small_vector<std::int32_t, 4> ids;
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return std::nullopt;
      const char* digits = ++p;
      std::int32_t id = 0;
      for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        if (p - digits == 9) return std::nullopt;  // a tenth digit could pass 32 bits
        id = id * 10 + (*p - '0');
      }
      // Takes 0 and 10 but not 07 or an empty identifier.
      if (p == digits || (p - digits > 1 && *digits == '0')) return std::nullopt;
      if (end - p < 2 || p[0] != '"' || p[1] != ':') return std::nullopt;
      p += 2;
      // A repeated identifier keeps its first place with its last value: the tree's rule.
      // Past a game's crowd the general path is cheaper than this search.
      if (ids.size() == 64 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return std::nullopt;
      }
      ids.push_back(id);
      std::shared_ptr<mino::Matrix> m;
      if (end - p >= 4 && std::string_view(p, 4) == "null") {
        p += 4;
      } else {
        std::size_t used = 0;
        m = mino::ReadPlainMatrix(std::string_view(p, static_cast<std::size_t>(end - p)), used);
        if (!m) return std::nullopt;
        p += used;
      }
      // Entries past the limit are still read and checked, then dropped, so a malformed one still
      // gives nullopt.
      if (c.Matrixes.size() < limits.max_playfields) c.Matrixes.emplace(id, std::move(m));
      if (p == end) return std::nullopt;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p++ != ',') return std::nullopt;
    }
  }
  // Nothing may follow the last brace, not even a newline.
  if (std::string_view(p, static_cast<std::size_t>(end - p)) != kTail) return std::nullopt;
  return DecodedLine(GameCommandAny(std::move(c)));
}

}  // namespace quadrel::game
