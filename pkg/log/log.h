#pragma once
// Log lines of games and servers: how values are joined into a line, the level rule, and a
// queue whose Put never waits, so that code holding a game's lock can log freely.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "pkg/clock/clock.h"

namespace quadrel::game {

// Log levels: a line logged at level L is kept when the configured level is at least L.
inline constexpr int kLogStandard = 0;
inline constexpr int kLogDebug = 1;
inline constexpr int kLogVerbose = 2;

// Where log lines go. Must not block: it is called with a game's lock held.
using LogSink = std::function<void(std::string)>;

namespace log_detail {

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
std::string Format(const T& v) {
  if constexpr (Text<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (HasString<T>) {
    return std::string(v.String());
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace log_detail

// The values' text forms joined; a space goes between two neighbours only when neither of
// them is a text ("player ", 3 gives "player 3"; 1, 2 gives "1 2").
template <typename... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  // Unused when there are no values.
  [[maybe_unused]] auto append = [&]<typename T>(const T& v) {
    constexpr bool is_text = log_detail::Text<T>;
    if (!first && !is_text && !prev_text) out.push_back(' ');
    out += log_detail::Format(v);
    prev_text = is_text;
    first = false;
  };
  (append(args), ...);
  return out;
}

// The one escaping of every log line, applied once where the line leaves the program (the
// server's printer): C0 controls, DEL and bytes that are not UTF-8 become \xNN, C1 controls
// (U+0080..U+009F), the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), the line and paragraph separators (U+2028, U+2029), the noncharacters
// and the code points Unicode has not assigned \uNNNN (\UNNNNNNNN past U+FFFF), and a
// backslash \\, so that a peer's text can neither break or forge a line of a log file, nor
// reorder or misalign what a terminal shows of it, nor pass typed text off as an escaped
// control. Past
// max_bytes of output the rest is cut (at a character boundary) and "..." appended.
std::string EscapeLogLine(std::string_view line, std::size_t max_bytes = std::string_view::npos);
// The first max_bytes of text, cut at a character boundary, with "..." appended when
// something was cut; nothing escaped (the printer does that). For a peer's text in a line.
std::string CutLogText(std::string_view text, std::size_t max_bytes);
// How much of a peer's line (an unknown command, a command's JSON) reaches the log.
inline constexpr std::size_t kMaxLoggedLine = 300;

// A FIFO of log lines handed to a printer, either on an executor (a strand keeps them in
// order) or on a thread of its own (Threaded), so that a printer stuck on its output never
// holds up anybody else. Put never waits; past `limit` unprinted lines or `byte_budget`
// bytes of unprinted text, new lines are dropped and counted.
class LogQueue : public std::enable_shared_from_this<LogQueue> {
 public:
  using Printer = std::function<void(const std::string&)>;
  // Prints a whole batch at once (one write for many lines, say).
  using BatchPrinter = std::function<void(const std::deque<std::string>&)>;
  static constexpr std::size_t kDefaultLimit = 10000;
  static constexpr std::size_t kDefaultByteBudget = std::size_t{4} << 20;

  static std::shared_ptr<LogQueue> New(std::shared_ptr<clock::Clock> executor, Printer printer,
                                       std::size_t limit = kDefaultLimit,
                                       std::size_t byte_budget = kDefaultByteBudget);
  // A queue whose printer runs on a thread the queue starts now; end it with Shutdown.
  // Lines are printed in batches, at most kGather after the first of each batch.
  static std::shared_ptr<LogQueue> Threaded(Printer printer, std::size_t limit = kDefaultLimit,
                                            std::size_t byte_budget = kDefaultByteBudget);
  // The same with a printer that takes each batch whole; a batch counts as printed once
  // the printer returns.
  static std::shared_ptr<LogQueue> ThreadedBatches(BatchPrinter printer,
                                                   std::size_t limit = kDefaultLimit,
                                                   std::size_t byte_budget = kDefaultByteBudget);

  void Put(std::string line);
  // A sink that puts into this queue; it keeps the queue alive.
  LogSink Sink();
  // Lines dropped so far (over the limits, or left unprinted by Shutdown).
  std::uint64_t Dropped() const;
  // Prints what is still queued, on the calling thread. For the end of a program, once the
  // executor no longer runs, so that the last lines are not lost. Not for Threaded queues.
  void Flush() { Drain(); }
  // Threaded: lets the printer finish what is queued for at most `wait`, then gives up on
  // the rest (counted as dropped) and leaves a printer that is still stuck behind, so that
  // the caller can end whatever the output does. Later lines are dropped. Gives Dropped().
  std::uint64_t Shutdown(std::chrono::milliseconds wait);

  LogQueue(std::shared_ptr<clock::Clock> executor, Printer printer, std::size_t limit,
           std::size_t byte_budget);
  ~LogQueue();

 private:
  void Drain();
  void PrinterLoop();

  std::shared_ptr<clock::Clock> executor_;  // null: the queue's own thread
  Printer printer_;
  BatchPrinter batch_printer_;  // set: the thread prints batches whole
  std::size_t limit_;
  std::size_t byte_budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;  // queued or being printed
  std::size_t printing_ = 0;       // lines taken by the printer and not yet printed
  bool scheduled_ = false;
  bool stopping_ = false;
  bool printer_idle_ = false;  // the printer thread waits for a first line
  static constexpr std::chrono::milliseconds kGather{50};
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace quadrel::game
