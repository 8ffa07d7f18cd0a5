#pragma once
// Reading a recording (recording.h), plain or gzip. The file is hostile: every number is
// checked, and what the reader keeps is bounded by ReadLimits, whatever the file claims.
// Errors say where the file broke: "line N: what was wrong".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/replay/recording.h"

namespace quadrel::replay {

struct ReadLimits {
  std::size_t max_file_bytes = 64u << 20;   // as stored (compressed or not)
  std::size_t max_text_bytes = 256u << 20;  // once decompressed
  std::size_t max_line_bytes = 1u << 20;    // a playfield update
  std::size_t max_other_line_bytes = 128u << 10;
  std::size_t max_playfields = 1'000'000;  // frames over the whole recording
  std::size_t max_cells = 32u << 20;       // cells over all frames
  std::size_t max_players = 1024;          // distinct players named or reported
  std::size_t max_garbage = 1'000'000;
  std::size_t max_name_bytes = 256;
};

// Longest time a recording may give: a week, in milliseconds.
inline constexpr std::int64_t kMaxTime = 7LL * 24 * 3600 * 1000;

std::expected<Recording, Error> ParseRecording(std::string_view data,
                                               const ReadLimits& limits = {});
// The file's contents through ParseRecording; errors start with the file's name.
std::expected<Recording, Error> ReadRecordingFile(const std::filesystem::path& path,
                                                  const ReadLimits& limits = {});

}  // namespace quadrel::replay
