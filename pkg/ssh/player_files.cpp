#include "pkg/ssh/player_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/ssh/launch.h"

namespace quadrel::game::ssh {

namespace {

// A configuration bigger than this was not written by the client; its name is not looked at.
constexpr std::uintmax_t kMaxConfigBytes = 256 * 1024;

// 64 hexadecimal digits and ".yaml", as PlayerConfigName makes them.
bool PlayerFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".yaml";
  if (name.size() != 64 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.end() - kSuffix.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

PlayerFiles::PlayerFiles(std::string dir, int max_files, LogSink log)
    : dir_(std::move(dir)), max_files_(max_files), log_(std::move(log)) {}

std::expected<PlayerFiles::Claim, Error> PlayerFiles::Take(std::string_view key_sha256) {
  Claim claim;
  claim.path = (std::filesystem::path(dir_) / PlayerConfigName(key_sha256)).string();
  std::lock_guard lock(mu_);
  // The client insists that a configuration it is pointed at exists.
  int fd = ::open(claim.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    constexpr std::string_view kEmpty = "{}\n";
    [[maybe_unused]] auto n = ::write(fd, kEmpty.data(), kEmpty.size());
    ::close(fd);
    claim.created = true;
  } else if (errno != EEXIST) {
    return std::unexpected(Errorf("failed to make {}: {}", claim.path, std::strerror(errno)));
  } else if (::utimensat(AT_FDCWD, claim.path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(Errorf("failed to use {}: {}", claim.path, std::strerror(errno)));
  }
  ++held_[claim.path];
  if (claim.created) TrimL();
  return claim;
}

void PlayerFiles::Release(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = held_.find(path);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

int PlayerFiles::Count() const {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (PlayerFileName(it->path().filename().string())) ++n;
  }
  return n;
}

void PlayerFiles::TrimL() {
  struct File {
    std::filesystem::file_time_type used;
    std::string path;
  };
  std::vector<File> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!PlayerFileName(it->path().filename().string())) continue;
    std::error_code time_ec;
    auto used = it->last_write_time(time_ec);
    if (!time_ec) files.push_back({used, it->path().string()});
  }
  if (files.size() <= static_cast<std::size_t>(max_files_)) return;
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.used < b.used; });
  std::size_t excess = files.size() - static_cast<std::size_t>(max_files_);
  int removed = 0;
  for (const auto& f : files) {
    if (excess == 0) break;
    if (held_.contains(f.path)) continue;  // in play: kept, the cap waits
    std::error_code remove_ec;
    if (std::filesystem::remove(f.path, remove_ec)) {
      ++removed;
      --excess;
    }
  }
  if (removed > 0 && log_) {
    log_(fmt::format("SSH: removed {} least recently used player file{} (keeping at most {})",
                     removed, removed == 1 ? "" : "s", max_files_));
  }
}

std::string SavedName(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxConfigBytes) return "";
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root.IsMap()) return "";
    YAML::Node name = root["name"];
    if (!name || !name.IsScalar()) return "";
    return name.as<std::string>();
  } catch (const YAML::Exception&) {
    return "";
  }
}

}  // namespace quadrel::game::ssh
