/*
 * Turns event records into names and one-line text for logs. Two visitors over the variant do the
 * work: one gives the kind's name, the other the fields, and ToString joins them inside braces.
 * Every text field passes through the same quoting.
 */
#include "pkg/event/event.h"

#include <fmt/format.h>

namespace quadrel::event {
namespace {

// Quotes a text for a log line: control characters, quotes and backslashes are escaped,
// every other byte (UTF-8 included) is kept.
std::string Quote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fall under the
  // control-character test below. An escape byte, 0x1b, comes out as \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Head(const Event& e) {
  return fmt::format("Player:{} Message:{}", e.Player, Quote(e.Message));
}

// Neither this visitor nor Printer has a catch-all overload, so a new kind added to the variant
// fails to compile until both handle it. The names are literals and outlive the event.
struct Namer {
  const char* operator()(const Event&) const { return "Event"; }
  const char* operator()(const MessageEvent&) const { return "MessageEvent"; }
  const char* operator()(const NicknameEvent&) const { return "NicknameEvent"; }
  const char* operator()(const ScoreEvent&) const { return "ScoreEvent"; }
  const char* operator()(const SendGarbageEvent&) const { return "SendGarbageEvent"; }
  const char* operator()(const GameOverEvent&) const { return "GameOverEvent"; }
};

struct Printer {
  std::string operator()(const Event& e) const { return Head(e); }
  std::string operator()(const MessageEvent& e) const {
    // The chat line is the event's own Message; the head's stays as the game filled it.
    return fmt::format("{} Text:{}", Head(e.Header), Quote(e.Message));
  }
  std::string operator()(const NicknameEvent& e) const {
    return fmt::format("{} Nickname:{}", Head(e.Header), Quote(e.Nickname));
  }
  std::string operator()(const ScoreEvent& e) const {
    return fmt::format("{} Score:{}", Head(e.Header), e.Score);
  }
  std::string operator()(const SendGarbageEvent& e) const {
    return fmt::format("{} Lines:{}", Head(e.Header), e.Lines);
  }
  std::string operator()(const GameOverEvent& e) const { return Head(e.Header); }
};

}  // namespace

const char* KindName(const AnyEvent& e) { return std::visit(Namer{}, e); }

std::string ToString(const AnyEvent& e) {
  // In the format string the doubled braces print literal ones around the fields.
  return fmt::format("{}{{{}}}", KindName(e), std::visit(Printer{}, e));
}

}  // namespace quadrel::event
