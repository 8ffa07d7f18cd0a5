/*
 * Keeps text as lines in buffer_, breaks them into screen rows in index_ and draws the rows in
 * view with colour tags, scrolling and alignment. Text enters through writeLocked, which holds an
 * unfinished tail in recent_bytes_ and notes the first changed line in dirty_from_; the rows are
 * worked out at the next draw. Scroll methods and keys just record a wish, which drawLocked brings
 * into range once the row count is known. Methods ending in Locked need mu_ held by the caller,
 * while the changed and done callbacks run after it is released. gen_ rises with changes that can
 * alter the picture and tells Draw whether its cached cells still hold.
 */
#include "toolkit/text_view.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "toolkit/print.h"
#include "toolkit/term/width.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {
namespace {

// Plain comparisons do not depend on the locale and accept the bytes of UTF-8 text, which may be
// negative as char; std::isalpha has no defined result for those.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Length of a tag that is still being written at the end of text: a "[" followed to the end by
// nothing, letters only, or "#" and letters or digits.
std::size_t UnfinishedTagTail(std::string_view text) {
  // Looking at the last "[" is enough, as a tag in the making must reach the end. "ok [re" gives 3
  // and "[#ff0" gives 5; "[red]" gives 0, because "]" is not a letter.
  std::size_t open = text.rfind('[');
  if (open == std::string_view::npos) return 0;
  std::string_view tail = text.substr(open + 1);
  if (tail.empty() || std::all_of(tail.begin(), tail.end(), IsAsciiLetter))
    return text.size() - open;
  if (tail[0] == '#' && std::all_of(tail.begin() + 1, tail.end(), IsAsciiAlnum))
    return text.size() - open;
  return 0;
}

}  // namespace

TextView::TextView() : text_color_(Styles().PrimaryTextColor) {}

// Returns false when the bytes had to wait entirely for the rest of a character; the callers then
// skip the changed callback. An empty write into an empty buffer still creates one empty line.
bool TextView::writeLocked(std::string_view bytes) {
  ++gen_;
  recent_bytes_.append(bytes);
  std::string_view text = recent_bytes_;
  // Only an unfinished character (and a tag in the making) waits for the rest.
  std::size_t complete = term::CompletePrefix(text);
  // Nothing but an unfinished character: everything waits, nothing has changed.
  if (complete == 0 && !text.empty()) return false;
  // The two tails add up: with colours on, "a[re" and a lone lead byte \xe4 hold 1 + 3 bytes, and
  // just "a" goes into the buffer.
  std::size_t held = text.size() - complete;
  if (dynamic_colors_) held += UnfinishedTagTail(text.substr(0, complete));
  std::string chunk;
  chunk.reserve(text.size() - held);
  for (char c : text.substr(0, text.size() - held)) {
    if (c == '\t')
      chunk.append("    ");
    else
      chunk.push_back(c);
  }
  // text is a view into recent_bytes_, so the chunk has to be copied out before this and text must
  // not be read afterwards. What stays is put in front of the next write.
  recent_bytes_.erase(0, text.size() - held);

  // Only the last line and the ones after it change: the index keeps what is above.
  std::size_t changed_from = buffer_.empty() ? 0 : buffer_.size() - 1;
  // The minimum keeps the earliest change when several writes come between two draws.
  dirty_from_ = std::min(dirty_from_, changed_from);
  // buffer_bytes_ counts a line as its size plus one for the newline. The last line is about to
  // grow, so its share is taken out here and added again below with the new lines.
  if (!buffer_.empty()) buffer_bytes_ -= buffer_.back().size() + 1;
  std::string_view rest = chunk;
  bool first = true;
  for (;;) {
    // With "a" in the buffer, writing "b\nc\n" gives "ab", "c" and an empty last line, which the
    // next write continues.
    std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (first && !buffer_.empty())
      buffer_.back().append(piece);
    else
      buffer_.emplace_back(piece);
    // A CR before the newline goes, also when the two came in different writes.
    if (nl != std::string_view::npos && buffer_.back().ends_with('\r')) buffer_.back().pop_back();
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (std::size_t i = changed_from; i < buffer_.size(); ++i)
    buffer_bytes_ += buffer_[i].size() + 1;
  trimLocked();
  return true;
}

// A limit of 0 means none. Trimming waits until a limit is passed by an eighth and then cuts back
// to the limit itself, so the costly erase at the front does not come with each write: with 800
// lines allowed, the 901st drops 101. The last line stays even when it alone exceeds the byte
// limit.
void TextView::trimLocked() {
  auto over = [&](std::size_t lines, std::size_t bytes) {
    return (max_lines_ && lines > max_lines_) || (max_bytes_ && bytes > max_bytes_);
  };
  const bool past = (max_lines_ && buffer_.size() > max_lines_ + max_lines_ / 8) ||
                    (max_bytes_ && buffer_bytes_ > max_bytes_ + max_bytes_ / 8);
  if (!past) return;
  std::size_t drop = 0;
  while (drop + 1 < buffer_.size() && over(buffer_.size() - drop, buffer_bytes_)) {
    buffer_bytes_ -= buffer_[drop].size() + 1;
    ++drop;
  }
  if (drop == 0) return;
  ++gen_;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  // SIZE_MAX stands for no changed line and must not be shifted. Otherwise the mark moves with its
  // line, or to 0 when that line was dropped.
  if (dirty_from_ != SIZE_MAX) dirty_from_ = dirty_from_ > drop ? dirty_from_ - drop : 0;
  if (!index_valid_) return;
  // The index keeps the rows of the lines that stay, renumbered; the view keeps its place.
  auto first_kept = std::find_if(index_.begin(), index_.end(), [&](const IndexEntry& e) {
    return static_cast<std::size_t>(e.line) >= drop;
  });
  // Counts rows, not lines: 101 dropped lines that wrapped into 150 rows move an offset of 400 to
  // 250. A view that follows the end gets its offset from the next draw.
  const int rows = static_cast<int>(first_kept - index_.begin());
  index_.erase(index_.begin(), first_kept);
  for (IndexEntry& e : index_) e.line -= static_cast<int>(drop);
  if (!track_end_) line_offset_ = std::max(line_offset_ - rows, 0);
}

void TextView::Write(std::string_view bytes) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called after it, so it can use the view's own
    // methods without waiting for a lock its thread holds.
    if (writeLocked(bytes)) changed = changed_;
  }
  if (changed) changed();
}

TextView& TextView::SetText(std::string_view text) {
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    buffer_bytes_ = 0;
    // Otherwise half a character or tag from the old text would join the new one.
    recent_bytes_.clear();
    index_valid_ = false;
    if (writeLocked(text)) changed = changed_;
  }
  if (changed) changed();
  return *this;
}

// Unlike SetText with an empty text, this leaves no line at all and does not call the changed
// callback.
TextView& TextView::Clear() {
  std::lock_guard lock(mu_);
  ++gen_;
  buffer_.clear();
  buffer_bytes_ = 0;
  recent_bytes_.clear();
  index_valid_ = false;
  return *this;
}

// Gives the text as stored: tags included, tabs as four spaces, no CR before a newline, and
// without the tail still waiting in recent_bytes_.
std::string TextView::GetText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < buffer_.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(buffer_[i]);
  }
  return out;
}

TextView& TextView::SetTextAlign(int align) {
  std::lock_guard lock(mu_);
  ++gen_;
  // Setting the same value again costs a redraw but keeps the index, which takes a pass over the
  // whole buffer to rebuild.
  if (align_ != align) index_valid_ = false;
  align_ = align;
  return *this;
}

TextView& TextView::SetWrap(bool on) {
  std::lock_guard lock(mu_);
  ++gen_;
  if (wrap_ != on) index_valid_ = false;
  wrap_ = on;
  return *this;
}

TextView& TextView::SetWordWrap(bool on) {
  std::lock_guard lock(mu_);
  ++gen_;
  if (word_wrap_ != on) index_valid_ = false;
  word_wrap_ = on;
  return *this;
}

TextView& TextView::SetDynamicColors(bool on) {
  std::lock_guard lock(mu_);
  ++gen_;
  if (dynamic_colors_ != on) index_valid_ = false;
  dynamic_colors_ = on;
  return *this;
}

TextView& TextView::SetScrollable(bool on) {
  std::lock_guard lock(mu_);
  ++gen_;
  scrollable_ = on;
  // A view that cannot scroll follows the end, and drawLocked then discards the lines above it;
  // switching scrolling on later does not bring them back.
  if (!on) track_end_ = true;
  return *this;
}

bool TextView::IsScrollable() const {
  std::lock_guard lock(mu_);
  return scrollable_;
}

TextView& TextView::SetMaxLines(std::size_t lines, std::size_t bytes) {
  std::lock_guard lock(mu_);
  max_lines_ = lines;
  max_bytes_ = bytes;
  trimLocked();
  return *this;
}

TextView& TextView::SetWrapIndent(int cells) {
  std::lock_guard lock(mu_);
  ++gen_;
  cells = std::max(cells, 0);
  if (wrap_indent_ != cells) index_valid_ = false;
  wrap_indent_ = cells;
  return *this;
}

TextView& TextView::SetTextColor(term::Color c) {
  std::lock_guard lock(mu_);
  ++gen_;
  text_color_ = c;
  return *this;
}

TextView& TextView::SetChangedFunc(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  changed_ = std::move(fn);
  return *this;
}

TextView& TextView::SetDoneFunc(std::function<void(term::Key)> fn) {
  std::lock_guard lock(mu_);
  done_ = std::move(fn);
  return *this;
}

// row counts screen rows after wrapping, not lines of text. Values out of range are accepted and
// corrected by the next draw; a row too near the end turns following on again.
TextView& TextView::ScrollTo(int row, int column) {
  std::lock_guard lock(mu_);
  ++gen_;
  if (!scrollable_) return *this;
  line_offset_ = row;
  column_offset_ = column;
  track_end_ = false;
  last_line_start_ = false;
  return *this;
}

TextView& TextView::ScrollToEnd() {
  std::lock_guard lock(mu_);
  ++gen_;
  if (!scrollable_) return *this;
  track_end_ = true;
  last_line_start_ = false;
  column_offset_ = 0;
  return *this;
}

TextView& TextView::ScrollToLastLine() {
  std::lock_guard lock(mu_);
  ++gen_;
  if (!scrollable_) return *this;
  track_end_ = true;
  last_line_start_ = true;
  column_offset_ = 0;
  return *this;
}

// After ScrollToEnd or ScrollToLastLine the row is still the old one until a draw has computed the
// new one.
std::pair<int, int> TextView::GetScrollOffset() const {
  std::lock_guard lock(mu_);
  return {line_offset_, column_offset_};
}

// Rebuilds the rows from the first changed line, or all of them when the index is invalid. An
// entry holds its byte range in the line and the style in force at its start, so a row can be
// drawn without going through those above it.
void TextView::buildIndexLocked(int width) {
  if (width < 1) return;
  std::size_t from = 0;
  if (index_valid_) {
    if (dirty_from_ >= buffer_.size()) return;
    // Appending never narrows a line, so the longest width so far stays a lower bound.
    from = dirty_from_;
    while (!index_.empty() && static_cast<std::size_t>(index_.back().line) >= from)
      index_.pop_back();
  } else {
    index_.clear();
    longest_line_ = 0;
  }
  dirty_from_ = SIZE_MAX;
  for (std::size_t li = from; li < buffer_.size(); ++li) {
    const std::string& line = buffer_[li];
    std::vector<Token> toks = Tokenize(line, dynamic_colors_);
    // An empty line has no tokens and would get no row from the loop below, so it is handled here
    // to keep its place on the screen.
    if (!wrap_ || line.empty()) {
      int w = 0;
      for (const Token& t : toks) w += t.width;
      index_.push_back({static_cast<int>(li), 0, line.size(), w, {}});
      longest_line_ = std::max(longest_line_, w);
      continue;
    }
    StyleState state;
    std::size_t s = 0;
    const int indent = wrap_indent_ < width ? wrap_indent_ : 0;
    while (s < toks.size()) {
      const bool continued = s > 0;
      const int room = continued ? width - indent : width;
      // The longest beginning that fits, or one cluster when not even that does.
      std::size_t e = s;
      int w = 0;
      bool any = false;
      while (e < toks.size()) {
        if (!toks[e].is_tag) {
          // The first cluster goes in even when it is wider than the room, such as a wide
          // character in a view one cell wide; without that, e would stay at s and the loop would
          // not end.
          if (any && w + toks[e].width > room) break;
          w += toks[e].width;
          any = true;
        }
        ++e;
      }
      if (word_wrap_ && e < toks.size()) {
        while (e < toks.size() && IsWrapSpace(toks[e])) ++e;
        // Back to the end of the last break opportunity with words before it.
        std::size_t cut = 0;
        // Spaces at the start of a row are no place to break, or the row would hold nothing but
        // spaces.
        bool content = false;
        for (std::size_t k = s; k < e; ++k) {
          const Token& t = toks[k];
          if (t.is_tag) continue;
          if (IsWrapSpace(t)) {
            if (content) cut = k + 1;
          } else {
            content = true;
            if (IsWrapPunct(t)) cut = k + 1;
          }
        }
        // "hello big world" at width 8 first fits "hello bi" and goes back to the space: the rows
        // are "hello", "big" and "world". Without a break opportunity the word is cut at the edge.
        if (cut > s) e = cut;
      }
      // Spaces and tags at the end are left out of the row's range and width, but the next row
      // still starts at e, behind them.
      std::size_t last = e;
      if (word_wrap_)
        while (last > s && (IsWrapSpace(toks[last - 1]) || toks[last - 1].is_tag)) --last;
      IndexEntry entry{static_cast<int>(li),
                       toks[s].begin,
                       last > s ? toks[last - 1].end : toks[s].begin,
                       0,
                       state,
                       continued};
      for (std::size_t k = s; k < last; ++k) entry.width += toks[k].width;
      longest_line_ = std::max(longest_line_, entry.width + (continued ? indent : 0));
      index_.push_back(std::move(entry));
      // Runs up to e, not last, so a tag trimmed from the end of this row still colours the next.
      // It must follow the making of entry, whose state is the style before these tags.
      for (std::size_t k = s; k < e; ++k)
        if (toks[k].is_tag) state.Apply(toks[k].tag);
      s = e;
    }
  }
  index_valid_ = true;
}

// Position, screen size, background, focus and padding are compared by value, since the methods
// here do not count them in gen_.
bool TextView::DrawCache::Matches(const TextView& v, term::Size size) const {
  return valid && gen == v.gen_ && rect == v.GetRect() && screen == size &&
         background == v.background_ && focus == v.has_focus_ &&
         padding ==
             std::array{v.padding_top_, v.padding_bottom_, v.padding_left_, v.padding_right_};
}

void TextView::Draw(term::Screen& screen) {
  const term::Size size = screen.GetSize();
  // Boxes with a border, a title or a draw hook are drawn afresh every time.
  const bool cacheable = !border_ && title_.empty() && !draw_;
  {
    std::lock_guard lock(mu_);
    if (cacheable && cache_.Matches(*this, size)) {
      // Nothing it depends on changed: the same cells as last time, without building them.
      const std::size_t w = static_cast<std::size_t>(std::max(cache_.x1 - cache_.x0, 0));
      for (int y = cache_.y0; y < cache_.y1; ++y)
        screen.SetRow(
            cache_.x0, y,
            std::span(cache_.cells).subspan(static_cast<std::size_t>(y - cache_.y0) * w, w));
      return;
    }
  }
  Box::Draw(screen);
  std::lock_guard lock(mu_);
  drawLocked(screen);
  // Cleared before the early return too, so a draw with a border or hook leaves no older picture
  // that could match later.
  cache_.valid = false;
  if (!cacheable) return;
  // Remember what this draw left in the view's rectangle (the part on the screen).
  cache_.x0 = std::max(x_, 0);
  cache_.y0 = std::max(y_, 0);
  cache_.x1 = std::min(x_ + width_, size.width);
  cache_.y1 = std::min(y_ + height_, size.height);
  cache_.cells.clear();
  for (int y = cache_.y0; y < cache_.y1; ++y)
    for (int x = cache_.x0; x < cache_.x1; ++x) cache_.cells.push_back(screen.GetContent(x, y));
  cache_.valid = true;
  // Read after drawLocked, which may raise gen_ itself, and under the same lock, so the number
  // belongs to the cells just stored.
  cache_.gen = gen_;
  cache_.rect = GetRect();
  cache_.screen = size;
  cache_.background = background_;
  cache_.focus = has_focus_;
  cache_.padding = {padding_top_, padding_bottom_, padding_left_, padding_right_};
}

void TextView::drawLocked(term::Screen& screen) {
  const Rect inner = GetInnerRect();
  page_size_ = inner.height;
  // Row breaks depend on the width just when wrapping; an unwrapped index survives a resize.
  if (inner.width != last_width_ && wrap_) index_valid_ = false;
  last_width_ = inner.width;
  if (inner.width < 1) return;
  buildIndexLocked(inner.width);
  if (!index_valid_ || index_.empty()) return;

  int count = static_cast<int>(index_.size());
  // With 100 rows and a page of 20, offset 85 would leave blank rows, so the view goes to 80 and
  // follows the end from then on. Offset 80 itself fills the page and stays put.
  if (count < page_size_ + line_offset_) track_end_ = true;
  if (track_end_) line_offset_ = count - page_size_;
  // The request counts for one draw. With 40 rows, a page of 10 and a last line of 14 rows, the
  // offset becomes 26 instead of 30, and following stops so that the start of that line stays in
  // view.
  if (std::exchange(last_line_start_, false) && track_end_) {
    int first = count - 1;
    while (first > 0 && index_[first - 1].line == index_[first].line) --first;
    if (first < line_offset_) {
      line_offset_ = first;
      track_end_ = false;
    }
  }
  if (line_offset_ < 0) line_offset_ = 0;

  int width = inner.width;
  // The range depends on the side the text hangs on. For a longest line of 100 cells in a width of
  // 80 it is 0 to 20 at the left, -20 to 0 at the right and -10 to 10 in the centre.
  if (align_ == kAlignLeft) {
    column_offset_ = std::max(std::min(column_offset_, longest_line_ - width), 0);
  } else if (align_ == kAlignRight) {
    column_offset_ = std::min(std::max(column_offset_, width - longest_line_), 0);
  } else {
    int d = (longest_line_ - width) / 2;
    column_offset_ = d < 1 ? 0 : std::clamp(column_offset_, -d, d);
  }

  const term::Style def = term::Style().Foreground(text_color_);
  for (int row = 0; row < inner.height && line_offset_ + row < count; ++row) {
    const IndexEntry& entry = index_[line_offset_ + row];
    std::string_view line = buffer_[entry.line];
    std::string_view part = std::string_view(line).substr(entry.pos, entry.next_pos - entry.pos);
    std::vector<Token> toks = Tokenize(part, dynamic_colors_);
    int start = -column_offset_;
    // Must test the indent as buildIndexLocked does, or the row would be drawn with another width
    // than it was broken for.
    if (entry.continued && wrap_indent_ < width) start += wrap_indent_;
    if (align_ == kAlignRight)
      start = width - entry.width - column_offset_;
    else if (align_ == kAlignCenter)
      start = (width - entry.width) / 2 - column_offset_;
    int skip = 0;
    if (start < 0) {
      // An unwrapped row starting left of the view loses that many cells: 100 cells aligned right
      // in 80 start at -20, so the first 20 are skipped.
      if (!wrap_) skip = -start;
      start = 0;
    }
    StyleState state = entry.state;
    PrintTokens(screen, toks, 0, toks.size(), inner.x + start, inner.y + row, width - start, state,
                def, skip);
  }

  // A view that cannot scroll keeps only what it shows.
  if (!scrollable_ && line_offset_ > 0) {
    // Drops whole lines; one whose later rows are in view stays complete. The row numbers no
    // longer fit afterwards, hence the invalid index and the zero offset.
    int keep_from = index_[line_offset_].line;
    for (int i = 0; i < keep_from; ++i) buffer_bytes_ -= buffer_[i].size() + 1;
    buffer_.erase(buffer_.begin(), buffer_.begin() + keep_from);
    index_valid_ = false;
    line_offset_ = 0;
    ++gen_;
  }
}

InputHandlerFn TextView::InputHandler() {
  return WrapInputHandler([this](const term::KeyEvent& ev, const SetFocusFn&) {
    std::function<void(term::Key)> done;
    {
      std::lock_guard lock(mu_);
      ++gen_;
      if (ev.key == term::kKeyTab || ev.key == term::kKeyEnter || ev.key == term::kKeyEsc ||
          ev.key == term::kKeyBacktab) {
        done = done_;
      } else if (scrollable_) {
        char32_t r = ev.key == term::kKeyRune ? ev.rune : 0;
        // Half the int range leaves room to add a page to the offset, here and in drawLocked,
        // without overflow.
        auto move = [&](int& v, int d) { v = std::clamp(v + d, -INT_MAX / 2, INT_MAX / 2); };
        if (r == U'g' || ev.key == term::kKeyHome) {
          track_end_ = false;
          line_offset_ = 0;
          column_offset_ = 0;
        } else if (r == U'G' || ev.key == term::kKeyEnd) {
          track_end_ = true;
          column_offset_ = 0;
        } else if (r == U'j' || ev.key == term::kKeyDown) {
          // Moving down leaves track_end_ alone: a view at the end stays there, and one that
          // passes the end starts to follow it in drawLocked. Moving up has to switch it off, or
          // the next draw would undo the step.
          move(line_offset_, 1);
        } else if (r == U'k' || ev.key == term::kKeyUp) {
          track_end_ = false;
          move(line_offset_, -1);
        } else if (ev.key == term::kKeyPgDn || ev.key == term::kKeyCtrlF) {
          move(line_offset_, page_size_);
        } else if (ev.key == term::kKeyPgUp || ev.key == term::kKeyCtrlB) {
          track_end_ = false;
          move(line_offset_, -page_size_);
        } else if (r == U'h' || ev.key == term::kKeyLeft) {
          move(column_offset_, -1);
        } else if (r == U'l' || ev.key == term::kKeyRight) {
          move(column_offset_, 1);
        }
      }
    }
    if (done) done(ev.key);
  });
}

}  // namespace quadrel::toolkit
