#pragma once
// A scrollable buffer of text lines, written to like a stream, wrapped to its width and drawn
// with optional colour markup.
//
// Write and Draw may run on different threads (a log writer and the application); everything
// that touches the buffer takes the view's lock.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/box.h"
#include "toolkit/markup.h"

namespace quadrel::toolkit {

class TextView : public Box {
 public:
  TextView();

  // Replaces the whole text.
  TextView& SetText(std::string_view text);
  // Appends bytes. An incomplete UTF-8 character at the end (and, with colour tags on, an
  // unfinished tag) is held back until a later write completes it.
  void Write(std::string_view bytes);
  // Empties the buffer without calling the changed function.
  TextView& Clear();
  // The buffer's lines joined by newlines, tags included.
  std::string GetText() const;

  TextView& SetTextAlign(int align);
  TextView& SetWrap(bool on);
  TextView& SetWordWrap(bool on);
  TextView& SetDynamicColors(bool on);
  // A view that is not scrollable always shows its end and forgets lines scrolled out.
  TextView& SetScrollable(bool on);
  // Keeps about the last this many lines and bytes of them: once the text is past either by an
  // eighth, the oldest lines are forgotten down to the bound (in batches, so that a stream of
  // lines costs little); the last line stays whatever its size. 0: no bound (the default).
  TextView& SetMaxLines(std::size_t lines, std::size_t bytes);
  // Rows that continue a wrapped line of a left-aligned view start this many cells in (and wrap
  // that much narrower), so that a continuation cannot pass for a line of its own. 0 by default.
  TextView& SetWrapIndent(int cells);
  bool IsScrollable() const;
  TextView& SetTextColor(term::Color c);
  // Called after every write, outside the view's lock.
  TextView& SetChangedFunc(std::function<void()> fn);
  // Called with Tab, Enter, Escape or Backtab while focused.
  TextView& SetDoneFunc(std::function<void(term::Key)> fn);
  TextView& ScrollTo(int row, int column);
  TextView& ScrollToEnd();
  // As ScrollToEnd, except that a last line wrapping to more rows than the view has is shown
  // from its first row, and the view stays there instead of following the end until it is
  // scrolled or asked again: the start of a long line, where its sender or subject is, stays
  // in sight.
  TextView& ScrollToLastLine();
  // First wrapped line and column shown.
  std::pair<int, int> GetScrollOffset() const;

  void Draw(term::Screen& screen) override;
  InputHandlerFn InputHandler() override;

 private:
  struct IndexEntry {
    int line = 0;         // buffer line
    std::size_t pos = 0;  // byte range in that line, tags included
    std::size_t next_pos = 0;
    int width = 0;
    StyleState state;        // at the start of the range
    bool continued = false;  // a later row of a wrapped line
  };

  // What the last draw left on the screen, replayed while nothing it depends on changes.
  struct DrawCache {
    bool valid = false;
    std::uint64_t gen = 0;
    Rect rect;
    term::Size screen;
    term::Color background;
    bool focus = false;
    std::array<int, 4> padding{};
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the cells kept, clipped to the screen
    std::vector<term::Cell> cells;
    bool Matches(const TextView& v, term::Size size) const;
  };

  // Caller holds mu_. Gives whether anything was written.
  // False when every byte was held back as an unfinished character.
  bool writeLocked(std::string_view bytes);
  // Forgets the oldest lines past the bounds of SetMaxLines.
  void trimLocked();
  void drawLocked(term::Screen& screen);
  void buildIndexLocked(int width);

  mutable std::mutex mu_;
  std::vector<std::string> buffer_;
  std::size_t buffer_bytes_ = 0;  // of buffer_'s lines, each counted with a line feed
  std::size_t max_lines_ = 0, max_bytes_ = 0;
  int wrap_indent_ = 0;
  std::string recent_bytes_;
  std::vector<IndexEntry> index_;
  bool index_valid_ = false;
  std::size_t dirty_from_ = SIZE_MAX;  // first buffer line written since the index was built
  int align_ = kAlignLeft;
  int last_width_ = 0;
  int longest_line_ = 0;
  int line_offset_ = -1;
  int column_offset_ = 0;
  bool track_end_ = false;
  bool last_line_start_ = false;  // the next draw shows the last line from its start
  int page_size_ = 0;
  bool scrollable_ = true;
  bool wrap_ = true;
  bool word_wrap_ = false;
  term::Color text_color_;
  bool dynamic_colors_ = false;
  std::function<void()> changed_;
  std::function<void(term::Key)> done_;
  // Changes with everything that changes what a draw shows, except the box's own fields,
  // which the cache compares itself.
  std::uint64_t gen_ = 0;
  DrawCache cache_;
};

}  // namespace quadrel::toolkit
