#pragma once
// Display widths and grapheme clusters of UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace quadrel::term {

// Cells taken by one grapheme cluster: the width of its first character whose width is not 0
// (wide East Asian characters are 2); 0 when all are zero-width. A control character, a
// character of uncertain width or an invalid byte counts 1, as the screen shows it as one
// replacement character.
int ClusterWidth(std::string_view cluster);

// The sum of the widths of the clusters of a text.
int StringWidth(std::string_view text);

// Cells taken by one code point (0, 1 or 2); control characters and characters of uncertain
// width count 1.
int RuneWidth(char32_t c);

// True for a character the screen must never send to the terminal: C0 and C1 controls, DEL,
// and the line and paragraph separators.
bool IsControl(char32_t c);

// True for a character whose width terminals do not agree on, so that the cursor could drift
// after it: unassigned code points (noncharacters among them) and private use characters
// (whose width is ambiguous by definition). The screen shows them as U+FFFD.
bool IsUncertainWidth(char32_t c);
// True when a character of text is of uncertain width (invalid bytes are not looked at).
bool HasUncertainWidth(std::string_view text);

// True when text is entirely valid UTF-8.
bool IsValidUtf8(std::string_view text);

// Length in bytes of a valid UTF-8 prefix of text that ends on a complete character, i.e. the
// position at which an incomplete final character starts (text.size() when the text ends on a
// complete character). Invalid bytes other than a truncated final sequence are not looked at.
size_t CompletePrefix(std::string_view text);

// Appends the UTF-8 form of c (U+FFFD for values that are not scalar values).
void AppendUtf8(std::string& out, char32_t c);

// One grapheme cluster of a text.
struct Cluster {
  std::string_view text;  // the bytes of the cluster
  size_t offset = 0;      // byte offset of the cluster in the text
  int width = 0;          // ClusterWidth(text)
};

// Iterates over the grapheme clusters of a UTF-8 text. Each invalid byte is a cluster of its own.
//   for (Cluster c : Graphemes(text)) ...
class Graphemes {
 public:
  explicit Graphemes(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = Cluster;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Cluster& operator*() const { return cur_; }
    const Cluster* operator->() const { return &cur_; }
    iterator& operator++() {
      Advance();
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      Advance();
      return t;
    }
    bool operator==(const iterator& o) const { return cur_.offset == o.cur_.offset; }

   private:
    friend class Graphemes;
    iterator(std::string_view text, size_t offset) : text_(text) {
      cur_.offset = offset;
      Load();
    }
    void Advance() {
      cur_.offset += cur_.text.size();
      Load();
    }
    void Load();
    std::string_view text_;
    Cluster cur_;
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// Length in bytes of the first grapheme cluster of text (0 for an empty text).
size_t FirstClusterSize(std::string_view text);

}  // namespace quadrel::term
