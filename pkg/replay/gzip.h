#pragma once
// gzip streams (zlib) for recordings: texts compressed as members of a stream (a file of
// several members is one gzip stream to every reader), and streams read back bounded on the
// way out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quadrel::replay {

// True when data starts as a gzip stream does.
bool IsGzip(std::string_view data);

// One gzip stream of data at the level (zlib's 1 to 9).
std::string Gzip(std::string_view data, int level = 6);

// What a gzip stream holds (its members one after another), at most max_out bytes of it. On
// a damaged stream (cut short, corrupt, longer than max_out, or followed by bytes that do not
// start a member) text holds what came out before the damage and error says what it was.
struct Gunzipped {
  std::string text;
  std::optional<Error> error;
};
Gunzipped Gunzip(std::string_view data, std::size_t max_out);

// Appends data compressed as one gzip member to out. The compressor is kept per thread and
// level, so that a writer compressing chunk after chunk does not make one each time.
void AppendGzipMember(std::string_view data, int level, std::string& out);

}  // namespace quadrel::replay
