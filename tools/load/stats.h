#pragma once
// Figures of a load run: samples with percentiles, and what the operating system says about
// a process (CPU time, resident memory).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quadrel::load {

// Thread-safe collection of samples (microseconds). Spread over shards by thread, so that
// the tool's io threads do not queue on one lock (nor wait out one vector's growth).
class Samples {
 public:
  void Add(std::int64_t us);
  void Clear();
  struct Summary {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
  };
  Summary Summarise() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::int64_t> us;
  };
  mutable std::array<Shard, kShards> shards_;
};

struct ProcSample {
  bool ok = false;
  double cpu_seconds = 0;      // user + system
  std::int64_t rss_bytes = 0;  // VmRSS
};
ProcSample SampleProcess(pid_t pid);

}  // namespace quadrel::load
