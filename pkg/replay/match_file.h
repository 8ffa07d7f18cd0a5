#pragma once
// One match's recording on its way to disk: lines appended to a temporary file beside the
// final one, then compressed when that makes it smaller and renamed to its final name. A
// crash leaves only a temporary name (kTempPrefix...), which RecordingDir sweeps at start.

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

class MatchFile {
 public:
  // A temporary file in dir for the recording that will be named name + suffix.
  static std::expected<std::unique_ptr<MatchFile>, Error> Create(const std::filesystem::path& dir,
                                                                 std::string name);
  ~MatchFile();  // abandons an unfinished file
  MatchFile(const MatchFile&) = delete;
  MatchFile& operator=(const MatchFile&) = delete;

  std::expected<void, Error> Append(std::string_view text);
  // The parts one after another, in one system call (at most 8 parts).
  std::expected<void, Error> Append(std::span<const std::string_view> parts);
  // Bytes appended so far.
  std::uint64_t Bytes() const { return bytes_; }
  // Closes the file, compresses it at level (0: never) when that is smaller, and renames the
  // smaller to the final name; the other is removed.
  std::expected<FinishedFile, Error> Finish(int level);
  // Removes the temporary file.
  void Abandon();

 private:
  MatchFile(std::filesystem::path dir, std::string name, int fd);

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace quadrel::replay
