#pragma once
// The screen interface that widgets draw on: a grid of cells, events, cursor and flush.
// Implemented by TerminalScreen (a real terminal) and MemoryScreen (tests).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "toolkit/term/event.h"
#include "toolkit/term/style.h"

namespace quadrel::term {

// One cell: a grapheme cluster and its style. A wide cluster is stored in its first cell; the
// cells it covers keep whatever was put there (widgets put spaces) and are not shown.
struct Cell {
  std::string cluster = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Whether the terminal reports key press, repeat and release (KeyEvent::kind) and focus
// changes: kDetecting while its answer to the question is awaited, then kActive (its
// flags are pushed) or kAbsent (only presses; a held key arrives at the terminal's own repeat).
enum class KeyEventSupport { kAbsent, kDetecting, kActive };

// Every method is safe to call from any thread; drawing is meant for one thread (the
// application's) and PollEvent for one poller.
class Screen {
 public:
  virtual ~Screen() = default;

  // Takes over the terminal (raw mode, alternate screen, hidden cursor). An error leaves the
  // terminal as it was.
  virtual std::expected<void, Error> Init() = 0;
  // Gives the terminal back as it was; PollEvent then returns nullopt. Safe to call twice.
  virtual void Fini() = 0;

  virtual Size GetSize() const = 0;

  // Puts one grapheme cluster into a cell; only the first cluster of a longer text is kept, an
  // empty text is a space. Control characters, characters of uncertain width (width.h) and
  // invalid UTF-8 are stored as U+FFFD, so they can never reach the terminal or move its cursor
  // unlike the screen counts. Cells outside the screen are ignored.
  virtual void SetContent(int x, int y, std::string_view cluster, Style style) = 0;
  // The cell at x, y; a blank default cell outside the screen.
  virtual Cell GetContent(int x, int y) const = 0;
  // SetContent for every cell of a rectangle, and for a run of cells from x, y rightwards:
  // the same rules, done at once (screens that lock per call lock once).
  virtual void FillRect(int x, int y, int width, int height, std::string_view cluster,
                        Style style) {
    for (int row = y; row < y + height; ++row)
      for (int col = x; col < x + width; ++col) SetContent(col, row, cluster, style);
  }
  virtual void SetRow(int x, int y, std::span<const Cell> cells) {
    for (const Cell& c : cells) SetContent(x++, y, c.cluster, c.style);
  }
  // Sets every cell to the cluster and style (Clear: spaces in the default style).
  virtual void Fill(std::string_view cluster, Style style) = 0;
  void Clear() { Fill(" ", Style()); }

  // Pushes the changes since the last Show to the terminal.
  virtual void Show() = 0;
  // Repaints everything on the next flush, whatever the terminal shows now, and flushes.
  virtual void Sync() = 0;

  // The cursor is shown at x, y after each Show; hidden by default.
  virtual void ShowCursor(int x, int y) = 0;
  virtual void HideCursor() = 0;

  virtual void EnableMouse() = 0;
  virtual void DisableMouse() = 0;

  // Waits for the next event; nullopt once the screen is finalised.
  virtual std::optional<Event> PollEvent() = 0;
  // Adds an event to the queue; false when the screen is finalised.
  virtual bool PostEvent(const Event& ev) = 0;

  virtual void Beep() = 0;

  // Colours the terminal can show: 16, 256 or 1 << 24.
  virtual int Colors() const = 0;

  // Whether key events other than presses arrive. It becomes kActive before the first event
  // that needs it is delivered.
  virtual KeyEventSupport KeyEvents() const { return KeyEventSupport::kAbsent; }
};

// U+FFFD, shown in place of anything that must not reach the terminal.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The cluster that a screen stores for a given text: its first grapheme cluster, with control
// characters, characters of uncertain width or invalid bytes replaced by U+FFFD; " " for an
// empty text.
std::string CleanCluster(std::string_view text);

}  // namespace quadrel::term
