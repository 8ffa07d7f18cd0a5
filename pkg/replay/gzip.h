#pragma once
// gzip streams (zlib) for recordings: whole texts in memory, bounded on the way out, and a
// file compressed into another.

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

// What a gzip stream holds, at most max_out bytes of it. On a damaged stream (cut short,
// corrupt, longer than max_out, or followed by other bytes) text holds what came out before
// the damage and error says what it was.
struct Gunzipped {
  std::string text;
  std::optional<Error> error;
};
Gunzipped Gunzip(std::string_view data, std::size_t max_out);

// Compresses the file src into a new file dst (which must not exist); gives dst's size.
std::expected<std::uint64_t, Error> GzipFile(const std::filesystem::path& src,
                                             const std::filesystem::path& dst, int level = 6);

}  // namespace quadrel::replay
