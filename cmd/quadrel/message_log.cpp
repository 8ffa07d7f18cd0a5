/*
 * Puts a local date and time in front of a text.
 */
#include "cmd/quadrel/message_log.h"

#include <ctime>

#include <fmt/format.h>

namespace quadrel::client {

std::string StampedLine(clock::WallTime when, std::string_view text) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);  // thread-safe, unlike localtime
  // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     text);
}

}  // namespace quadrel::client
