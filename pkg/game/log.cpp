#include "pkg/game/log.h"

namespace quadrel::game {

std::string EscapeLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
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
