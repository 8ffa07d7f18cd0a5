/*
 * Edits and draws one line of UTF-8 text. Keys reach handleKey and pasted text the paste handler;
 * both add characters through insert, which applies the byte limit and the acceptance function,
 * and both report a change once at the end by comparing with the text they started from.
 * cursor_pos_ and offset_, the first visible byte, are byte positions in text_, moved by whole
 * grapheme clusters or words. Draw brings offset_ up to date, so scrolling follows the cursor at
 * the next draw and not at the key press.
 */
#include "toolkit/input_field.h"

#include <utf8proc.h>

#include <algorithm>

#include "toolkit/markup.h"
#include "toolkit/print.h"
#include "toolkit/term/width.h"
#include "toolkit/theme.h"

namespace quadrel::toolkit {
namespace {

// Bytes can be tested singly because no byte of a multi-byte UTF-8 character equals a space or
// tab. Punctuation counts as part of a word.
bool IsSpaceByte(char c) { return c == ' ' || c == '\t'; }

// Start of the cluster that ends at pos.
std::size_t PrevCluster(std::string_view text, std::size_t pos) {
  // The last cluster found before pos wins: for "ab" and pos 2 the offsets are 0 and 1, giving 1.
  // With nothing before pos the result is 0.
  std::size_t start = 0;
  for (const term::Cluster& c : term::Graphemes(text.substr(0, pos))) start = c.offset;
  return start;
}

// Back over the spaces before pos and the word before them.
std::size_t WordStart(std::string_view text, std::size_t pos) {
  while (pos > 0 && IsSpaceByte(text[pos - 1])) --pos;
  while (pos > 0 && !IsSpaceByte(text[pos - 1])) --pos;
  // From position 5 in "foo  bar" the spaces take it to 3 and the word to 0.
  return pos;
}

// Forward over the rest of a word (or spaces and the next word) and the spaces after it.
std::size_t WordEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsSpaceByte(text[pos])) ++pos;
  while (pos < text.size() && !IsSpaceByte(text[pos])) ++pos;
  while (pos < text.size() && IsSpaceByte(text[pos])) ++pos;
  // From position 0 in "foo  bar" this is 5, the start of the next word.
  return pos;
}

}  // namespace

InputField::InputField()
    : label_color_(Styles().SecondaryTextColor),
      field_background_(Styles().ContrastBackgroundColor),
      field_text_color_(Styles().PrimaryTextColor),
      placeholder_color_(Styles().ContrastSecondaryTextColor) {}

// Bypasses the byte limit and the acceptance function, and calls changed_ even when the text is
// the same as before.
InputField& InputField::SetText(std::string text) {
  text_ = std::move(text);
  cursor_pos_ = text_.size();
  if (changed_) changed_(text_);
  return *this;
}
InputField& InputField::SetLabel(std::string label) {
  label_ = std::move(label);
  return *this;
}
InputField& InputField::SetLabelWidth(int width) {
  label_width_ = width;
  return *this;
}
InputField& InputField::SetPlaceholder(std::string text) {
  placeholder_ = std::move(text);
  return *this;
}
InputField& InputField::SetFieldWidth(int width) {
  field_width_ = width;
  return *this;
}
InputField& InputField::SetMaskCharacter(char32_t mask) {
  mask_ = mask;
  return *this;
}
InputField& InputField::SetLabelColor(term::Color c) {
  label_color_ = c;
  return *this;
}
InputField& InputField::SetFieldBackgroundColor(term::Color c) {
  field_background_ = c;
  return *this;
}
InputField& InputField::SetFieldTextColor(term::Color c) {
  field_text_color_ = c;
  return *this;
}
InputField& InputField::SetPlaceholderTextColor(term::Color c) {
  placeholder_color_ = c;
  return *this;
}
InputField& InputField::SetAcceptanceFunc(AcceptFunc fn) {
  accept_ = std::move(fn);
  return *this;
}
InputField& InputField::SetChangedFunc(std::function<void(const std::string&)> fn) {
  changed_ = std::move(fn);
  return *this;
}
InputField& InputField::SetDoneFunc(std::function<void(term::Key)> fn) {
  done_ = std::move(fn);
  return *this;
}
InputField& InputField::SetFinishedFunc(std::function<void(term::Key)> fn) {
  finished_ = std::move(fn);
  return *this;
}

// One mask character per cluster, so a letter with a combining accent shows as a single mask
// character. Widths must be measured on this result, not on text_, to match what is printed.
std::string InputField::shown(std::string_view part) const {
  if (mask_ == 0) return std::string(part);
  std::string out;
  for (const term::Cluster& c : term::Graphemes(part)) {
    (void)c;
    term::AppendUtf8(out, mask_);
  }
  return out;
}

void InputField::Draw(term::Screen& screen) {
  Box::Draw(screen);
  const Rect inner = GetInnerRect();
  if (inner.width <= 0 || inner.height <= 0) return;
  int x = inner.x, y = inner.y;
  const int right = inner.x + inner.width;
  // Width 0 means the label takes what it prints; otherwise the field starts at a fixed column,
  // which lines up fields with labels of different lengths.
  if (label_width_ == 0) {
    x += Print(screen, label_, x, y, inner.width, kAlignLeft, label_color_).width;
  } else {
    int w = std::min(label_width_, inner.width);
    Print(screen, label_, x, y, w, kAlignLeft, label_color_);
    x += w;
  }
  int field = right - x;
  // A field width of 0 takes the rest of the line.
  if (field_width_ > 0) field = std::min(field_width_, field);
  if (field <= 0) return;
  const term::Style fill = term::Style().Background(field_background_);
  for (int i = 0; i < field; ++i) screen.SetContent(x + i, y, " ", fill);

  cursor_pos_ = std::min(cursor_pos_, text_.size());
  int cursor_x = x;
  if (text_.empty() && !placeholder_.empty()) {
    Print(screen, placeholder_, x, y, field, kAlignLeft, placeholder_color_);
    offset_ = 0;
  } else {
    std::string all = shown(text_);
    // Text that fits is shown from its start, dropping any scroll left from a longer text.
    if (PlainWidth(all) <= field) {
      offset_ = 0;
    } else {
      // The text may have become shorter since the last draw, and substr throws on a start past
      // the end.
      offset_ = std::min(offset_, text_.size());
      // A cursor left of the window becomes its first column. Otherwise the window moves right
      // cluster by cluster: with 15 one-cell letters, a field of 10 and the cursor at the end,
      // offset_ goes from 0 to 6 and the cursor lands in column 9.
      if (cursor_pos_ < offset_) {
        offset_ = cursor_pos_;
      } else {
        // Keep the cursor in the last column.
        while (offset_ < cursor_pos_ && PlainWidth(shown(std::string_view(text_).substr(
                                            offset_, cursor_pos_ - offset_))) > field - 1)
          offset_ += term::FirstClusterSize(std::string_view(text_).substr(offset_));
      }
    }
    std::string_view from = std::string_view(text_).substr(offset_);
    // Escaped, so that whatever was typed shows literally.
    Print(screen, Escape(shown(from)), x, y, field, kAlignLeft, field_text_color_);
    cursor_x = x + PlainWidth(shown(from.substr(0, cursor_pos_ - offset_)));
  }
  if (HasFocus()) screen.ShowCursor(cursor_x, y);
}

// The limit counts UTF-8 bytes, not characters; 0 means no limit.
InputField& InputField::SetMaxBytes(std::size_t bytes) {
  max_bytes_ = bytes;
  return *this;
}

// Adds one character at the cursor or leaves everything as it was. It does not call changed_; the
// callers do that, so a long paste reports once.
void InputField::insert(char32_t rune) {
  if (term::IsControl(rune)) return;
  std::string add;
  term::AppendUtf8(add, rune);
  // With a limit of 4 and "abc" in the field, a two-byte character is refused because 3 + 2 > 4.
  if (max_bytes_ && text_.size() + add.size() > max_bytes_) return;
  std::string next = text_;
  next.insert(cursor_pos_, add);
  // The acceptance function judges the whole text as it would become, before text_ is touched.
  if (accept_ && !accept_(next, rune)) return;
  text_ = std::move(next);
  cursor_pos_ += add.size();
}

void InputField::handleKey(const term::KeyEvent& ev) {
  const std::string before = text_;
  // The erase and insert calls below throw if the position is past the end of the text.
  cursor_pos_ = std::min(cursor_pos_, text_.size());
  const bool alt = (ev.mods & term::kModAlt) != 0;
  switch (ev.key) {
    case term::kKeyRune:
      // Alt with another letter falls through to insert and is typed as the plain letter.
      if (alt && ev.rune == U'a')
        cursor_pos_ = 0;
      else if (alt && ev.rune == U'e')
        cursor_pos_ = text_.size();
      else if (alt && ev.rune == U'b')
        cursor_pos_ = WordStart(text_, cursor_pos_);
      else if (alt && ev.rune == U'f')
        cursor_pos_ = WordEnd(text_, cursor_pos_);
      else
        insert(ev.rune);
      break;
    case term::kKeyHome:
    case term::kKeyCtrlA:
      cursor_pos_ = 0;
      break;
    case term::kKeyEnd:
    case term::kKeyCtrlE:
      cursor_pos_ = text_.size();
      break;
    case term::kKeyLeft:
      if (alt)
        cursor_pos_ = WordStart(text_, cursor_pos_);
      else if (cursor_pos_ > 0)
        cursor_pos_ = PrevCluster(text_, cursor_pos_);
      break;
    case term::kKeyRight:
      if (alt)
        cursor_pos_ = WordEnd(text_, cursor_pos_);
      else
        cursor_pos_ += term::FirstClusterSize(std::string_view(text_).substr(cursor_pos_));
      break;
    case term::kKeyCtrlK:
      text_.erase(cursor_pos_);
      break;
    case term::kKeyCtrlU:
      text_.clear();
      cursor_pos_ = 0;
      break;
    case term::kKeyCtrlW: {
      // With the cursor at the end of "foo bar" the start is 4, leaving "foo " with its space.
      std::size_t start = WordStart(text_, cursor_pos_);
      text_.erase(start, cursor_pos_ - start);
      cursor_pos_ = start;
      break;
    }
    case term::kKeyBackspace:
    case term::kKeyBackspace2:
      if (cursor_pos_ > 0) {
        std::size_t start = PrevCluster(text_, cursor_pos_);
        text_.erase(start, cursor_pos_ - start);
        cursor_pos_ = start;
        // When the deletion reaches the left edge of the window, scrolling restarts from 0 so that
        // the next draw shows text before the cursor. Otherwise the cursor would stay at the edge,
        // with what is being deleted out of sight.
        if (offset_ >= cursor_pos_) offset_ = 0;
      }
      break;
    case term::kKeyDelete:
      text_.erase(cursor_pos_, term::FirstClusterSize(std::string_view(text_).substr(cursor_pos_)));
      break;
    case term::kKeyEnter:
    case term::kKeyEsc:
    case term::kKeyTab:
    case term::kKeyBacktab:
    case term::kKeyUp:
    case term::kKeyDown:
      // These keys leave the text alone; the two callbacks get the key, done_ first, and decide
      // what it means.
      if (done_) done_(ev.key);
      if (finished_) finished_(ev.key);
      break;
    default:
      break;
  }
  // Cursor movements and refused characters leave the text equal, so they are not reported.
  if (text_ != before && changed_) changed_(text_);
}

InputHandlerFn InputField::InputHandler() {
  return WrapInputHandler([this](const term::KeyEvent& ev, const SetFocusFn&) { handleKey(ev); });
}

PasteHandlerFn InputField::PasteHandler() {
  return [this](std::string_view text) {
    const std::string before = text_;
    cursor_pos_ = std::min(cursor_pos_, text_.size());
    // Each code point passes insert by itself, so a refused one is skipped and later ones may
    // still go in: with one byte left, a two-byte character is dropped but a following "x" fits.
    for (std::size_t i = 0; i < text.size();) {
      utf8proc_int32_t c = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(text.size() - i), &c);
      if (n <= 0) {  // a bad byte stands for one replacement character
        // The error result is negative; stepping one byte keeps the loop moving and picks up
        // decoding at the next byte.
        n = 1;
        c = 0xFFFD;
      }
      i += static_cast<std::size_t>(n);
      if (c == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF: one break
      // Must come before insert, which drops control characters: "a\nb" becomes "a b" instead of
      // "ab".
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
      insert(static_cast<char32_t>(c));
    }
    if (text_ != before && changed_) changed_(text_);
  };
}

MouseHandlerFn InputField::MouseHandler() {
  return WrapMouseHandler([this](const MouseEvent& ev) {
    if (!ev.Is(kMouseDown) || !GetRect().Contains(ev.raw.x, ev.raw.y) || !ev.set_focus) return;
    // The focus function needs an owning pointer; a field not held by a shared_ptr yields none and
    // the click does nothing.
    if (PrimitivePtr self = weak_from_this().lock()) ev.set_focus(std::move(self));
  });
}

// Checks just the typed character, plus the length of the text including it: with max_bytes 3,
// "12" accepts a "3" but "123" accepts no more. Decimal digits of other scripts pass too and use
// several bytes each. Here a limit of 0 refuses everything, unlike in SetMaxBytes.
InputField::AcceptFunc AcceptDigits(std::size_t max_bytes) {
  return [max_bytes](std::string_view text, char32_t typed) {
    bool digit = (typed >= U'0' && typed <= U'9') ||
                 (typed > 255 &&
                  utf8proc_category(static_cast<utf8proc_int32_t>(typed)) == UTF8PROC_CATEGORY_ND);
    return digit && text.size() <= max_bytes;
  };
}

}  // namespace quadrel::toolkit
