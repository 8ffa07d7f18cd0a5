/*
 * Names session directories after the server process that makes them and removes those whose
 * server is gone. SessionDirTemplate writes the pid and start time into the name, ParseName reads
 * them back, and SweepSessionDirs compares them with what ProcessStartTime finds in /proc now. The
 * template and the parser must therefore change together.
 */
#include "pkg/ssh/session_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quadrel::game::ssh {

namespace {

constexpr std::string_view kPrefix = "quadrel-ssh-";

// "quadrel-ssh-<pid>-<start>-XXXXXX": the pid and start time, or false.
bool ParseName(std::string_view name, pid_t& pid, long long& start) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  auto number = [&name](auto& out) {
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out);
    // The number must be followed by '-', and the end is checked before it is read.
    // "12-345-abcdef" gives 12, then 345, and leaves the six characters "abcdef".
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() ||
        *end != '-') {
      return false;
    }
    name.remove_prefix(static_cast<std::size_t>(end - name.data()) + 1);
    return true;
  };
  return number(pid) && number(start) && name.size() == 6;
}

}  // namespace

long long ProcessStartTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // State is field 3 and the start time field 22 of the whole line.
  for (int i = 3; i < 22; ++i) {
    // Skips the 19 fields from 3 to 21, so the next read is field 22.
    if (!(fields >> field)) return -1;
  }
  long long start = -1;
  if (!(fields >> start)) return -1;
  return start;
}

std::string SessionDirTemplate(const std::string& temp_dir) {
  static const long long start = ProcessStartTime(::getpid());
  return (std::filesystem::path(temp_dir) /
          fmt::format("{}{}-{}-XXXXXX", kPrefix, ::getpid(), start))
      .string();
}

int SweepSessionDirs(const std::string& temp_dir) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    pid_t pid = 0;
    long long start = 0;
    if (!ParseName(it->path().filename().string(), pid, start)) continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link with a matching name is left alone, as are
    // other users' directories.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // The pid alone is not enough, since a later process may have been given the same one.
    if (ProcessStartTime(pid) == start) continue;  // its server runs
    std::error_code remove_ec;
    // remove_all counts every entry it deletes; a directory adds just one here, and none after an
    // error.
    if (std::filesystem::remove_all(it->path(), remove_ec) > 0 && !remove_ec) ++removed;
  }
  return removed;
}

}  // namespace quadrel::game::ssh
