#pragma once
// The server log: every line on standard error behind the local date and time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/clock/clock.h"
#include "pkg/log/log.h"

namespace quadrel::server {

// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string LocalTimestamp(clock::WallTime t);

// The timestamp, one space, the text with control characters escaped, and a line feed.
std::string TimestampedLine(clock::WallTime t, std::string_view text);

// A printer for game::LogQueue that stamps each line with the clock's wall time and hands it
// to write (one call per line, so lines never interleave).
game::LogQueue::Printer TimestampPrinter(std::shared_ptr<clock::Clock> clock,
                                         std::function<void(std::string_view)> write);

// The same for a whole batch, stamped once and handed to write in one call.
game::LogQueue::BatchPrinter TimestampBatchPrinter(std::shared_ptr<clock::Clock> clock,
                                                   std::function<void(std::string_view)> write);

// Writes all of text to standard error, retrying short writes.
void WriteStderr(std::string_view text);
// One write of a short text, only when standard error takes it at once; gives whether it
// went out. For the last words of a program whose standard error may be stuck.
bool TryWriteStderr(std::string_view text);

}  // namespace quadrel::server
