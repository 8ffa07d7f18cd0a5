#pragma once
// One match's recording on its way to disk: lines gathered in memory and written in chunks of
// kChunkBytes to a temporary file beside the final one, each chunk a gzip member of its own
// when the first chunk showed that compressing pays (else all of them plain), and the file
// renamed to its final name at the end. Nothing is read back or compressed twice, and a
// match keeps at most one chunk in memory. A crash leaves only a temporary name
// (kTempPrefix...), which RecordingDir sweeps at start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quadrel::replay {

// Temporary files start with this; finished ones end with kPlainSuffix or kGzipSuffix.
inline constexpr std::string_view kTempPrefix = ".quadrel-recording-";
inline constexpr std::string_view kPlainSuffix = ".jsonl";
inline constexpr std::string_view kGzipSuffix = ".jsonl.gz";

struct FinishedFile {
  std::filesystem::path path;
  std::string name;  // the file name alone
  std::uint64_t bytes = 0;
};

inline constexpr std::size_t kChunkBytes = 32 * 1024;

class MatchFile {
 public:
  // A temporary file in dir for the recording that will be named name + suffix, compressed
  // at level (zlib's 1 to 9; 0: never).
  static std::expected<std::unique_ptr<MatchFile>, Error> Create(const std::filesystem::path& dir,
                                                                 std::string name, int level);
  ~MatchFile();  // abandons an unfinished file
  MatchFile(const MatchFile&) = delete;
  MatchFile& operator=(const MatchFile&) = delete;

  std::expected<void, Error> Append(std::string_view text);
  // The parts one after another.
  std::expected<void, Error> Append(std::span<const std::string_view> parts);
  // Bytes appended so far, as the recording's text.
  std::uint64_t Bytes() const { return bytes_; }
  // What the file takes at most if it ended now: written plus gathered.
  std::uint64_t Footprint() const { return written_ + chunk_.size(); }
  // Writes the rest, closes the file and renames it to its final name.
  std::expected<FinishedFile, Error> Finish();
  // Removes the temporary file.
  void Abandon();

 private:
  enum class Mode { kUndecided, kPlain, kGzip };
  MatchFile(std::filesystem::path dir, std::string name, int fd, int level);
  std::expected<void, Error> WriteChunk();
  std::expected<void, Error> WriteAll(std::string_view data);

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path temp_;
  int fd_ = -1;
  const int level_;
  Mode mode_ = Mode::kUndecided;
  std::string chunk_;
  std::uint64_t bytes_ = 0;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace quadrel::replay
