/*
 * Prints load results for two readers: an aligned table with warnings for people, and one JSON
 * object per call for scripts. PrintTable takes the results together and PrintMachineLine takes
 * one, and both ask ToolLagged, so the warning and the tool_lagged field cannot disagree. Nothing
 * is kept between calls.
 */
#include "tools/load/report.h"

#include <cstdio>

namespace quadrel::load {
namespace {

// The tool's own lag hides in the lateness it reports: past a tenth of the lateness target
// the lateness figures say more about the tool than about the target.
constexpr double kToolLagLimitMs = 1.0;
// The comparison is strict: a p99 of exactly 1.00 ms passes, 1.01 ms counts as lagged.
bool ToolLagged(const Result& r) { return r.lag.p99 > kToolLagLimitMs; }

}  // namespace

void PrintTable(const std::vector<Result>& results) {
  // The widths here must match those of the row format below, or the headings drift off their
  // figures. The longest target name the runner gives, server+, just fills its 7 columns.
  std::printf("%-7s %7s %6s %7s %8s %8s %8s %8s %8s %6s %7s %9s %9s %8s %8s %8s %8s %10s\n",
              "target", "players", "games", "joined", "late.p50", "late.p99", "late.max",
              "garb.p50", "garb.p99", "drops", "cores", "us/pl.s", "KB/player", "in.MB/s",
              "out.MB/s", "lag.p99", "lag.max", "tool.cores");
  for (const auto& r : results) {
    std::printf(
        "%-7s %7d %6d %7d %8.2f %8.2f %8.2f %8.1f %8.1f %6d %7.3f %9.2f %9.1f %8.2f %8.2f %8.2f "
        "%8.2f %10.2f\n",
        r.target.c_str(), r.players, r.games, r.joined, r.lateness.p50, r.lateness.p99,
        r.lateness.max, r.garbage.p50, r.garbage.p99, r.unexpected, r.cpu_cores,
        r.cpu_us_per_player_second, r.rss_peak_kb_per_player, r.in_mb_s, r.out_mb_s, r.lag.p99,
        r.lag.max, r.tool_cores);
  }
  std::printf(
      "(lateness and garbage in ms; lag: the tool's own event loop, ms; tool.cores: its CPU)\n");
  // A second pass, so that the warnings follow the table instead of splitting its rows.
  for (const auto& r : results) {
    if (ToolLagged(r)) {
      std::printf(
          "%s: THE TOOL LAGGED (its lag p99 %.2f ms > %.1f ms): the lateness figures are "
          "the tool's as much as the target's\n",
          r.target.c_str(), r.lag.p99, kToolLagLimitMs);
    }
  }
}

void PrintMachineLine(const Result& r, double ratio) {
  // The target's name goes into the JSON unescaped, so it must hold no quote or backslash. The
  // 64-bit counts are cast to match %lld.
  std::printf(
      "RESULT {\"target\":\"%s\",\"players\":%d,\"games\":%d,\"joined\":%d,\"seconds\":%.1f,"
      "\"late_p50_ms\":%.3f,\"late_p99_ms\":%.3f,\"late_max_ms\":%.3f,\"garbage_p50_ms\":%.1f,"
      "\"garbage_p99_ms\":%.1f,\"unexpected_disconnects\":%d,\"cpu_cores\":%.4f,"
      "\"cpu_us_per_player_second\":%.3f,\"rss_peak_mb\":%.1f,\"rss_kb_per_player\":%.2f,"
      "\"in_mb_s\":%.3f,\"out_mb_s\":%.3f,\"tool_lag_p99_ms\":%.3f,\"tool_lag_max_ms\":%.3f,"
      "\"tool_cores\":%.3f,\"tool_threads\":%d,\"tool_shared_io\":%s,\"tool_nice\":%d,\"tool_"
      "lagged\":%s,\"pieces\":%lld,\"garbage_rows\":%lld,\"cpu_ratio_to_floor\":%.3f}\n",
      r.target.c_str(), r.players, r.games, r.joined, r.seconds, r.lateness.p50, r.lateness.p99,
      r.lateness.max, r.garbage.p50, r.garbage.p99, r.unexpected, r.cpu_cores,
      r.cpu_us_per_player_second, r.rss_peak_mb, r.rss_peak_kb_per_player, r.in_mb_s, r.out_mb_s,
      r.lag.p99, r.lag.max, r.tool_cores, r.tool_threads, r.tool_shared_io ? "true" : "false",
      r.tool_nice, ToolLagged(r) ? "true" : "false", static_cast<long long>(r.pieces),
      static_cast<long long>(r.garbage_rows), ratio);
}

}  // namespace quadrel::load
