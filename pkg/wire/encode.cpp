/*
 * Turns command records into lines of JSON, each an envelope {"cmd":N,"Data":{...}} ended by a
 * newline. EncodeCommand writes the envelope's head, then visits the variant: AppendRecord opens
 * the Data object and passes its writer to the AppendData overload for that record, all appending
 * to one string. The two functions that take max_line build Data by hand to control its length, so
 * their member names and order must stay in step with AppendRecord and AppendData.
 */
#include "pkg/wire/codec.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/wire/rfc3339.h"
#include "pkg/wire/utf8.h"

namespace quadrel::game {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion can't run
// out of room and its error code needs no check. No terminator is written; r.ptr marks the end.
void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes members of one object, putting commas between them.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: a nested writer must be destroyed before its parent
  // writes another key, or the inner object would still be open.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  void Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);  // keys are our own ASCII names or decimal digits
    out_.append("\":");
  }
  void Int(std::string_view k, std::int64_t v) {
    Key(k);
    AppendInt(out_, v);
  }
  void IntOmit(std::string_view k, std::int64_t v) {
    if (v != 0) Int(k, v);
  }
  void StrOmit(std::string_view k, std::string_view v) {
    if (v.empty()) return;
    Key(k);
    AppendJSONString(out_, v);
  }
  void TrueOmit(std::string_view k, bool v) {
    if (!v) return;
    Key(k);
    out_.append("true");
  }
  // For values the typed methods don't cover. The caller writes Key first and then exactly one
  // JSON value.
  std::string& Raw() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendListedGame(std::string& out, const ListedGame& g) {
  ObjectWriter w(out);
  // The only member written even when zero, so a listing never comes out as an empty object.
  w.Int("ID", g.ID);
  w.StrOmit("n", g.Name);
  w.IntOmit("p", g.Players);
  w.IntOmit("pl", g.MaxPlayers);
  w.IntOmit("sl", g.SpeedLimit);
  w.IntOmit("w", g.Spectators);
}

void AppendData(ObjectWriter& w, const GameCommandDisconnect& c) {
  w.IntOmit("p", c.Player);
  w.StrOmit("m", c.Message);
}
void AppendData(ObjectWriter& w, const GameCommandPing& c) { w.StrOmit("m", c.Message); }
void AppendData(ObjectWriter& w, const GameCommandPong& c) { w.StrOmit("m", c.Message); }
void AppendData(ObjectWriter& w, const GameCommandNickname& c) {
  w.IntOmit("p", c.Player);
  w.StrOmit("n", c.Nickname);
}
void AppendData(ObjectWriter& w, const GameCommandMessage& c) {
  w.IntOmit("p", c.Player);
  w.StrOmit("m", c.Message);
  w.StrOmit("n", c.Name);
}
void AppendData(ObjectWriter& w, const GameCommandJoinGame& c) {
  w.IntOmit("v", c.Version);
  w.StrOmit("n", c.Name);
  w.IntOmit("g", c.GameID);
  w.IntOmit("p", c.PlayerID);
  // The listing is written even when nothing in it is set, as {"ID":0}.
  w.Key("l");
  AppendListedGame(w.Raw(), c.Listing);
  w.TrueOmit("w", c.Watch);
}
void AppendData(ObjectWriter& w, const GameCommandQuitGame& c) { w.IntOmit("p", c.Player); }
void AppendData(ObjectWriter& w, const GameCommandUpdateGame& c) {
  // Returning before the key leaves "p" out altogether instead of writing an empty table.
  if (c.Players.empty()) return;
  w.Key("p");
  ObjectWriter table(w.Raw());
  for (const auto& [id, name] : c.Players) {
    table.Key(fmt::format_int(id).c_str());
    AppendJSONString(table.Raw(), name);
  }
}
void AppendData(ObjectWriter& w, const GameCommandStartGame& c) {
  w.IntOmit("s", c.Seed);
  w.TrueOmit("st", c.Started);
}
void AppendData(ObjectWriter& w, const GameCommandGameOver& c) {
  w.IntOmit("p", c.Player);
  w.StrOmit("w", c.Winner);
}
void AppendData(ObjectWriter& w, const GameCommandUpdateMatrix& c) {
  if (c.Matrixes.empty()) return;
  w.Key("m");
  ObjectWriter table(w.Raw());
  for (const auto& [id, m] : c.Matrixes) {
    table.Key(fmt::format_int(id).c_str());
    // A null pointer still writes its identifier, so the entry stays in the table as null.
    if (m) {
      mino::AppendMatrixJSON(*m, table.Raw());
    } else {
      table.Raw().append("null");
    }
  }
}
void AppendData(ObjectWriter& w, const GameCommandSendGarbage& c) { w.IntOmit("l", c.Lines); }
void AppendData(ObjectWriter& w, const GameCommandReceiveGarbage& c) { w.IntOmit("l", c.Lines); }
void AppendData(ObjectWriter& w, const GameCommandStats& c) {
  w.Key("c");
  // The time goes between plain quotes without escaping, so the formatted text must hold no quote
  // or backslash.
  w.Raw().push_back('"');
  w.Raw().append(FormatRFC3339(c.Created, c.CreatedOffset));
  w.Raw().push_back('"');
  w.IntOmit("p", c.Players);
  w.IntOmit("g", c.Games);
}
void AppendData(ObjectWriter& w, const GameCommandListGames& c) {
  if (c.Games.empty()) return;
  w.Key("g");
  std::string& out = w.Raw();
  out.push_back('[');
  for (std::size_t i = 0; i < c.Games.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendListedGame(out, c.Games[i]);
  }
  out.push_back(']');
}

template <typename T>
void AppendRecord(std::string& out, const T& r) {
  // The writer closes the object when it goes out of scope, after AppendData has added its
  // members. The overload is picked by the record's type at compile time.
  ObjectWriter w(out);
  w.IntOmit("sp", r.SourcePlayer);
  AppendData(w, r);
}

// Leaves the envelope open: the caller adds the Data value and the last brace. PlainReport
// compares these bytes literally for UpdateMatrix, so a changed space or order here would send
// those lines down the slower path.
void AppendEnvelopeHead(std::string& out, Command code) {
  out.append("{\"cmd\":");
  AppendInt(out, static_cast<std::int32_t>(code));
  out.append(",\"Data\":");
}

EncodedCommand Finish(Command code, std::string&& line) {
  return EncodedCommand{code, std::make_shared<const std::string>(std::move(line))};
}

}  // namespace

// Copies stretches that need no change in one append and breaks them only at a byte to be
// replaced. For a"b, the quote at index 1 flushes a, writes the escape and sets run to 2; the
// final append then adds b.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid multi-byte sequence joins the pending run whole; zero means that none starts here,
      // and the byte falls through to be replaced.
      if (std::size_t n = Utf8SequenceLength(s, i); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that is not valid UTF-8
        }
    }
    // Only one byte is consumed, so each invalid byte gets its own replacement and the next one is
    // tried afresh.
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Gives the Data object alone, without envelope or newline.
std::string EncodeData(const GameCommandAny& c) {
  std::string out;
  std::visit([&out](const auto& r) { AppendRecord(out, r); }, c);
  return out;
}

EncodedCommand EncodeCommand(const GameCommandAny& c) {
  const Command code = CommandOf(c);
  std::string line;
  line.reserve(64);
  AppendEnvelopeHead(line, code);
  std::visit([&line](const auto& r) { AppendRecord(line, r); }, c);
  line.append("}\n");
  return Finish(code, std::move(line));
}

// Spreads the playfields over as many lines as max_line asks for, each a complete command with the
// same source. An entry is never split: the first on a line is taken whatever its size, so a large
// one can exceed max_line. The newline isn't counted either.
std::vector<EncodedCommand> EncodeUpdateMatrixLines(const GameCommandUpdateMatrix& c,
                                                    std::size_t max_line) {
  std::vector<EncodedCommand> lines;
  if (c.Matrixes.empty()) {
    lines.push_back(EncodeCommand(c));
    return lines;
  }
  std::string head;
  AppendEnvelopeHead(head, Command::UpdateMatrix);
  head.push_back('{');
  if (c.SourcePlayer != 0) {
    head.append("\"sp\":");
    AppendInt(head, c.SourcePlayer);
    head.push_back(',');
  }
  head.append("\"m\":{");
  constexpr std::string_view kTail = "}}}";  // table, Data, envelope

  std::string line;
  bool empty = true;
  std::string entry;
  for (const auto& [id, m] : c.Matrixes) {
    entry.clear();
    entry.push_back('"');
    AppendInt(entry, id);
    entry.append("\":");
    if (m) {
      mino::AppendMatrixJSON(*m, entry);
    } else {
      entry.append("null");
    }
    // With 90 bytes in the line, a comma, an entry of 20 and the 3 closing braces, grown is 114:
    // it fits a max_line of 114, while 113 closes the line first.
    const std::size_t grown = line.size() + (empty ? 0 : 1) + entry.size() + kTail.size();
    if (!empty && grown > max_line) {
      line.append(kTail);
      line.push_back('\n');
      lines.push_back(Finish(Command::UpdateMatrix, std::move(line)));
      empty = true;
    }
    if (empty) {
      // Room for the rest of the table at the size of this entry, so that the line is not
      // regrown (and copied) once per playfield.
      line.clear();
      // For a head of 23 bytes, an entry of 200 and 4 playfields this is 23 + 201 * 4 = 827, plus
      // 4 for the tail and newline; a max_line of 500 would cap it at 504.
      line.reserve(std::min(max_line, head.size() + (entry.size() + 1) * c.Matrixes.size()) +
                   kTail.size() + 1);
      line.append(head);
    }
    if (!empty) line.push_back(',');
    line.append(entry);
    empty = false;
  }
  // The table isn't empty here and the loop ends by appending an entry, so there is always one
  // open line to close.
  line.append(kTail);
  line.push_back('\n');
  lines.push_back(Finish(Command::UpdateMatrix, std::move(line)));
  return lines;
}

// Gives a single line and drops what doesn't fit. It stops at the first game that is too long,
// even if a later one would fit, so the result is a prefix of the list.
EncodedCommand EncodeListGamesFitting(const GameCommandListGames& c, std::size_t max_line) {
  std::string line;
  AppendEnvelopeHead(line, Command::ListGames);
  line.push_back('{');
  if (c.SourcePlayer != 0) {
    line.append("\"sp\":");
    AppendInt(line, c.SourcePlayer);
  }
  if (!c.Games.empty()) {
    const bool had_sp = c.SourcePlayer != 0;
    // Kept apart from line until a game has fitted; otherwise "g" is left out, as it is for an
    // empty list. The leading comma is needed only after "sp".
    std::string body = had_sp ? ",\"g\":[" : "\"g\":[";
    constexpr std::string_view kTail = "]}}";
    std::string game;
    std::size_t fitted = 0;
    for (const ListedGame& g : c.Games) {
      game.clear();
      AppendListedGame(game, g);
      const std::size_t grown =
          line.size() + body.size() + (fitted > 0 ? 1 : 0) + game.size() + kTail.size();
      if (grown > max_line) break;
      if (fitted > 0) body.push_back(',');
      body.append(game);
      ++fitted;
    }
    if (fitted > 0) {
      line.append(body);
      // This bracket and the braces below make up kTail, which itself serves only to count their
      // length.
      line.push_back(']');
    }
  }
  line.append("}}\n");
  return Finish(Command::ListGames, std::move(line));
}

}  // namespace quadrel::game
