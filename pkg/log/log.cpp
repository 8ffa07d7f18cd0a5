#include "pkg/log/log.h"

#include <algorithm>

#include <utf8proc.h>

namespace quadrel::game {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t LogSequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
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

// The code point of the well-formed sequence of n bytes at s[i].
char32_t CodePoint(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  if (n == 1) return b(0);
  if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The controls that reorder the text around them on a terminal, and the separators that
// some viewers show as a line break.
bool IsLayoutControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Characters whose width a terminal cannot be sure of: noncharacters and code points that
// Unicode has not assigned.
bool IsUnassigned(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
         utf8proc_category(cp) == UTF8PROC_CATEGORY_CN;
}

}  // namespace

std::string EscapeLogLine(std::string_view line, std::size_t max_bytes) {
  std::string out;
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
    } else if (c == '\\') {
      out.append("\\\\");
      ++i;
    } else if (n == 1) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const char32_t cp = CodePoint(line, i, n);
      if ((cp >= 0x80 && cp <= 0x9F) || IsLayoutControl(cp) || IsUnassigned(cp)) {
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp))
                           : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(line.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

std::string CutLogText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t keep = max_bytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out.append("...");
  return out;
}

std::shared_ptr<LogQueue> LogQueue::New(std::shared_ptr<clock::Clock> executor, Printer printer,
                                        std::size_t limit, std::size_t byte_budget) {
  return std::make_shared<LogQueue>(std::move(executor), std::move(printer), limit, byte_budget);
}

std::shared_ptr<LogQueue> LogQueue::Threaded(Printer printer, std::size_t limit,
                                             std::size_t byte_budget) {
  auto q = std::make_shared<LogQueue>(nullptr, std::move(printer), limit, byte_budget);
  // The thread owns the queue while it runs: a printer left stuck by Shutdown still has
  // everything it touches.
  q->thread_ = std::thread([q] { q->PrinterLoop(); });
  return q;
}

std::shared_ptr<LogQueue> LogQueue::ThreadedBatches(BatchPrinter printer, std::size_t limit,
                                                    std::size_t byte_budget) {
  auto q = std::make_shared<LogQueue>(nullptr, nullptr, limit, byte_budget);
  q->batch_printer_ = std::move(printer);
  q->thread_ = std::thread([q] { q->PrinterLoop(); });
  return q;
}

LogQueue::LogQueue(std::shared_ptr<clock::Clock> executor, Printer printer, std::size_t limit,
                   std::size_t byte_budget)
    : executor_(std::move(executor)),
      printer_(std::move(printer)),
      limit_(limit),
      byte_budget_(byte_budget) {}

LogQueue::~LogQueue() {
  // Only reached once the printer thread has let go of the queue (joined, or never made);
  // a detached one holds its own reference.
  if (thread_.joinable()) thread_.detach();
}

void LogQueue::Put(std::string line) {
  std::lock_guard lock(mu_);
  if (stopping_ || pending_.size() + printing_ >= limit_ ||
      pending_bytes_ + line.size() > byte_budget_) {
    ++dropped_;
    return;
  }
  pending_bytes_ += line.size();
  pending_.push_back(std::move(line));
  if (!executor_) {
    // Only an idle printer needs waking; one that gathers or prints takes this line too.
    if (printer_idle_) cv_.notify_one();
    return;
  }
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
      pending_bytes_ = 0;
    }
    // Printed outside the lock: the printer may be slow, Put must not wait for it.
    for (const auto& line : batch) printer_(line);
  }
}

void LogQueue::PrinterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    printer_idle_ = true;
    cv_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    printer_idle_ = false;
    if (pending_.empty()) break;  // stopping, and everything printed
    // Lines logged in the next moment share this wake-up: at thousands of players a line
    // every millisecond would otherwise wake this thread, and a core, for each.
    cv_.wait_for(lock, kGather, [this] { return stopping_; });
    std::deque<std::string> batch;
    batch.swap(pending_);
    printing_ = batch.size();
    lock.unlock();
    if (batch_printer_) {
      batch_printer_(batch);
      std::size_t bytes = 0;
      for (const auto& line : batch) bytes += line.size();
      lock.lock();
      printing_ = 0;
      pending_bytes_ -= bytes;
      cv_.notify_all();
      continue;
    }
    for (auto& line : batch) {
      printer_(line);
      lock.lock();
      --printing_;
      pending_bytes_ -= line.size();
      lock.unlock();
    }
    lock.lock();
    cv_.notify_all();
  }
  cv_.notify_all();
}

std::uint64_t LogQueue::Shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (executor_ || !thread_.joinable()) return dropped_;
  stopping_ = true;
  cv_.notify_all();
  const bool done = cv_.wait_for(lock, wait, [this] { return pending_.empty() && printing_ == 0; });
  if (!done) {
    // The output is stuck: what it has not taken yet is given up.
    dropped_ += pending_.size() + printing_;
    pending_.clear();
    lock.unlock();
    thread_.detach();
    lock.lock();
    return dropped_;
  }
  lock.unlock();
  thread_.join();
  lock.lock();
  return dropped_;
}

}  // namespace quadrel::game
