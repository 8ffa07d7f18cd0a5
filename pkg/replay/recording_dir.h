#pragma once
// The directory of recordings under a cap on its size: leftover temporary files of a crash
// swept at start, the finished recordings indexed oldest first, and the oldest removed
// whenever the total would pass the cap. Only names of recordings (match_file.h) are ever
// counted or removed: other files in the directory are left alone.
//
// Not thread-safe: one writer thread owns it.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quadrel::replay {

// 1 GiB: about a day of 2,500 matches of four at once, compressed.
inline constexpr std::uint64_t kDefaultRecordCap = 1ULL << 30;

struct StoredRecording {
  std::string name;
  std::uint64_t bytes = 0;
};

class RecordingDir {
 public:
  // Creates the directory when missing.
  static std::expected<RecordingDir, Error> Open(std::filesystem::path dir, std::uint64_t cap);

  const std::filesystem::path& Dir() const { return dir_; }
  std::uint64_t Cap() const { return cap_; }
  // The finished recordings' bytes.
  std::uint64_t TotalBytes() const { return total_; }
  std::size_t Count() const { return files_.size(); }
  // Temporary files removed by Open.
  std::size_t Swept() const { return swept_; }

  // A recording just finished, counted as the newest; then the oldest are removed until the
  // total plus pending (the bytes of recordings still being written) fits under the cap. Gives
  // the names removed.
  std::vector<std::string> Add(std::string name, std::uint64_t bytes, std::uint64_t pending = 0);
  // Removes the oldest until total plus pending fits.
  std::vector<std::string> Trim(std::uint64_t pending);
  // The newest n, newest first.
  std::vector<StoredRecording> Recent(std::size_t n) const;

 private:
  RecordingDir(std::filesystem::path dir, std::uint64_t cap) : dir_(std::move(dir)), cap_(cap) {}

  std::filesystem::path dir_;
  std::uint64_t cap_;
  std::deque<StoredRecording> files_;  // oldest first
  std::uint64_t total_ = 0;
  std::size_t swept_ = 0;
};

// True for a finished recording's file name.
bool IsRecordingName(std::string_view name);

}  // namespace quadrel::replay
