#pragma once
// The screen on a real terminal: raw mode, alternate screen, diffing flush, input through
// libtermkey, resizes through SIGWINCH, and restoration on every way out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/term/screen.h"

namespace quadrel::term {

// How many colours to use for output.
enum class ColorDepth { k16, k256, kTrue };

// The colour depth a terminal declares: 24-bit when COLORTERM is "truecolor" or "24bit",
// 256 when TERM names a 256-colour terminal, else 16.
ColorDepth DetectColorDepth(std::string_view term, std::string_view colorterm);

// The largest size a screen takes, whatever the terminal claims: real screens are smaller, and
// a claimed size of thousands of columns must not cost memory per claimed cell. A larger
// terminal shows the screen in its top left corner.
inline constexpr Size kMaxScreenSize{500, 200};

// Bounds of the queue of input events not yet taken by PollEvent: past either, the screen
// stops reading the terminal until the poller has taken half of them, so that input arriving
// faster than it is handled waits in the terminal (which then stops its writer) instead of in
// memory. Queued bytes count each event and the text of a paste.
inline constexpr std::size_t kMaxQueuedEvents = 4096;
inline constexpr std::size_t kMaxQueuedEventBytes = std::size_t{1} << 20;

struct TerminalOptions {
  // Input and output descriptors: standard input and output by default; -1 opens /dev/tty
  // for that side. The screen closes only what it opened itself.
  int in_fd = 0;
  int out_fd = 1;
  // Terminal type for key decoding and colour detection; empty takes $TERM.
  std::string term;
  // Colour depth; unset takes it from $TERM and $COLORTERM.
  std::optional<ColorDepth> depth;
  // Size used when the output is not a terminal (tests writing into a file or pipe).
  Size fallback_size{80, 24};
  // Install the process-wide handlers that restore the terminal on signals and faults, and the
  // SIGWINCH handler. Off for tests that run screens on plain files.
  bool install_signal_handlers = true;
  // Ask a terminal with the progressive keyboard protocol to report press, repeat and release
  // and focus changes (the application must then tell the kinds of key events apart). Only
  // where the input is a terminal; others go on as without it. The question costs no wait:
  // input flows meanwhile, and an answer later than the time limit is ignored.
  bool key_events = false;
  std::chrono::milliseconds key_query_limit{1000};
  // Set: while the screen runs, whatever the program writes to standard error (descriptor 2)
  // goes here instead, line by line without the line feed (a line longer than
  // kMaxStandardErrorLine is cut into pieces of that size), so that nothing is written over the
  // screen. Called on the screen's input thread; must not block. Writes to standard error never
  // wait for it: past what the pipe in between holds they fail. Fini and every restore of the
  // terminal (signals, faults, exit) put standard error back.
  std::function<void(std::string_view)> standard_error;
  // Called on the input thread each time the screen stops reading because its queue is full
  // (tests watch for it).
  std::function<void()> input_held;
};

inline constexpr std::size_t kMaxStandardErrorLine = 1024;

// A screen on a terminal. Raw mode is set only where the input is a terminal. At the end of
// the input (end of file, or a hang-up of the terminal) PollEvent gives the events still
// queued and then nullopt, so the application ends as if stopped. With key events active and
// the suspend handlers in place, Ctrl-Z (which the terminal then sends as a key sequence, not
// the byte the terminal driver turns into a signal) suspends the program as it does without.
// With key events active, a press of a key still held is a repeat (a held key that types text
// repeats as its text), and when the terminal loses the focus every key still held is released
// before the focus event (a key let go elsewhere sends no release).
std::unique_ptr<Screen> NewTerminalScreen(TerminalOptions options = {});

}  // namespace quadrel::term
