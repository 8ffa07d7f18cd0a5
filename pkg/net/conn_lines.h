#pragma once
// Splits a byte stream into lines: a line feed ends a line, a carriage return just before
// it is dropped, and at the end of the stream the bytes left over count as a last line.
// A line longer than the limit (counted before its line feed) is an error, reported as
// soon as the buffered bytes show it, without waiting for the line feed.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quadrel::game {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Room for n more bytes; Commit says how many of them were filled. A buffer grown for a
  // long line shrinks back here once it holds far less than its size.
  std::span<char> Prepare(std::size_t n);
  void Commit(std::size_t n);
  void Append(std::string_view bytes);
  // No more bytes will come.
  void Finish() { ended_ = true; }

  enum class Status { kLine, kNeedMore, kTooLong, kEnd };
  // The next line, valid until the next call of any member.
  Status Next(std::string_view& line);

  // Bytes the buffer holds memory for.
  std::size_t BufferBytes() const { return buf_.capacity(); }

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unsplit bytes
  std::size_t used_ = 0;  // bytes of buf_ holding data
  bool ended_ = false;
};

}  // namespace quadrel::game
