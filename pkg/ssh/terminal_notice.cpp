#include "pkg/ssh/terminal_notice.h"

#include <fmt/format.h>

namespace quadrel::game::ssh {

void OutputBoundary::Feed(std::string_view bytes) {
  for (unsigned char c : bytes) Byte(c);
}

void OutputBoundary::Byte(unsigned char c) {
  constexpr unsigned char kEsc = 0x1b;
  // CAN and SUB abandon any sequence.
  if (c == 0x18 || c == 0x1a) {
    state_ = State::kGround;
    utf8_left_ = 0;
    return;
  }
  switch (state_) {
    case State::kGround:
      if (c == kEsc) {
        state_ = State::kEscape;
        utf8_left_ = 0;
      } else if (c >= 0x80 && c <= 0xbf) {
        if (utf8_left_ > 0) --utf8_left_;
      } else if (c >= 0xc0 && c <= 0xdf) {
        utf8_left_ = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        utf8_left_ = 2;
      } else if (c >= 0xf0 && c <= 0xf7) {
        utf8_left_ = 3;
      } else {
        utf8_left_ = 0;  // ASCII, or a byte no character starts with
      }
      return;
    case State::kEscape:
      if (c == '[') {
        state_ = State::kCsi;
      } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        state_ = State::kString;
      } else if (c >= 0x20 && c <= 0x2f) {
        state_ = State::kIntermediate;
      } else if (c >= 0x30 && c <= 0x7e) {
        state_ = State::kGround;
      }
      // ESC starts over; other controls are carried out inside the sequence.
      return;
    case State::kIntermediate:
      if (c == kEsc) {
        state_ = State::kEscape;
      } else if (c >= 0x30 && c <= 0x7e) {
        state_ = State::kGround;
      }
      return;
    case State::kCsi:
      if (c == kEsc) {
        state_ = State::kEscape;
      } else if (c >= 0x40 && c <= 0x7e) {
        state_ = State::kGround;
      }
      return;
    case State::kString:
      if (c == 0x07) {
        state_ = State::kGround;
      } else if (c == kEsc) {
        state_ = State::kStringEscape;
      }
      return;
    case State::kStringEscape:
      if (c == '\\') {
        state_ = State::kGround;
      } else {
        state_ = State::kEscape;
        Byte(c);
      }
      return;
  }
}

std::string NoticeLine(std::string_view text, int row, int columns) {
  // The last column is left alone: a character there would leave the cursor waiting to wrap.
  std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  std::string shown(text.substr(0, width));
  shown.resize(width, ' ');
  // DECSC and DECRC keep the cursor's place and attributes around the line.
  return fmt::format(
      "\x1b"
      "7\x1b[{};1H\x1b[0;7m{}\x1b[0m\x1b"
      "8",
      row, shown);
}

std::string SpokenDuration(long long seconds) {
  if (seconds >= 120) {
    long long minutes = seconds / 60;
    return fmt::format("{} minutes", minutes);
  }
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace quadrel::game::ssh
