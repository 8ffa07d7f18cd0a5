/*
 * Turns log texts into stamped, escaped lines and puts them on standard error. Both printers read
 * the clock when they are called, not when a text was queued, and pass finished bytes to the write
 * function they were given. WriteStderr may block until everything is out, while TryWriteStderr
 * gives up at once.
 */
#include "cmd/quadrel-server/log_printer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace quadrel::server {

std::string LocalTimestamp(clock::WallTime t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  // to_time_t may round; floor so the stamp never runs ahead of the wall clock.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  // Broken-down local fields go into a local tm, so threads that print at the same time share no
  // buffer.
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string TimestampedLine(clock::WallTime t, std::string_view text) {
  return LocalTimestamp(t) + " " + game::EscapeLogLine(text) + "\n";
}

game::LogQueue::Printer TimestampPrinter(std::shared_ptr<clock::Clock> clock,
                                         std::function<void(std::string_view)> write) {
  return [clock = std::move(clock), write = std::move(write)](const std::string& text) {
    write(TimestampedLine(clock->WallNow(), text));
  };
}

game::LogQueue::BatchPrinter TimestampBatchPrinter(std::shared_ptr<clock::Clock> clock,
                                                   std::function<void(std::string_view)> write) {
  return
      [clock = std::move(clock), write = std::move(write)](const std::deque<std::string>& lines) {
        // One reading of the clock serves the whole batch, so its lines carry the same second.
        const std::string stamp = LocalTimestamp(clock->WallNow());
        std::string out;
        for (const auto& text : lines) {
          out += stamp;
          out += ' ';
          out += game::EscapeLogLine(text);
          out += '\n';
        }
        write(out);
      };
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      // An interrupted call wrote nothing and is repeated; after any other error the rest of the
      // text is dropped.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool TryWriteStderr(std::string_view text) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  // The zero timeout makes poll answer at once instead of waiting for room.
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  return ::write(STDERR_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace quadrel::server
