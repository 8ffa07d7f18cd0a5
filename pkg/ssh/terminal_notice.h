#pragma once
// The front end's own line on a player's terminal (the idle warning), written into the
// client's output stream: only where the client is not inside an escape sequence or a
// UTF-8 character, so that neither the client's drawing nor the line is garbled.

#include <string>
#include <string_view>

namespace quadrel::game::ssh {

// Follows a terminal output stream far enough to tell whether it stands between two
// characters or sequences (ESC, CSI, OSC and the other string sequences, UTF-8).
class OutputBoundary {
 public:
  void Feed(std::string_view bytes);
  // No sequence or character is under way.
  bool AtBoundary() const { return state_ == State::kGround && utf8_left_ == 0; }

 private:
  enum class State { kGround, kEscape, kIntermediate, kCsi, kString, kStringEscape };
  void Byte(unsigned char c);
  State state_ = State::kGround;
  int utf8_left_ = 0;
};

// The bytes that draw text (ASCII) on row (1-based) of a terminal columns wide, in reverse
// video over the whole row, and put the cursor and its attributes back as they were.
std::string NoticeLine(std::string_view text, int row, int columns);

// "9 minutes", "45 seconds", "1 second": whole minutes from two minutes up.
std::string SpokenDuration(long long seconds);

}  // namespace quadrel::game::ssh
