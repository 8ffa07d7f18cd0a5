/*
 * Holds a directory of finished recordings under a byte cap by deleting from the oldest end. Open
 * scans the disk and builds the index; after that Add and Trim work from files_ and total_ alone,
 * and total_ stays the sum of the indexed sizes. A file finished later is counted only once it is
 * passed to Add.
 */
#include "pkg/replay/recording_dir.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "pkg/replay/match_file.h"

namespace quadrel::replay {

namespace fs = std::filesystem;

bool IsRecordingName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.ends_with(kPlainSuffix) || name.ends_with(kGzipSuffix);
}

std::expected<RecordingDir, Error> RecordingDir::Open(fs::path dir, std::uint64_t cap) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Errorf("cannot create {}: {}", dir.string(), ec.message()));
  if (!fs::is_directory(dir, ec))
    return std::unexpected(Errorf("{} is not a directory", dir.string()));
  RecordingDir out(dir, cap);
  struct Found {
    fs::file_time_type time;
    std::string name;
    std::uint64_t bytes;
  };
  std::vector<Found> found;
  // ec belongs to the walk and fails Open below; fe belongs to one entry, which is merely skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    if (name.starts_with(kTempPrefix)) {
      // A match that was being written when the last run ended: never finished.
      if (fs::remove(it->path(), fe)) ++out.swept_;
      continue;
    }
    if (!IsRecordingName(name)) continue;
    const auto bytes = it->file_size(fe);
    if (fe) continue;
    found.push_back({it->last_write_time(fe), name, bytes});
  }
  if (ec) return std::unexpected(Errorf("cannot list {}: {}", dir.string(), ec.message()));
  // The name breaks ties between equal times, so the removal order does not depend on the listing
  // order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.time, a.name) < std::tie(b.time, b.name);
  });
  for (auto& f : found) {
    out.total_ += f.bytes;
    out.files_.push_back({std::move(f.name), f.bytes});
  }
  // Nothing is trimmed yet: a directory already over the cap stays so until Add or Trim.
  return out;
}

std::vector<std::string> RecordingDir::Add(std::string name, std::uint64_t bytes,
                                           std::uint64_t pending) {
  total_ += bytes;
  files_.push_back({std::move(name), bytes});
  return Trim(pending);
}

std::vector<std::string> RecordingDir::Trim(std::uint64_t pending) {
  std::vector<std::string> removed;
  // With a cap of 100, files of 40, 30 and 20 and 30 pending, 120 is too much; dropping the 40
  // leaves 80. If pending alone exceeds the cap, the index empties, including a recording just
  // added.
  while (!files_.empty() && total_ + pending > cap_) {
    StoredRecording old = std::move(files_.front());
    files_.pop_front();
    total_ -= old.bytes;
    std::error_code ec;
    fs::remove(dir_ / old.name, ec);
    removed.push_back(std::move(old.name));
  }
  return removed;
}

std::vector<StoredRecording> RecordingDir::Recent(std::size_t n) const {
  std::vector<StoredRecording> out;
  for (auto it = files_.rbegin(); it != files_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

}  // namespace quadrel::replay
