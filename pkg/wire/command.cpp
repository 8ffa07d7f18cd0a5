/*
 * Turns command records into JSON lines and back. Encoding appends to one string through
 * ObjectWriter, whose lifetime sets the braces. Decoding repairs bad text, then tries PlainReport
 * for the usual playfield report, PlainScan for other plain lines, and Boost.JSON's parser for the
 * rest. The last two drive the same LineHandler, which builds a small tree and puts playfields
 * aside in a list; DecodeTree then makes the record that "cmd" names. Each attempt has its own
 * handler and results, so one that gives up leaves nothing behind.
 */
#include "pkg/wire/command.h"

#include <ctime>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"

namespace quadrel::game {

namespace json = boost::json;

// These names serve messages; the wire carries the number. The switch has no default label, so a
// compiler can warn of an enumerator without a case, and a value outside the enum, which a cast
// can produce, is shown as its number.
std::string String(Command c) {
  switch (c) {
    case Command::Unknown:
      return "Unknown";
    case Command::Disconnect:
      return "Disconnect";
    case Command::Ping:
      return "Ping";
    case Command::Pong:
      return "Pong";
    case Command::Nickname:
      return "Nickname";
    case Command::Message:
      return "Message";
    case Command::NewGame:
      return "NewGame";
    case Command::JoinGame:
      return "JoinGame";
    case Command::QuitGame:
      return "QuitGame";
    case Command::UpdateGame:
      return "UpdateGame";
    case Command::StartGame:
      return "StartGame";
    case Command::GameOver:
      return "GameOver";
    case Command::UpdateMatrix:
      return "UpdateMatrix";
    case Command::SendGarbage:
      return "Garbage-OUT";
    case Command::ReceiveGarbage:
      return "Garbage-IN";
    case Command::Stats:
      return "Stats";
    case Command::ListGames:
      return "ListGames";
  }
  return fmt::format("{}", static_cast<std::int32_t>(c));
}

// The code comes from the record's type, not from a stored value, so a record and its code cannot
// disagree.
Command CommandOf(const GameCommandAny& c) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kCommand; }, c);
}

// Compiles only while each alternative of the variant has a SourcePlayer, so a new record needs
// that member too.
std::int32_t Source(const GameCommandAny& c) {
  return std::visit([](const auto& r) { return r.SourcePlayer; }, c);
}

void SetSource(GameCommandAny& c, std::int32_t player) {
  std::visit([player](auto& r) { r.SourcePlayer = player; }, c);
}

// ---- Encoding -------------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong forms,
// surrogates and values above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // Reads without a bounds check: i must be below s.size(), and left is tested before a later byte
  // is looked at.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // The continuation bytes alone do not settle it: ED A0 80 would be U+D800 and F4 90 80 80
    // would be U+110000, and only the range of the second byte turns them away.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars has room and its error
  // code need not be looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes members of one object, putting commas between them.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: what belongs inside the object must be appended
  // before the writer goes out of scope, and an inner writer must end before its outer one.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Leaves the output just after the colon, so the caller must append exactly one value before the
  // next Key or the end of the object.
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
  // An absent member leaves its field at zero when it is decoded, so leaving out a zero loses
  // nothing.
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
  // For values that are appended in place, after Key. Commas are tracked in Key alone, so a member
  // written here by hand would not get one.
  std::string& Raw() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendListedGame(std::string& out, const ListedGame& g) {
  ObjectWriter w(out);
  // Written even when it is 0, so a listing with nothing set comes out as {"ID":0} and not as {}.
  w.Int("ID", g.ID);
  w.StrOmit("n", g.Name);
  w.IntOmit("p", g.Players);
  w.IntOmit("pl", g.MaxPlayers);
  w.IntOmit("sl", g.SpeedLimit);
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
}
void AppendData(ObjectWriter& w, const GameCommandJoinGame& c) {
  w.IntOmit("v", c.Version);
  w.StrOmit("n", c.Name);
  w.IntOmit("g", c.GameID);
  w.IntOmit("p", c.PlayerID);
  // The listing is written in every case, unlike the members before it, which vanish when zero or
  // empty.
  w.Key("l");
  AppendListedGame(w.Raw(), c.Listing);
}
void AppendData(ObjectWriter& w, const GameCommandQuitGame& c) { w.IntOmit("p", c.Player); }
void AppendData(ObjectWriter& w, const GameCommandUpdateGame& c) {
  // An empty roster leaves out "p" altogether instead of writing an empty object.
  if (c.Players.empty()) return;
  w.Key("p");
  ObjectWriter table(w.Raw());
  for (const auto& [id, name] : c.Players) {
    // JSON member names are texts, so the number is printed into a temporary, which lives until
    // Key has copied it.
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
    // A null playfield keeps its identifier on the wire, and the decoder gives a null pointer back
    // for it.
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
  // Written even without a creation time: it is then "0001-01-01T00:00:00Z", which ParseRFC3339
  // reads back as no time. The text has no character that needs escaping, so it goes out between
  // plain quotes.
  w.Key("c");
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

// Puts "sp" ahead of the record's own members, which the AppendData overload for its type writes.
// EncodeUpdateMatrixLines and EncodeListGamesFitting write the same layout by hand, so a change
// here has to be made there too.
template <typename T>
void AppendRecord(std::string& out, const T& r) {
  ObjectWriter w(out);
  w.IntOmit("sp", r.SourcePlayer);
  AppendData(w, r);
}

// Leaves the envelope open: the caller adds the Data object, the closing brace and the line feed.
void AppendEnvelopeHead(std::string& out, Command code) {
  out.append("{\"cmd\":");
  AppendInt(out, static_cast<std::int32_t>(code));
  out.append(",\"Data\":");
}

EncodedCommand Finish(Command code, std::string&& line) {
  return EncodedCommand{code, std::make_shared<const std::string>(std::move(line))};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes that need no change are copied in stretches: the pending one is flushed when a byte must
  // be replaced, and once more at the end. In a"b, the a is flushed at the quote, \" is appended,
  // run moves to b, and b goes out last.
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // DEL (0x7F) passes as it is, since JSON requires escapes only for the quote, the backslash
    // and controls below 0x20.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence stays in the run as a whole. A bad byte is replaced alone and the scan
      // resumes at the next one, so E2 96 followed by A gives two U+FFFD and then A.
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
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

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
  // Closes the envelope only: the brace of Data was written when the ObjectWriter in AppendRecord
  // ended.
  line.append("}\n");
  return Finish(code, std::move(line));
}

std::vector<EncodedCommand> EncodeUpdateMatrixLines(const GameCommandUpdateMatrix& c,
                                                    std::size_t max_line) {
  std::vector<EncodedCommand> lines;
  // With no entries the loop below would never give the line a head, so the ordinary encoder
  // writes this one, without "m".
  if (c.Matrixes.empty()) {
    lines.push_back(EncodeCommand(c));
    return lines;
  }
  // The head is built once and starts each line, so every line is a complete command that names
  // its source and decodes by itself.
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
    // The length with this entry, its comma and the tail, but no line feed: 900 bytes, a comma, an
    // entry of 120 and a tail of 3 make 1024, which still fits a max_line of 1024.
    const std::size_t grown = line.size() + (empty ? 0 : 1) + entry.size() + kTail.size();
    // A line is finished only once it holds an entry. Without that test, a first entry over the
    // limit would send out a line with no head and no playfield.
    if (!empty && grown > max_line) {
      line.append(kTail);
      line.push_back('\n');
      // Hands the buffer over to the result. The moved-from string is not read again before the
      // clear() below gives it a known state.
      lines.push_back(Finish(Command::UpdateMatrix, std::move(line)));
      empty = true;
    }
    if (empty) {
      // Room for the rest of the table at the size of this entry, so that the line is not
      // regrown (and copied) once per playfield.
      line.clear();
      line.reserve(std::min(max_line, head.size() + (entry.size() + 1) * c.Matrixes.size()) +
                   kTail.size() + 1);
      line.append(head);
    }
    if (!empty) line.push_back(',');
    line.append(entry);
    empty = false;
  }
  // The table was not empty, so the line holds at least one entry here.
  line.append(kTail);
  line.push_back('\n');
  lines.push_back(Finish(Command::UpdateMatrix, std::move(line)));
  return lines;
}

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
    // The games gather here, apart from the line, and are joined to it only if one fitted;
    // otherwise "g" is left out rather than written as an empty list. The leading comma is needed
    // only after "sp".
    std::string body = had_sp ? ",\"g\":[" : "\"g\":[";
    constexpr std::string_view kTail = "]}}";
    std::string game;
    std::size_t fitted = 0;
    for (const ListedGame& g : c.Games) {
      game.clear();
      AppendListedGame(game, g);
      const std::size_t grown =
          line.size() + body.size() + (fitted > 0 ? 1 : 0) + game.size() + kTail.size();
      // Stops at the first game that does not fit, even if a later one is shorter, so the result
      // is an unbroken beginning of the list.
      if (grown > max_line) break;
      if (fitted > 0) body.push_back(',');
      body.append(game);
      ++fitted;
    }
    if (fitted > 0) {
      line.append(body);
      line.push_back(']');
    }
  }
  // Written whatever max_line is: when no game fits, the bare command still goes out, even if that
  // alone is longer.
  line.append("}}\n");
  return Finish(Command::ListGames, std::move(line));
}

// ---- Date-times -----------------------------------------------------------------------

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before. The leap day
  // is then the last day of its year and does not shift the months after it.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 makes the division round down for negative
  // years, so yoe stays within 0..399: year -1 falls in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. For 1970-01-01 the year is 1969, yoe 369 and the month 10, so doy is
  // (153 * 10 + 2) / 5 = 306, doe is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  // The inverse of DaysFromCivil: day 0 moves from 1970-01-01 to 0000-03-01, the first day of an
  // era.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 counted from March are January and February, which belong to the next
  // calendar year; the return below adds that year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// The first second of year 1, -62135596800 in Unix time, stands for "no time": FormatRFC3339
// writes it for an absent value, and ParseRFC3339 turns it back into one.
constexpr std::int64_t kZeroTimeSeconds = DaysFromCivil(1, 1, 1) * 86400;

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) {
  // The month is used as an index, so m must be 1..12; ParseRFC3339 tests it before it calls this.
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Gives the offset in force at t, not the present one, so a summer and a winter time can differ in
// a zone with daylight saving. The answer is in seconds, positive east of UTC.
std::int32_t LocalUtcOffset(clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string FormatRFC3339(const std::optional<clock::WallTime>& t, std::int32_t offset_seconds) {
  std::int64_t secs = kZeroTimeSeconds;
  std::int64_t nanos = 0;
  // An absent time has a single form, in UTC, whatever offset came with it.
  if (!t) offset_seconds = 0;
  // Offsets are whole minutes in RFC 3339; real zones stay within a day.
  offset_seconds = std::clamp(offset_seconds / 60 * 60, -86340, 86340);
  if (t) {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    // Division rounds toward zero, so a time before 1970 leaves a negative rest. Borrowing a
    // second brings it into range: -1 ns becomes second -1 with 999999999 ns.
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
  }
  secs += offset_seconds;  // the local wall time of the zone
  // The same borrowing for days: second -1 is day -1 at 23:59:59. Without it, the hours and
  // minutes would be printed negative.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    // Padded to nine digits, then stripped of the zeros at the end: 250000000 ns gives ".25" and
    // 5000 ns gives ".000005". A digit is left because nanos is not 0.
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(frac);
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is written apart from the digits, so that both parts are positive: -12600 seconds
    // are 210 minutes, hence "-03:30".
    const std::int32_t m = std::abs(offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

// Has three outcomes: an error, a time, or a good result that holds no time. The helpers move pos
// only when they succeed, and the text must be used up at the end.
std::expected<std::optional<clock::WallTime>, Error> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    // The quoted text is cut to 64 bytes, so a long input cannot blow up the message.
    return std::unexpected(Errorf("invalid date-time \"{}\"", std::string(s.substr(0, 64))));
  };
  std::size_t pos = 0;
  const auto digits = [&](std::size_t n, std::int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  const auto expect = [&](auto pred) {
    if (pos >= s.size() || !pred(s[pos])) return false;
    ++pos;
    return true;
  };
  const auto is = [](char want) { return [want](char c) { return c == want; }; };

  std::int64_t y, mo, d, h, mi, sec;
  if (!digits(4, y) || !expect(is('-')) || !digits(2, mo) || !expect(is('-')) || !digits(2, d) ||
      !expect([](char c) { return c == 'T' || c == 't'; }) || !digits(2, h) || !expect(is(':')) ||
      !digits(2, mi) || !expect(is(':')) || !digits(2, sec)) {
    return bad();
  }
  // The tests run from left to right, so the month is known to be in range when DaysInMonth
  // indexes with it. A leap second, written :60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 59) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');  // digits past the ninth are cut
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" has given 5 after one digit, and eight more
    // factors of ten make 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  // Nothing is left to do in this branch: expect has stepped over the letter, and the offset stays
  // 0.
  if (expect([](char c) { return c == 'Z' || c == 'z'; })) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !expect(is(':')) || !digits(2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  // The text gives local time, so the offset is taken off to reach UTC: 02:00 at +02:00 is 00:00
  // UTC.
  const std::int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offset;
  // Compared after the offset is applied, so year 1 written in another zone, as in
  // "0001-01-01T01:00:00+01:00", also means no time.
  if (secs == kZeroTimeSeconds && nanos == 0) return std::optional<clock::WallTime>{};
  // 64 bits of nanoseconds reach about 292 years to either side of 1970. The test has to come
  // before the multiplication below, and the second taken off leaves room for adding the fraction.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kMax || secs > kMax) {
    return std::unexpected(Errorf("date-time \"{}\" out of range", std::string(s.substr(0, 64))));
  }
  const auto since = std::chrono::nanoseconds(secs * 1'000'000'000 + nanos);
  return std::optional<clock::WallTime>(
      clock::WallTime(std::chrono::duration_cast<clock::WallTime::duration>(since)));
}

// ---- Decoding -------------------------------------------------------------------------

namespace {

using Result = std::expected<void, Error>;

Error MemberError(std::string_view key, std::string_view why) {
  return Errorf("member \"{}\" {}", std::string(key), std::string(why));
}

// Absent or null members leave the field as it is (zero).
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Writes out only on success. Boost.JSON parses a number with a fraction or an exponent as a
// double, so 3.0 and 1e3 are "not an integer" here.
template <typename Int>
Result GetInt(const json::object& o, std::string_view key, Int& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return {};
  if (const std::int64_t* i = v->if_int64()) {
    // Compared in 64 bits before the cast, so 3000000000 for a signed 32-bit field is an error and
    // not a wrapped negative number.
    if (*i >= std::numeric_limits<Int>::min() && *i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(*i);
      return {};
    }
    return std::unexpected(MemberError(key, "is out of range"));
  }
  if (v->is_uint64()) return std::unexpected(MemberError(key, "is out of range"));
  return std::unexpected(MemberError(key, "is not an integer"));
}

Result GetString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return {};
  const json::string* s = v->if_string();
  if (s == nullptr) return std::unexpected(MemberError(key, "is not a text"));
  out.assign(s->data(), s->size());
  return {};
}

Result GetBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return {};
  const bool* b = v->if_bool();
  if (b == nullptr) return std::unexpected(MemberError(key, "is not a boolean"));
  out = *b;
  return {};
}

// A table member name: a decimal 32-bit integer.
std::expected<std::int32_t, Error> TableKey(std::string_view k) {
  std::int32_t id = 0;
  const char* end = k.data() + k.size();
  auto r = std::from_chars(k.data(), end, id);
  // The pointer test refuses a number with something after it, such as "12x"; from_chars itself
  // takes no spaces and no plus sign. Leading zeros do pass, so "07" and "7" name the same entry
  // and the later one wins.
  if (k.empty() || r.ec != std::errc() || r.ptr != end) {
    return std::unexpected(
        Errorf("table key \"{}\" is not a 32-bit integer", std::string(k.substr(0, 32))));
  }
  return id;
}

// Evaluates a Result-returning expression and returns its error.
#define QUADREL_TRY(expr)                                          \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (false)

// A playfield read straight from the line while it was parsed: the record, null for a null
// entry, or the reader's error.
using PlayfieldResult = std::expected<std::shared_ptr<mino::Matrix>, Error>;
using PlayfieldResults = boost::container::small_vector<PlayfieldResult, 2>;

// How a line's playfields reach the decoder: inside the parsed tree, or (for a line whose
// "cmd" 12 came before its "Data") read already, each table entry of the tree holding the
// index of its result.
struct DecodeContext {
  // Held by reference, so the limits must outlive the context, which DecodeTree makes for one
  // line.
  const DecodeLimits& limits;
  const PlayfieldResults* playfields = nullptr;
};

Result DecodeListedGame(const json::value& v, ListedGame& g) {
  // A null game is still an entry of its list, with its members left as they were.
  if (v.is_null()) return {};
  const json::object* o = v.if_object();
  if (o == nullptr) return std::unexpected(Error{"game is not an object"});
  QUADREL_TRY(GetInt(*o, "ID", g.ID));
  QUADREL_TRY(GetString(*o, "n", g.Name));
  QUADREL_TRY(GetInt(*o, "p", g.Players));
  QUADREL_TRY(GetInt(*o, "pl", g.MaxPlayers));
  QUADREL_TRY(GetInt(*o, "sl", g.SpeedLimit));
  return {};
}

// These overloads mirror AppendData: a member name here has to match the one written there. The
// first bad member ends the decoding, and DecodeRecord then drops the half-filled record.
Result DecodeData(const json::object& o, GameCommandDisconnect& c) {
  QUADREL_TRY(GetInt(o, "p", c.Player));
  return GetString(o, "m", c.Message);
}
Result DecodeData(const json::object& o, GameCommandPing& c) {
  return GetString(o, "m", c.Message);
}
Result DecodeData(const json::object& o, GameCommandPong& c) {
  return GetString(o, "m", c.Message);
}
Result DecodeData(const json::object& o, GameCommandNickname& c) {
  QUADREL_TRY(GetInt(o, "p", c.Player));
  return GetString(o, "n", c.Nickname);
}
Result DecodeData(const json::object& o, GameCommandMessage& c) {
  QUADREL_TRY(GetInt(o, "p", c.Player));
  return GetString(o, "m", c.Message);
}
Result DecodeData(const json::object& o, GameCommandJoinGame& c) {
  QUADREL_TRY(GetInt(o, "v", c.Version));
  QUADREL_TRY(GetString(o, "n", c.Name));
  QUADREL_TRY(GetInt(o, "g", c.GameID));
  QUADREL_TRY(GetInt(o, "p", c.PlayerID));
  if (const json::value* l = Member(o, "l")) {
    // Wrapped so that the message tells a bad "p" of the listing from a bad "p" of the command
    // itself.
    if (auto r = DecodeListedGame(*l, c.Listing); !r) {
      return std::unexpected(Wrap("member \"l\": {}", r.error()));
    }
  }
  return {};
}
Result DecodeData(const json::object& o, GameCommandQuitGame& c) {
  return GetInt(o, "p", c.Player);
}
Result DecodeData(const json::object& o, GameCommandUpdateGame& c, const DecodeContext& ctx) {
  const DecodeLimits& limits = ctx.limits;
  const json::value* p = Member(o, "p");
  if (p == nullptr) return {};
  const json::object* table = p->if_object();
  if (table == nullptr) return std::unexpected(MemberError("p", "is not an object"));
  for (const auto& kv : *table) {
    // Asked before the entry is looked at, so entries past the cap are not checked either, and a
    // cap of 0 takes none.
    if (c.Players.size() >= limits.max_players) break;
    auto id = TableKey(kv.key());
    if (!id) return std::unexpected(id.error());
    if (kv.value().is_null()) {
      // The lookup alone creates the entry: a null name keeps the player, with an empty name.
      c.Players[*id];
      continue;
    }
    const json::string* name = kv.value().if_string();
    if (name == nullptr) return std::unexpected(Error{"player name is not a text"});
    c.Players[*id].assign(name->data(), name->size());
  }
  return {};
}
Result DecodeData(const json::object& o, GameCommandStartGame& c) {
  QUADREL_TRY(GetInt(o, "s", c.Seed));
  return GetBool(o, "st", c.Started);
}
Result DecodeData(const json::object& o, GameCommandGameOver& c) {
  QUADREL_TRY(GetInt(o, "p", c.Player));
  return GetString(o, "w", c.Winner);
}
Result DecodeData(const json::object& o, GameCommandUpdateMatrix& c, const DecodeContext& ctx) {
  const json::value* m = Member(o, "m");
  if (m == nullptr) return {};
  const json::object* table = m->if_object();
  if (table == nullptr) return std::unexpected(MemberError("m", "is not an object"));
  for (const auto& kv : *table) {
    // A bad key or playfield past the cap goes unreported, because the loop ends before it gets
    // there.
    if (c.Matrixes.size() >= ctx.limits.max_playfields) break;
    auto id = TableKey(kv.key());
    if (!id) return std::unexpected(id.error());
    PlayfieldResult read;
    if (ctx.playfields != nullptr) {
      // With playfields set, the tree holds an index here in place of the playfield: LineHandler
      // put one there for each entry, null and faulty ones included.
      read = (*ctx.playfields)[static_cast<std::size_t>(kv.value().get_int64())];
    } else if (kv.value().is_null()) {
      read = nullptr;
    } else {
      read = mino::UnmarshalMatrix(kv.value());
    }
    if (!read) return std::unexpected(Wrap("invalid playfield: {}", read.error()));
    c.Matrixes[*id] = std::move(*read);
  }
  return {};
}
Result DecodeData(const json::object& o, GameCommandSendGarbage& c) {
  return GetInt(o, "l", c.Lines);
}
Result DecodeData(const json::object& o, GameCommandReceiveGarbage& c) {
  return GetInt(o, "l", c.Lines);
}
Result DecodeData(const json::object& o, GameCommandStats& c) {
  if (const json::value* v = Member(o, "c")) {
    const json::string* s = v->if_string();
    if (s == nullptr) return std::unexpected(MemberError("c", "is not a text"));
    auto t = ParseRFC3339(std::string_view(s->data(), s->size()));
    if (!t) return std::unexpected(t.error());
    // Only the moment is taken; the offset in the text has already been worked into it.
    c.Created = *t;
  }
  QUADREL_TRY(GetInt(o, "p", c.Players));
  return GetInt(o, "g", c.Games);
}
Result DecodeData(const json::object& o, GameCommandListGames& c, const DecodeContext& ctx) {
  const DecodeLimits& limits = ctx.limits;
  const json::value* g = Member(o, "g");
  if (g == nullptr) return {};
  const json::array* list = g->if_array();
  if (list == nullptr) return std::unexpected(MemberError("g", "is not a list"));
  // Capped before the loop, so memory is taken only for the games that are kept and the rest are
  // never looked at.
  c.Games.resize(std::min(list->size(), limits.max_games));
  for (std::size_t i = 0; i < c.Games.size(); ++i) {
    QUADREL_TRY(DecodeListedGame((*list)[i], c.Games[i]));
  }
  return {};
}

#undef QUADREL_TRY

// The records without a table take no limits.
template <typename T>
Result DecodeData(const json::object& o, T& c, const DecodeContext&) {
  // The overloads that name both their record and the context are preferred to this template, so
  // only records without one arrive here.
  return DecodeData(o, c);
}

template <typename T>
std::expected<DecodedLine, Error> DecodeRecord(const json::value* data,
                                               const DecodeContext& ctx) {
  const DecodeLimits& limits = ctx.limits;
  T r;
  if (data == nullptr) {
    return std::unexpected(Errorf("{} without Data", String(T::kCommand)));
  }
  // Comes before the type of Data is looked at, so for a skipped command even a Data that is not
  // an object gives an empty record. The shift needs codes below 32.
  if (limits.skip_data & (1u << static_cast<int>(T::kCommand))) {
    return DecodedLine(GameCommandAny(std::move(r)));
  }
  if (!data->is_null()) {
    const json::object* o = data->if_object();
    if (o == nullptr) {
      return std::unexpected(Errorf("Data of {} is not an object", String(T::kCommand)));
    }
    // "sp" is common to the records, so it is read here once and not in each DecodeData.
    if (auto res = GetInt(*o, "sp", r.SourcePlayer); !res) {
      return std::unexpected(Errorf("failed to decode {}: {}", String(T::kCommand), res.error().What()));
    }
    if (auto res = DecodeData(*o, r, ctx); !res) {
      return std::unexpected(Errorf("failed to decode {}: {}", String(T::kCommand), res.error().What()));
    }
  }
  return DecodedLine(GameCommandAny(std::move(r)));
}

}  // namespace

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at s[i] (s[i] is the backslash), or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  // The length is tested first, so a caller may ask at or past the end of the line, as
  // RepairedText does for the partner of a surrogate in the last place.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The line with every byte that is not part of valid UTF-8, and every escaped surrogate
// without its partner, replaced by U+FFFD, as peers in other languages read such text;
// nullopt when the line is fine as it is (the common case costs one scan, no copy).
std::optional<std::string> RepairedText(std::string_view line) {
  // Stays empty until the first fault, then receives all that came before it. From there on good
  // text has to be copied too, so the word-wise skipping below is used only while this is empty.
  std::optional<std::string> out;
  const auto fix = [&](std::size_t i, std::string_view with) {
    if (!out) out.emplace(line.substr(0, i));
    out->append(with);
  };
  std::size_t i = 0;
  while (i < line.size()) {
    // Eight bytes at a time over plain ASCII without a backslash, the bulk of every line,
    // four words in a row where they come.
    if (!out) {
      // Nonzero when the eight bytes at `at` hold a backslash or a byte above 0x7F.
      const auto odd = [&line](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, line.data() + at, 8);
        const std::uint64_t b = w ^ 0x5c5c5c5c5c5c5c5cull;  // zero bytes where '\\' was
        // A backslash byte is 0 in b: 0 - 1 is FF, and FF & ~0 & 80 leaves 80. The borrow may also
        // mark a neighbouring byte, but only where there is a real backslash, so a zero result is
        // exact.
        const std::uint64_t backslash = (b - 0x0101010101010101ull) & ~b & 0x8080808080808080ull;
        return (w & 0x8080808080808080ull) | backslash;
      };
      while (i + 32 <= line.size() && (odd(i) | odd(i + 8) | odd(i + 16) | odd(i + 24)) == 0) {
        i += 32;
      }
      while (i + 8 <= line.size() && odd(i) == 0) i += 8;
      // The word loops may have used up the line, and the byte read below would then be past its
      // end.
      if (i >= line.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t n = 1;
    if (c == '\\' && i + 1 < line.size()) {
      n = 2;
      if (const int u = EscapedUnit(line, i); u >= 0) {
        n = 6;
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const int next = high ? EscapedUnit(line, i + 6) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
          n = 12;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          fix(i, "\\ufffd");
          i += 6;
          continue;
        }
      }
    } else if (c >= 0x80) {
      n = Utf8SequenceLength(line, i);
      // Only this byte is replaced, as in AppendJSONString, so each byte of a broken sequence
      // gives a U+FFFD of its own.
      if (n == 0) {
        fix(i, "\xEF\xBF\xBD");
        ++i;
        continue;
      }
    }
    if (out) out->append(line.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

namespace {

// Builds the tree of a line as Boost.JSON's own parser does, except for the playfields of an
// UpdateMatrix whose "cmd" comes before its "Data" (as every peer writes it): those are read
// straight into their records while the line is parsed, and the table holds the index of
// each result. The tree left is the envelope's few members.
class LineHandler {
 public:
  // The parser requires these four limits of its handler, under these names.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  LineHandler(unsigned char* temp, std::size_t temp_size, json::storage_ptr sp,
              const DecodeLimits& limits, PlayfieldResults& playfields)
      : st(json::storage_ptr(), temp, temp_size), limits_(limits), playfields_(playfields) {
    // The constructor's storage serves the stack itself; reset names the storage in which the
    // finished values live.
    st.reset(std::move(sp));
  }

  json::value_stack st;
  // Whether the last "Data" had its playfields read while parsing.
  bool data_read = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    // Diverted also notes in value_ what this value is, and the tests below rely on that, so it
    // has to run first.
    if (Diverted(mino::JsonEvent::BeginObject)) return true;
    Frame f = Frame::Other;
    if (depth_ == 0) {
      f = Frame::Envelope;
    } else if (value_ == Next::Data) {
      // Decided as Data opens, from the "cmd" seen so far. If "Data" comes first, code_ is still
      // -1, the playfields stay in the tree, and DecodeData reads them from there.
      data_read = code_ == static_cast<std::int64_t>(Command::UpdateMatrix) &&
                  !(limits_.skip_data & (1u << static_cast<int>(Command::UpdateMatrix)));
      f = Frame::Data;
    } else if (value_ == Next::Table && data_read) {
      f = Frame::Table;
    }
    Push(f);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    // An end begins no value, so diverting_ is asked directly; Diverted would use up next_.
    if (diverting_) {
      Forward(mino::JsonEvent::EndObject);
      return true;
    }
    st.push_object(n);
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (Diverted(mino::JsonEvent::BeginArray)) return true;
    Push(Frame::Other);
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    if (diverting_) {
      Forward(mino::JsonEvent::EndArray);
      return true;
    }
    st.push_array(n);
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Pieces go both to the stack, for the tree, and to parts_, for the comparisons in on_key,
    // which is handed only the last piece.
    if (!diverting_) st.push_chars(s);
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    std::string_view key = s;
    if (!parts_.empty()) {
      parts_.append(s.data(), s.size());
      key = parts_;
    }
    if (diverting_) {
      Forward(mino::JsonEvent::Key, 0, key);
    } else {
      st.push_key(s);
      // The frame around the key decides what it means: "cmd" and "Data" count only in the
      // envelope and "m" only directly in Data. Keys deeper than the stored frames are Other.
      const Frame f = depth_ <= kFrames ? frames_[depth_ - 1] : Frame::Other;
      next_ = f == Frame::Envelope ? (key == "cmd"    ? Next::Cmd
                                      : key == "Data" ? Next::Data
                                                      : Next::Other)
              : f == Frame::Data  ? (key == "m" ? Next::Table : Next::Other)
              : f == Frame::Table ? Next::Entry
                                  : Next::Other;
    }
    parts_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    // A string that is a table entry goes to the reader whole, with the rest of the entry.
    if (!diverting_ && next_ != Next::Entry) st.push_chars(s);
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    std::string_view text = s;
    if (!parts_.empty()) {
      parts_.append(s.data(), s.size());
      text = parts_;
    }
    // Asked for texts that stay in the tree as well, since Diverted also uses up next_ and notices
    // a "cmd" that is not an integer. The stack has the earlier pieces already, so it gets only s.
    if (!Diverted(mino::JsonEvent::String, 0, text)) st.push_string(s);
    parts_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (diverting_) {  // the cells of a playfield
      Forward(mino::JsonEvent::Int64, i);
      return true;
    }
    if (!Diverted(mino::JsonEvent::Int64, i)) st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    if (!Diverted(mino::JsonEvent::Uint64)) st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    if (!Diverted(mino::JsonEvent::Double)) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (!Diverted(mino::JsonEvent::Bool, b ? 1 : 0)) st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    if (!Diverted(mino::JsonEvent::Null)) st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // A cell code of a playfield may go straight to its reader: on_int64(b) then does the same.
  bool TakesCell() const { return diverting_ && reader_.TakesCell(); }
  // Call only right after TakesCell() was true.
  void Cell(std::int32_t b) { reader_.Cell(b); }
  // The next value is a table entry, which may come read already: Playfield(m) then stands
  // for the events of its text.
  bool TakesPlayfield() const { return !diverting_ && next_ == Next::Entry; }
  bool Playfield(std::shared_ptr<mino::Matrix> m) {
    // Does the bookkeeping of Diverted for a value whose events never come; otherwise next_ would
    // still say Entry at the following value.
    value_ = std::exchange(next_, Next::Other);
    Placeholder(std::move(m));
    return true;
  }

 private:
  enum class Frame : std::uint8_t { Envelope, Data, Table, Other };
  // What the value after the last member name is.
  enum class Next : std::uint8_t { Other, Cmd, Data, Table, Entry };

  void Push(Frame f) {
    // Deeper than the parser's limit never comes; the frames past ours are all Other.
    if (depth_ < kFrames) frames_[depth_] = f;
    // Counted past the stored frames too, so that the matching ends bring it back to the right
    // level.
    ++depth_;
  }

  // At the start of a value: notes what it is (value_), and hands it to the playfield
  // reader when it is a table entry or inside one; true when it did.
  bool Diverted(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    if (diverting_) {
      Forward(e, n, text);
      return true;
    }
    // The note is used up by one value, so a value without a key, such as an array element, counts
    // as Other.
    value_ = std::exchange(next_, Next::Other);
    // The last "cmd" wins, as it does in the tree, and one that is not an integer sets -1, which
    // matches no command.
    if (value_ == Next::Cmd) code_ = e == mino::JsonEvent::Int64 ? n : -1;
    // A repeated "Data" replaces the earlier one in the tree. If the last is not an object, there
    // is no table of indexes left to read.
    if (value_ == Next::Data && e != mino::JsonEvent::BeginObject) data_read = false;
    if (value_ != Next::Entry) return false;
    if (e == mino::JsonEvent::Null) {  // no playfield
      Placeholder(nullptr);
      return true;
    }
    // From here on the events go to the reader until it is done with the entry, so the tree never
    // gets the inside of a playfield.
    diverting_ = true;
    reader_.Reset();
    Forward(e, n, text);
    return true;
  }

  void Forward(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    reader_.Feed(mino::JsonToken{.event = e, .number = n, .text = text});
    // Asked after each event: when the entry is complete, its result takes a place in the list and
    // later events go to the tree again.
    if (reader_.Done()) [[unlikely]] {
      diverting_ = false;
      Placeholder(reader_.Take());
    }
  }

  void Placeholder(PlayfieldResult r) {
    // Errors are stored like playfields and come up only when DecodeData reaches their index: the
    // third result is pushed as 2. A bad playfield past the cap, or in a table that a later one
    // replaced, is thus not reported.
    playfields_.push_back(std::move(r));
    st.push_int64(static_cast<std::int64_t>(playfields_.size() - 1));
  }

  // Envelope, Data and table fill the first three places, and nothing deeper needs telling apart.
  static constexpr int kFrames = 8;
  // This and the list belong to DecodeLine and must outlive the handler.
  const DecodeLimits& limits_;
  PlayfieldResults& playfields_;
  mino::MatrixReader reader_;
  // Collects a key or text that arrives in pieces; it must be cleared after each, or the next one
  // would be joined to it.
  std::string parts_;
  Frame frames_[kFrames] = {};
  int depth_ = 0;
  // Set by a key for the value that follows it, whereas value_ is about the value that has just
  // begun.
  Next next_ = Next::Other;
  Next value_ = Next::Other;
  std::int64_t code_ = -1;  // the last "cmd" so far; -1 when not an integer
  bool diverting_ = false;
};

// Feeds the handler the events Boost.JSON's parser would give for the line, for lines in the
// plain form every peer writes: no escapes or non-ASCII bytes in texts, integers without
// fraction or exponent, no comments. False (the handler then is spoilt) on anything else,
// valid or not, which the general parser then takes. So this scan never decides what a
// line means; it only skips the general parser's cost where it is sure to agree.
template <typename Handler>
class PlainScan {
 public:
  PlainScan(std::string_view line, Handler& h) : p_(line.data()), end_(line.data() + line.size()), h_(h) {}

  bool Run() {
    Space();
    // A line that is not an object is left to the general parser and DecodeTree, which have the
    // messages for it.
    if (p_ == end_ || *p_ != '{') return false;
    if (!h_.on_document_begin(ec_) || !Value(0)) return false;
    Space();
    // Anything but space after the object makes the scan fail, so the general parser gets to
    // report it.
    return p_ == end_ && h_.on_document_end(ec_);
  }

 private:
  // Below the general parser's depth limit, so that it alone reports lines past it.
  static constexpr int kMaxDepth = 24;

  void Space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A text without escapes, control or non-ASCII bytes; p_ at its opening quote.
  bool Text(std::string_view& out) {
    // Steps over the opening quote; the result is a view into the line, without a copy.
    const char* start = ++p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // An integer of at most 18 digits (it fits 64 bits), no leading zero, no fraction.
  bool Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - digits == 18) return false;  // a 19th digit could overflow
      v = v * 10 + (*p_ - '0');
      ++p_;
    }
    const auto n = p_ - digits;
    // A lone minus leaves no digits, and a leading zero is not valid JSON, though 0 by itself is.
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    return h_.on_int64(negative ? -v : v, std::string_view(start, p_ - start), ec_);
  }

  // A whole integer 0..999999999 written plainly, as nearly every cell is; p_ moves past it
  // only when it is one.
  bool SmallInt(std::int32_t& out) {
    // Works on a copy of p_, so that after a refusal Value can read the same text from its start.
    const char* q = p_;
    std::int32_t v = 0;
    while (q != end_ && *q >= '0' && *q <= '9') {
      if (q - p_ == 9) return false;
      v = v * 10 + (*q++ - '0');
    }
    const auto n = q - p_;
    if (n == 0 || (n > 1 && *p_ == '0')) return false;
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    out = v;
    p_ = q;
    return true;
  }

  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    // What comes after the word is not checked here: for "truex" the caller then finds neither a
    // comma nor a closing bracket and fails.
    p_ += w.size();
    return true;
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        // Tries to read the entry in one go. If that is declined, p_ has not moved, and Object
        // sends the same entry to the playfield reader event by event.
        if (h_.TakesPlayfield()) {
          std::size_t used = 0;
          if (auto m = mino::ReadPlainMatrix(std::string_view(p_, end_ - p_), used)) {
            p_ += used;
            return h_.Playfield(std::move(m));
          }
        }
        return depth < kMaxDepth && Object(depth + 1);
      case '[':
        return depth < kMaxDepth && Array(depth + 1);
      case '"': {
        std::string_view s;
        return Text(s) && h_.on_string(s, s.size(), ec_);
      }
      case 't':
        return Word("true") && h_.on_bool(true, ec_);
      case 'f':
        return Word("false") && h_.on_bool(false, ec_);
      case 'n':
        return Word("null") && h_.on_null(ec_);
      default:
        // Any other character ends here too, and Number refuses it because it finds no digit.
        return Number();
    }
  }

  bool Object(int depth) {
    ++p_;
    if (!h_.on_object_begin(ec_)) return false;
    // The stack needs the count at the end, to gather that many members into the object.
    std::size_t n = 0;
    Space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return h_.on_object_end(0, ec_);
    }
    for (;;) {
      // This also refuses a comma before the closing brace, since the loop then comes back here
      // and finds no quote.
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!Text(key) || !h_.on_key(key, key.size(), ec_)) return false;
      Space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Space();
      if (!Value(depth)) return false;
      ++n;
      Space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return h_.on_object_end(n, ec_);
      }
      if (*p_ != ',') return false;
      ++p_;
      Space();
    }
  }

  bool Array(int depth) {
    ++p_;
    if (!h_.on_array_begin(ec_)) return false;
    std::size_t n = 0;
    Space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return h_.on_array_end(0, ec_);
    }
    for (;;) {
      std::int32_t cell;
      // Asked again for each element, because the reader's state moves on with the cells. A number
      // that SmallInt declines, such as a negative one, leaves p_ in place for Value.
      if (h_.TakesCell() && SmallInt(cell)) {
        h_.Cell(cell);
      } else if (!Value(depth)) {
        return false;
      }
      ++n;
      Space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return h_.on_array_end(n, ec_);
      }
      if (*p_ != ',') return false;
      ++p_;
      Space();
    }
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  json::error_code ec_;
};

// A playfield report in the form every peer writes, {"cmd":12,"Data":{"m":{"<id>":<entry>,...}}}
// and nothing else: decimal identifiers without sign or leading zero, each once, every entry
// null or a playfield in its plain form. Read without the envelope's tree; nullopt for
// anything else, which the scan or the general parser then takes.
std::optional<DecodedLine> PlainReport(std::string_view line, const DecodeLimits& limits) {
  // Compared as one piece of text, so a space, another order of members or an "sp" sends the line
  // on to the other readers.
  constexpr std::string_view kHead = R"({"cmd":12,"Data":{"m":{)";
  constexpr std::string_view kTail = "}}";  // Data, envelope
  if (!line.starts_with(kHead) ||
      (limits.skip_data & (1u << static_cast<int>(Command::UpdateMatrix)))) {
    return std::nullopt;
  }
  const char* p = line.data() + kHead.size();
  const char* const end = line.data() + line.size();
  GameCommandUpdateMatrix c;
  boost::container::small_vector<std::int32_t, 4> ids;
  // An empty table is a report as well, with no playfields.
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (p == end || *p != '"') return std::nullopt;
      const char* digits = ++p;
      std::int32_t id = 0;
      for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        if (p - digits == 9) return std::nullopt;  // a tenth digit could pass 32 bits
        id = id * 10 + (*p - '0');
      }
      if (p == digits || (p - digits > 1 && *digits == '0')) return std::nullopt;
      // Makes sure that two bytes are left before both are looked at.
      if (end - p < 2 || p[0] != '"' || p[1] != ':') return std::nullopt;
      p += 2;
      // A repeated identifier keeps its first place with its last value: the tree's rule.
      // Past a game's crowd the general path is cheaper than this search.
      if (ids.size() == 64 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return std::nullopt;
      }
      ids.push_back(id);
      std::shared_ptr<mino::Matrix> m;
      if (end - p >= 4 && std::string_view(p, 4) == "null") {
        p += 4;
      } else {
        std::size_t used = 0;
        m = mino::ReadPlainMatrix(std::string_view(p, static_cast<std::size_t>(end - p)), used);
        // No playfield means that the entry is not in the plain form, or not valid; the whole line
        // is then read again by the other paths, which tell the two apart.
        if (!m) return std::nullopt;
        p += used;
      }
      // Entries past the cap are still read, because the rest of the line must be checked, but the
      // first ones are kept, as in DecodeData.
      if (c.Matrixes.size() < limits.max_playfields) c.Matrixes.emplace(id, std::move(m));
      if (p == end) return std::nullopt;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p++ != ',') return std::nullopt;
    }
  }
  // The tail has to be all that is left: a further member or even a space makes this decline.
  if (std::string_view(p, static_cast<std::size_t>(end - p)) != kTail) return std::nullopt;
  return DecodedLine(GameCommandAny(std::move(c)));
}

// The record of a parsed line.
std::expected<DecodedLine, Error> DecodeTree(const json::value& v, const DecodeLimits& limits,
                                             const PlayfieldResults* playfields);

}  // namespace

std::expected<DecodedLine, Error> DecodeLine(std::string_view line, const DecodeLimits& limits) {
  // Done before the readers run, so that they see the same text. The repaired copy must live to
  // the end of this function, because line then points into it.
  const std::optional<std::string> repaired = RepairedText(line);
  if (repaired) line = *repaired;
  // Scratch memory for the envelope's tree (and the parser's stack); records copy what they
  // keep. Only lines with large trees (game lists, rosters) go past it.
  unsigned char scratch[4096];
  unsigned char temp[2048];
  if (!limits.general_parser_only) {
    // The cheapest reader comes first. Declining is not an error: it only passes the unchanged
    // line on.
    if (auto report = PlainReport(line, limits)) return *std::move(report);
    // Declared before the handler and the tree, so that it is destroyed after them; both use its
    // memory.
    json::monotonic_resource mr(scratch, sizeof scratch);
    PlayfieldResults playfields;
    LineHandler h(temp, sizeof temp, &mr, limits, playfields);
    if (PlainScan<LineHandler>(line, h).Run()) {
      const json::value v = h.st.release();
      // The list is passed on only when the tree holds indexes into it; otherwise the playfields
      // are in the tree themselves.
      return DecodeTree(v, limits, h.data_read ? &playfields : nullptr);
    }
  }
  // Starts over in the same scratch bytes, which is possible because the tree and the resource of
  // the first attempt ended with their block.
  json::monotonic_resource mr(scratch, sizeof scratch);
  PlayfieldResults playfields;
  json::basic_parser<LineHandler> p(json::parse_options{}, temp, sizeof temp, &mr, limits,
                                    playfields);
  json::error_code ec;
  // The false says that no more input follows, so a line that is cut short is an error and not a
  // wait for the rest.
  const std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  // The parser stops after one complete value, so text that follows it has to be made an error
  // here.
  if (!ec && n < line.size()) ec = json::error::extra_data;
  if (ec) return std::unexpected(Errorf("invalid command line: {}", ec.message()));
  const json::value v = p.handler().st.release();
  return DecodeTree(v, limits, p.handler().data_read ? &playfields : nullptr);
}

namespace {

std::expected<DecodedLine, Error> DecodeTree(const json::value& v, const DecodeLimits& limits,
                                             const PlayfieldResults* playfields) {
  const DecodeContext ctx{.limits = limits, .playfields = playfields};
  const json::object* env = v.if_object();
  if (env == nullptr) return std::unexpected(Error{"invalid command line: not an object"});
  // An absent or null "cmd" leaves 0, which has no case below and comes out as an UnknownCommand.
  std::int64_t code = 0;
  if (auto r = GetInt(*env, "cmd", code); !r) {
    return std::unexpected(Wrap("invalid command line: {}", r.error()));
  }
  const json::value* data = env->if_contains("Data");
  // The cases are the numbers used on the wire. A new command needs one here, besides its
  // AppendData and DecodeData, or its lines are reported as unknown.
  switch (code) {
    case 1:
      return DecodeRecord<GameCommandDisconnect>(data, ctx);
    case 2:
      return DecodeRecord<GameCommandPing>(data, ctx);
    case 3:
      return DecodeRecord<GameCommandPong>(data, ctx);
    case 4:
      return DecodeRecord<GameCommandNickname>(data, ctx);
    case 5:
      return DecodeRecord<GameCommandMessage>(data, ctx);
    case 7:
      return DecodeRecord<GameCommandJoinGame>(data, ctx);
    case 8:
      return DecodeRecord<GameCommandQuitGame>(data, ctx);
    case 9:
      return DecodeRecord<GameCommandUpdateGame>(data, ctx);
    case 10:
      return DecodeRecord<GameCommandStartGame>(data, ctx);
    case 11:
      return DecodeRecord<GameCommandGameOver>(data, ctx);
    case 12:
      return DecodeRecord<GameCommandUpdateMatrix>(data, ctx);
    case 13:
      return DecodeRecord<GameCommandSendGarbage>(data, ctx);
    case 14:
      return DecodeRecord<GameCommandReceiveGarbage>(data, ctx);
    case 15:
      return DecodeRecord<GameCommandStats>(data, ctx);
    case 16:
      return DecodeRecord<GameCommandListGames>(data, ctx);
    default:
      return DecodedLine(UnknownCommand{code});
  }
}

}  // namespace

}  // namespace quadrel::game
