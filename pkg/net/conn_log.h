#pragma once
// A connection's own log lines ("unknown serverconn command ..."), limited per connection so
// that a peer repeating bad lines cannot flood the log.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/clock/clock.h"

namespace quadrel::game {

class ConnLog {
 public:
  // Must not block; gets the lines as they are (a peer's text in them unescaped). Null:
  // standard error, with the local date and time in front and the line escaped.
  using Sink = std::function<void(std::string_view)>;

  ConnLog(Sink sink, std::size_t burst, clock::Duration window);

  // At most burst lines per window reach the sink; the rest are counted, and the count is
  // written (naming player) before the first line of a later window. Without a time (a
  // connection without clock) every line goes out. The sink runs without the lock held.
  void Put(std::string_view line, std::optional<clock::TimePoint> now, std::int32_t player);

 private:
  void Write(std::string_view text) const;

  Sink sink_;
  std::size_t burst_;
  clock::Duration window_;
  std::mutex mu_;
  clock::TimePoint window_start_{};
  std::size_t lines_in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace quadrel::game
