/*
 * Builds the text lines of a match recording, one JSON object to a line: a header, timed update
 * and garbage lines, and the end. Names and other strings go through AppendJSONString, while
 * numbers and ready-made update JSON are pasted in directly. The functions share no state, so the
 * caller sets the order of the lines.
 */
#include "pkg/replay/recording.h"

#include <fmt/format.h>

#include "pkg/wire/codec.h"

namespace quadrel::replay {

namespace {

void AppendPlayers(std::string& out, const std::vector<PlayerName>& players) {
  out += '[';
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"name\":", players[i].id);
    game::AppendJSONString(out, players[i].name);
    out += '}';
  }
  out += ']';
}

}  // namespace

std::string HeaderLine(const Header& h) {
  std::string out = fmt::format("{{\"{}\":{},\"seed\":{},\"game\":{},\"name\":", kMagicMember,
                                h.version, h.seed, h.game);
  game::AppendJSONString(out, h.name);
  out += ",\"started\":";
  game::AppendJSONString(out, h.started);
  out += ",\"players\":";
  AppendPlayers(out, h.players);
  out += "}\n";
  return out;
}

void AppendUpdateLine(std::string& out, std::int64_t t, std::string_view update_line) {
  // The encoded line's own newline must go, or it would split the object before its closing brace.
  if (!update_line.empty() && update_line.back() == '\n') update_line.remove_suffix(1);
  fmt::format_to(std::back_inserter(out), "{{\"t\":{},\"u\":", t);
  out += update_line;
  out += "}\n";
}

std::string_view UpdateHead(char (&head)[kUpdateHeadBytes], std::int64_t t) {
  // r.size is the untruncated length, so the view holds only while kUpdateHeadBytes fits the whole
  // head; t = 850 gives 13 bytes.
  const auto r = fmt::format_to_n(head, kUpdateHeadBytes, "{{\"t\":{},\"u\":", t);
  return {head, r.size};
}

std::string UpdateLine(std::int64_t t, std::string_view update_line) {
  std::string out;
  AppendUpdateLine(out, t, update_line);
  return out;
}

std::string GarbageLine(const Garbage& g) {
  return fmt::format("{{\"t\":{},\"g\":{{\"from\":{},\"to\":{},\"lines\":{}}}}}\n", g.t, g.from,
                     g.to, g.lines);
}

std::string EndLine(const End& e) {
  std::string out = fmt::format("{{\"t\":{},\"end\":{{\"winner\":", e.t);
  game::AppendJSONString(out, e.winner);
  out += ",\"players\":[";
  for (std::size_t i = 0; i < e.players.size(); ++i) {
    const Figures& f = e.players[i];
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"name\":", f.id);
    game::AppendJSONString(out, f.name);
    fmt::format_to(std::back_inserter(out), ",\"sent\":{},\"received\":{}}}", f.sent, f.received);
  }
  // Appended as plain text, not through fmt, so both braces are written: one closes end, the other
  // the line.
  out += "]}}\n";
  return out;
}

}  // namespace quadrel::replay
