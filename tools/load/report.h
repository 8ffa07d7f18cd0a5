#pragma once
// What one run against one target measured, and how the tool prints it: a table for people
// and one machine-readable line per target.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/load/stats.h"

namespace quadrel::load {

struct Result {
  std::string target;
  int players = 0, games = 0, joined = 0, unexpected = 0;
  Samples::Summary lateness, stuck_lateness, garbage, lag;
  double seconds = 0, cpu_cores = 0, cpu_us_per_player_second = 0;
  double rss_peak_kb_per_player = 0, rss_start_mb = 0, rss_end_mb = 0, rss_peak_mb = 0;
  double in_mb_s = 0, out_mb_s = 0;
  double tool_cores = 0;  // the tool's own CPU while measuring
  int tool_nice = 0;      // of its io threads
  int tool_threads = 0;
  bool tool_shared_io = false;
  std::int64_t pieces = 0, garbage_rows = 0;
  int churned = 0;              // games ended and replaced
  std::int64_t chat_lines = 0;  // chat lines the bots sent while measuring
  int exit_status = 0;          // of the target
  std::string stuck;            // what happened to the peers that stop reading
  int spectators = 0;           // spectators watching the first game while measuring
  int stuck_spectators = 0;     // of them, those that never read
  std::string settled;          // churn: the server's totals after the bots have gone
  std::string leak_check;       // what the live server's leak check said
  std::string sanitizer;
  bool ok = false;
};

void PrintTable(const std::vector<Result>& results);
// ratio: the target's CPU per player-second over the relay floor's (0 when not measured).
void PrintMachineLine(const Result& r, double ratio);

}  // namespace quadrel::load
