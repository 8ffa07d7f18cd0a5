/*
 * Makes log lines harmless to a terminal and hands them to a printer without making the caller
 * wait. EscapeLogLine rewrites control characters and malformed UTF-8 as visible escapes and cuts
 * long lines. LogQueue collects lines under a mutex and posts one drain at a time to its executor,
 * which prints them in order.
 */
#include "pkg/game/log.h"

#include <algorithm>

namespace quadrel::game {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t LogSequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  // Checks the bound before reading, so a sequence cut off by the end of the line is rejected
  // without reading past it.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by less than A0 is overlong; ED followed by A0 or more is a surrogate.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string EscapeLogLine(std::string_view line, std::size_t max_bytes) {
  std::string out;
  // A character or escape begun at max_bytes - 1 adds at most 6 bytes, 5 over the limit, and the
  // dots add 3: hence 8.
  out.reserve(std::min(line.size(), max_bytes) + 8);
  std::size_t i = 0;
  while (i < line.size()) {
    if (out.size() >= max_bytes) {
      out.append("...");
      break;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const std::size_t n = LogSequenceLength(line, i);
    if (c < 0x20 || c == 0x7f || n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(line[i + 1]));  // C1
      i += 2;
    } else {
      out.append(line.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::shared_ptr<LogQueue> LogQueue::New(std::shared_ptr<clock::Clock> executor, Printer printer,
                                        std::size_t limit) {
  return std::make_shared<LogQueue>(std::move(executor), std::move(printer), limit);
}

LogQueue::LogQueue(std::shared_ptr<clock::Clock> executor, Printer printer, std::size_t limit)
    : executor_(std::move(executor)), printer_(std::move(printer)), limit_(limit) {}

void LogQueue::Put(std::string line) {
  std::lock_guard lock(mu_);
  // The new line is dropped, not the oldest. Lines already taken by Drain no longer count.
  if (pending_.size() >= limit_) {
    ++dropped_;
    return;
  }
  pending_.push_back(std::move(line));
  if (scheduled_) return;
  scheduled_ = true;
  executor_->Post([self = shared_from_this()] { self->Drain(); });
}

LogSink LogQueue::Sink() {
  return [self = shared_from_this()](std::string line) { self->Put(std::move(line)); };
}

std::uint64_t LogQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogQueue::Drain() {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        // Cleared under the same lock that found the queue empty, so a later Put posts a new drain
        // and no line is stranded.
        scheduled_ = false;
        return;
      }
      batch.swap(pending_);
    }
    // Printed outside the lock: the printer may be slow, Put must not wait for it.
    for (const auto& line : batch) printer_(line);
  }
}

}  // namespace quadrel::game
