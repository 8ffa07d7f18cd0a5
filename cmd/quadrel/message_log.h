#pragma once
// Lines of the message view: each one stamped with the local date and time, separated by
// line feeds (none before the first).

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"

namespace quadrel::client {

// "YYYY-MM-DD HH:MM:SS " in local time, zero-padded, then text.
std::string StampedLine(clock::WallTime when, std::string_view text);

// Orders the lines written from any thread. A leaf lock: nothing else is taken under it
// except the message view's own.
class MessageLog {
 public:
  // Runs write(line) under the log lock with the next line: a line feed unless it is the
  // first line, the stamp and the text.
  template <typename Write>
  void Append(clock::WallTime when, std::string_view text, Write&& write) {
    std::lock_guard lock(mu_);
    std::string line = first_written_ ? "\n" : "";
    first_written_ = true;
    line += StampedLine(when, text);
    write(line);
  }

 private:
  std::mutex mu_;
  bool first_written_ = false;
};

}  // namespace quadrel::client
