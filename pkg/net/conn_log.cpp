/*
 * Counts a connection's timed log lines per window under the lock, then writes those within the
 * burst, outside it, to the sink or standard error.
 */
#include "pkg/net/conn_log.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/log/log.h"

namespace quadrel::game {

ConnLog::ConnLog(Sink sink, std::size_t burst, clock::Duration window)
    : sink_(std::move(sink)), burst_(burst), window_(window) {}

void ConnLog::Put(std::string_view line, std::optional<clock::TimePoint> now, std::int32_t player) {
  std::uint64_t suppressed = 0;
  if (now) {
    std::lock_guard lock(mu_);
    // A window opens with the first line after the last one ran out, not on a fixed grid.
    if (lines_in_window_ == 0 || *now - window_start_ >= window_) {
      window_start_ = *now;
      lines_in_window_ = 0;
    }
    if (lines_in_window_ >= burst_) {
      ++suppressed_;
      return;
    }
    ++lines_in_window_;
    // With a burst of 3, five lines in one window leave 2 here for the next window's first line to
    // report and reset.
    suppressed = std::exchange(suppressed_, 0);
  }
  if (suppressed > 0) {
    Write(
        fmt::format("{} log lines of the connection of player {} suppressed", suppressed, player));
  }
  Write(line);
}

void ConnLog::Write(std::string_view text) const {
  if (sink_) return sink_(text);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = fmt::format("{} {}\n", stamp, EscapeLogLine(text));
  // One call for the whole line, as stdio locks the stream per call: lines from several threads do
  // not mix.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace quadrel::game
