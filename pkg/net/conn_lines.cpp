#include "pkg/net/conn_lines.h"

#include <cstring>

namespace quadrel::game {

std::span<char> LineSplitter::Prepare(std::size_t n) {
  if (pos_ > 0) {
    // Move the unsplit tail to the front, so the buffer never grows past one line.
    std::memmove(buf_.data(), buf_.data() + pos_, used_ - pos_);
    used_ -= pos_;
    pos_ = 0;
  }
  const std::size_t need = used_ + n;
  if (buf_.capacity() > 2 * need) {
    // One long line must not cost its size for the rest of the connection's life.
    std::string smaller(need, '\0');
    std::memcpy(smaller.data(), buf_.data(), used_);
    buf_.swap(smaller);
  } else if (buf_.size() < need) {
    buf_.resize(need);
  }
  return {buf_.data() + used_, n};
}

void LineSplitter::Commit(std::size_t n) { used_ += n; }

void LineSplitter::Append(std::string_view bytes) {
  std::span<char> room = Prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

LineSplitter::Status LineSplitter::Next(std::string_view& line) {
  const char* base = buf_.data() + pos_;
  const std::size_t avail = used_ - pos_;
  const void* nl = avail > 0 ? std::memchr(base, '\n', avail) : nullptr;
  std::size_t len;
  if (nl != nullptr) {
    len = static_cast<const char*>(nl) - base;
    if (len > max_line_) return Status::kTooLong;
    pos_ += len + 1;
  } else if (avail > max_line_) {
    return Status::kTooLong;
  } else if (ended_ && avail > 0) {
    len = avail;
    pos_ += len;
  } else {
    return ended_ ? Status::kEnd : Status::kNeedMore;
  }
  line = std::string_view(base, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Status::kLine;
}

}  // namespace quadrel::game
