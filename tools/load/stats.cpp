/*
 * Collects timings from many threads and sums them up, and reads a process's CPU time and memory
 * from /proc. Add touches only the calling thread's shard, while Clear and Summarise visit the
 * shards in turn, one lock at a time.
 */
#include "tools/load/stats.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

namespace quadrel::load {

void Samples::Add(std::int64_t us) {
  static std::atomic<std::size_t> next_shard{0};
  // Each thread draws its shard once and keeps it for all Samples objects; the seventeenth thread
  // shares the first one's.
  thread_local const std::size_t shard = next_shard++ % kShards;
  Shard& sh = shards_[shard];
  std::lock_guard lock(sh.mu);
  sh.us.push_back(us);
}

void Samples::Clear() {
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    sh.us.clear();
  }
}

Samples::Summary Samples::Summarise() const {
  std::vector<std::int64_t> v;
  for (Shard& sh : shards_) {
    std::lock_guard lock(sh.mu);
    v.insert(v.end(), sh.us.begin(), sh.us.end());
  }
  Summary s;
  s.count = v.size();
  // Leaves the zeros in place; size() - 1 below would wrap around on an empty vector.
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank: ten samples give 0.5 * 9 + 0.5 = 5, the sixth smallest.
    const auto i = static_cast<std::size_t>(q * double(v.size() - 1) + 0.5);
    return double(v[std::min(i, v.size() - 1)]) / 1000.0;
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = double(v.back()) / 1000.0;
  return s;
}

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream f(base + "/stat");
    std::string text;
    if (!std::getline(f, text)) return s;
    // Fields after the command name, which is in parentheses and may hold spaces.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Counting starts at 3 because the process id and name are cut off. Fields 14 and 15 are in
    // clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    s.cpu_seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  {
    std::ifstream f(base + "/status");
    std::string line;
    while (std::getline(f, line)) {
      // The kernel gives this in kB, and stoll skips the leading blanks and stops before the unit.
      // Without such a line rss_bytes stays 0 and ok is still set.
      if (line.rfind("VmRSS:", 0) == 0) s.rss_bytes = std::stoll(line.substr(6)) * 1024;
    }
  }
  s.ok = true;
  return s;
}

}  // namespace quadrel::load
