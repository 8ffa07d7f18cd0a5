/*
 * Reads a recording, plain or gzip, into a Recording under ReadLimits and stops at the first fault
 * found. ReadRecordingFile loads the file and passes it to ParseRecording, which expands gzip data
 * and gives the text to a Parser. Run cuts the text into lines, and Line sends each to the method
 * for its kind: a header first, then updates and garbage in time order, then one end. The Parser's
 * state (last time, players seen, cells counted) spans all lines, so each Parser reads one text.
 */
#include "pkg/replay/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "pkg/replay/gzip.h"
#include "pkg/wire/codec.h"

namespace quadrel::replay {

namespace {

namespace json = boost::json;

constexpr std::string_view kUpdateHead = "{\"t\":";
constexpr std::string_view kUpdateMember = ",\"u\":";

// Boost.JSON keeps an integer as int64 when it fits and as uint64 only above that, so a uint64 is
// out of range for every caller. A number such as 1.0 is a double and refused as no integer. min
// and max themselves are allowed.
std::expected<std::int64_t, Error> Int(const json::object& o, std::string_view key,
                                       std::int64_t min, std::int64_t max) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::unexpected(Errorf("\"{}\" missing", key));
  std::int64_t n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    return std::unexpected(Errorf("\"{}\" out of range", key));
  } else {
    return std::unexpected(Errorf("\"{}\" is not an integer", key));
  }
  if (n < min || n > max) return std::unexpected(Errorf("\"{}\" out of range ({})", key, n));
  return n;
}

std::expected<std::string, Error> Text(const json::object& o, std::string_view key,
                                       std::size_t max) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::unexpected(Errorf("\"{}\" missing", key));
  if (!v->is_string()) return std::unexpected(Errorf("\"{}\" is not a text", key));
  const auto& s = v->get_string();
  if (s.size() > max) return std::unexpected(Errorf("\"{}\" longer than {} bytes", key, max));
  return std::string(s);
}

// The pointer leads into o, so the parsed value must outlive it; Line keeps v until the handler
// returns.
std::expected<const json::object*, Error> Object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::unexpected(Errorf("\"{}\" missing", key));
  if (!v->is_object()) return std::unexpected(Errorf("\"{}\" is not an object", key));
  return &v->get_object();
}

std::expected<const json::array*, Error> Array(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::unexpected(Errorf("\"{}\" missing", key));
  if (!v->is_array()) return std::unexpected(Errorf("\"{}\" is not a list", key));
  return &v->get_array();
}

// Ids read with Int are checked against this before they are narrowed to int32, so those casts
// lose nothing.
constexpr std::int64_t kMaxId = std::numeric_limits<std::int32_t>::max();

class Parser {
 public:
  explicit Parser(const ReadLimits& limits) : limits_(limits) {}

  std::expected<Recording, Error> Run(std::string_view text) {
    if (text.empty()) return Fail(1, Error{"empty file: not a recording"});
    std::size_t pos = 0;
    while (pos < text.size()) {
      ++line_;
      const std::size_t end = text.find('\n', pos);
      // A missing line feed counts as damage even when the last line would parse by itself, since
      // nothing else shows that it is whole.
      if (end == std::string_view::npos)
        return Fail(line_, Error{"cut short (the last line has no line feed)"});
      const std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (auto e = Line(line); !e) return Fail(line_, e.error());
    }
    if (!ended_) return Fail(line_ + 1, Error{"cut short: the match's end is missing"});
    return std::move(rec_);
  }

  std::size_t Lines() const { return line_; }

 private:
  static std::unexpected<Error> Fail(std::size_t line, const Error& e) {
    return std::unexpected(Errorf("line {}: {}", line, e.message));
  }

  std::expected<void, Error> Line(std::string_view line) {
    if (line.empty()) return std::unexpected(Error{"empty line"});
    // Tested before the kind of line, so a second end is refused as well.
    if (ended_) return std::unexpected(Error{"more after the match's end"});
    if (line_ == 1) return HeaderLine(line);
    if (line.starts_with(kUpdateHead)) {
      // {"t":digits,"u":...}: the update's protocol line is handed on as it is.
      std::size_t i = kUpdateHead.size();
      // In {"t":120,"u":X} the digits start at 5, i stops at 8, and X with the closing brace
      // starts at 13. The scan takes at most 20 digits, of which UpdateLine accepts 15. Without a
      // match the line falls through to the JSON parser.
      while (i < line.size() && i < kUpdateHead.size() + 20 && line[i] >= '0' && line[i] <= '9')
        ++i;
      if (line.substr(i).starts_with(kUpdateMember)) {
        return UpdateLine(line.substr(kUpdateHead.size(), i - kUpdateHead.size()),
                          line.substr(i + kUpdateMember.size()));
      }
    }
    if (line.size() > limits_.max_other_line_bytes)
      return std::unexpected(Errorf("line longer than {} bytes", limits_.max_other_line_bytes));
    auto v = Parse(line);
    if (!v) return std::unexpected(v.error());
    const json::object& o = v->get_object();
    auto t = Time(o);
    if (!t) return std::unexpected(t.error());
    // An update with other spacing or member order gets here, under the smaller-line rule above;
    // its "u" is turned back into text so that both ways share UpdatePayload. A line with several
    // of these members is read by the first one tested.
    if (const json::value* u = o.if_contains("u")) return UpdatePayload(*t, json::serialize(*u));
    if (o.contains("g")) return GarbageLine(o, *t);
    if (o.contains("end")) return EndLine(o, *t);
    return std::unexpected(Error{"neither a playfield update, garbage nor the match's end"});
  }

  std::expected<json::value, Error> Parse(std::string_view line) {
    json::parse_options opts;
    opts.max_depth = 8;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec, {}, opts);
    if (ec) return std::unexpected(Errorf("not JSON ({})", ec.message()));
    // Callers use get_object() on the result without asking again, so anything but an object has
    // to stop here.
    if (!v.is_object()) return std::unexpected(Error{"not a JSON object"});
    return v;
  }

  std::expected<std::int64_t, Error> Time(const json::object& o) {
    auto t = Int(o, "t", 0, kMaxTime);
    if (!t) return t;
    return CheckTime(*t);
  }

  std::expected<std::int64_t, Error> CheckTime(std::int64_t t) {
    // Equal times pass: 100, 100, 120 is accepted, 100 then 99 is not. One last_t_ serves updates,
    // garbage and the end alike.
    if (t < last_t_) return std::unexpected(Errorf("time goes back ({} after {})", t, last_t_));
    last_t_ = t;
    return t;
  }

  std::expected<void, Error> Player(std::int64_t id) {
    // Counts distinct ids over the whole recording, wherever they first appear. With max_players 2
    // and ids 1 and 2 seen, 1 passes again and 3 is refused.
    if (seen_.contains(static_cast<std::int32_t>(id))) return {};
    if (seen_.size() >= limits_.max_players)
      return std::unexpected(Errorf("more than {} players", limits_.max_players));
    seen_.insert(static_cast<std::int32_t>(id));
    return {};
  }

  std::expected<void, Error> HeaderLine(std::string_view line) {
    if (line.size() > limits_.max_other_line_bytes)
      return std::unexpected(Error{"not a quadrel recording (first line too long)"});
    auto v = Parse(line);
    // A first line that does not parse means some other kind of file, so the parser's own message
    // is dropped.
    if (!v || !v->get_object().contains(kMagicMember))
      return std::unexpected(Error{"not a quadrel recording"});
    const json::object& o = v->get_object();
    // The version first: a newer one may lay out everything else differently.
    const json::value& ver = o.at(kMagicMember);
    if (!ver.is_int64() && !ver.is_uint64())
      return std::unexpected(Error{"the recording's version is not an integer"});
    // is_uint64 is tested first because get_int64 throws on a value of that kind. After this block
    // ver is certain to be an int64.
    if (ver.is_uint64() || ver.get_int64() > kVersion) {
      const std::string shown = json::serialize(ver);
      return std::unexpected(
          Errorf("recording of version {}, newer than this program reads (up to {}): a newer "
                 "quadrel plays it",
                 shown, kVersion));
    }
    if (ver.get_int64() < 1)
      return std::unexpected(Errorf("bad recording version {}", ver.get_int64()));
    Header& h = rec_.header;
    h.version = ver.get_int64();
    auto seed = Int(o, "seed", std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max());
    if (!seed) return std::unexpected(seed.error());
    h.seed = *seed;
    auto game = Int(o, "game", 0, kMaxId);
    if (!game) return std::unexpected(game.error());
    h.game = static_cast<std::int32_t>(*game);
    auto name = Text(o, "name", limits_.max_name_bytes);
    if (!name) return std::unexpected(name.error());
    h.name = std::move(*name);
    auto started = Text(o, "started", 64);
    if (!started) return std::unexpected(started.error());
    h.started = std::move(*started);
    auto players = Array(o, "players");
    if (!players) return std::unexpected(players.error());
    for (const json::value& p : **players) {
      if (!p.is_object()) return std::unexpected(Error{"a player is not an object"});
      auto id = Int(p.get_object(), "id", 1, kMaxId);
      if (!id) return std::unexpected(Wrap("player: {}", id.error()));
      auto pname = Text(p.get_object(), "name", limits_.max_name_bytes);
      if (!pname) return std::unexpected(Wrap("player: {}", pname.error()));
      // The cap is applied before the search for a duplicate, so h.players never grows past
      // max_players and the nested scan stays bounded.
      if (auto e = Player(*id); !e) return e;
      for (const auto& q : h.players)
        if (q.id == *id) return std::unexpected(Errorf("player {} named twice", *id));
      h.players.push_back({static_cast<std::int32_t>(*id), std::move(*pname)});
    }
    return {};
  }

  std::expected<void, Error> UpdateLine(std::string_view digits, std::string_view rest) {
    // Fifteen digits stay far below the int64 limit, so the sum cannot overflow before it is
    // compared with kMaxTime. "0" passes and "05" does not, as in JSON.
    if (digits.empty() || digits.size() > 15 || (digits.size() > 1 && digits[0] == '0'))
      return std::unexpected(Error{"\"t\" is not a time in milliseconds"});
    std::int64_t t = 0;
    for (char c : digits) t = t * 10 + (c - '0');
    if (t > kMaxTime) return std::unexpected(Errorf("\"t\" out of range ({})", t));
    if (auto c = CheckTime(t); !c) return std::unexpected(c.error());
    if (rest.size() + kUpdateHead.size() + digits.size() > limits_.max_line_bytes)
      return std::unexpected(Errorf("line longer than {} bytes", limits_.max_line_bytes));
    if (rest.empty() || rest.back() != '}')
      return std::unexpected(Error{"playfield update not closed with }"});
    // The brace dropped closes the outer object; what is left is the value of "u" alone, which
    // DecodeLine gets.
    rest.remove_suffix(1);
    return UpdatePayload(t, rest);
  }

  std::expected<void, Error> UpdatePayload(std::int64_t t, std::string_view rest) {
    game::DecodeLimits dl;
    dl.max_players = 0;
    dl.max_games = 0;
    auto decoded = game::DecodeLine(rest, dl);
    if (!decoded) return std::unexpected(Wrap("playfield update: {}", decoded.error()));
    // Both pointers lead into decoded, which has to live until the loop ends.
    const auto* any = std::get_if<game::GameCommandAny>(&*decoded);
    const auto* u = any ? std::get_if<game::GameCommandUpdateMatrix>(any) : nullptr;
    if (!u) return std::unexpected(Error{"\"u\" is not a playfield update"});
    // Each player's playfield becomes a frame of its own: an update with two players gives two
    // frames with the same t. The null check must come before m->M is read. Both limits run over
    // the whole recording and are tested before the push, so rec_.frames never exceeds them.
    for (const auto& [id, m] : u->Matrixes) {
      if (id < 1) return std::unexpected(Errorf("playfield of player {}", id));
      if (!m) return std::unexpected(Errorf("player {}'s playfield is null", id));
      if (auto e = Player(id); !e) return e;
      if (rec_.frames.size() >= limits_.max_playfields)
        return std::unexpected(Errorf("more than {} playfields", limits_.max_playfields));
      cells_ += m->M.size();
      if (cells_ > limits_.max_cells)
        return std::unexpected(Errorf("more than {} cells", limits_.max_cells));
      rec_.frames.push_back({t, id, m});
    }
    return {};
  }

  std::expected<void, Error> GarbageLine(const json::object& o, std::int64_t t) {
    auto g = Object(o, "g");
    if (!g) return std::unexpected(g.error());
    Garbage out{.t = t};
    auto from = Int(**g, "from", 1, kMaxId);
    if (!from) return std::unexpected(Wrap("garbage: {}", from.error()));
    auto to = Int(**g, "to", 1, kMaxId);
    if (!to) return std::unexpected(Wrap("garbage: {}", to.error()));
    auto lines = Int(**g, "lines", 1, std::numeric_limits<std::int32_t>::max());
    if (!lines) return std::unexpected(Wrap("garbage: {}", lines.error()));
    // Sender and receiver both count as players seen; when they are the same, one id is added.
    for (auto id : {*from, *to})
      if (auto e = Player(id); !e) return e;
    if (rec_.garbage.size() >= limits_.max_garbage)
      return std::unexpected(Errorf("more than {} garbage lines", limits_.max_garbage));
    out.from = static_cast<std::int32_t>(*from);
    out.to = static_cast<std::int32_t>(*to);
    out.lines = *lines;
    rec_.garbage.push_back(out);
    return {};
  }

  std::expected<void, Error> EndLine(const json::object& o, std::int64_t t) {
    auto e = Object(o, "end");
    if (!e) return std::unexpected(e.error());
    // Filled in place: a fault half-way leaves it partly set, but Run then gives back the error
    // and not rec_.
    End& end = rec_.end;
    end.t = t;
    auto winner = Text(**e, "winner", limits_.max_name_bytes);
    if (!winner) return std::unexpected(Wrap("end: {}", winner.error()));
    end.winner = std::move(*winner);
    auto players = Array(**e, "players");
    if (!players) return std::unexpected(Wrap("end: {}", players.error()));
    for (const json::value& p : **players) {
      if (!p.is_object()) return std::unexpected(Error{"end: a player is not an object"});
      const json::object& po = p.get_object();
      auto id = Int(po, "id", 1, kMaxId);
      if (!id) return std::unexpected(Wrap("end: {}", id.error()));
      if (auto err = Player(*id); !err) return err;
      auto name = Text(po, "name", limits_.max_name_bytes);
      if (!name) return std::unexpected(Wrap("end: {}", name.error()));
      auto sent = Int(po, "sent", 0, std::numeric_limits<std::int64_t>::max());
      if (!sent) return std::unexpected(Wrap("end: {}", sent.error()));
      auto received = Int(po, "received", 0, std::numeric_limits<std::int64_t>::max());
      if (!received) return std::unexpected(Wrap("end: {}", received.error()));
      end.players.push_back({static_cast<std::int32_t>(*id), std::move(*name), *sent, *received});
    }
    // Set last, so that only an end read whole satisfies Run.
    ended_ = true;
    return {};
  }

  // A reference: the caller's limits must outlive the Parser, as they do in ParseRecording.
  const ReadLimits& limits_;
  Recording rec_;
  std::size_t line_ = 0;
  std::int64_t last_t_ = 0;
  std::size_t cells_ = 0;
  std::set<std::int32_t> seen_;
  bool ended_ = false;
};

}  // namespace

std::expected<Recording, Error> ParseRecording(std::string_view data, const ReadLimits& limits) {
  if (IsGzip(data)) {
    // The bound is on what comes out, so a small file cannot expand without limit.
    Gunzipped g = Gunzip(data, limits.max_text_bytes);
    if (g.error) {
      // Where it broke: the first line that did not come out whole.
      const auto whole = std::count(g.text.begin(), g.text.end(), '\n');
      return std::unexpected(Errorf("line {}: {}", whole + 1, g.error->message));
    }
    return Parser(limits).Run(g.text);
  }
  if (data.size() > limits.max_text_bytes)
    return std::unexpected(Errorf("longer than {} bytes", limits.max_text_bytes));
  return Parser(limits).Run(data);
}

std::expected<Recording, Error> ReadRecordingFile(const std::filesystem::path& path,
                                                  const ReadLimits& limits) {
  const std::string shown = path.string();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(Errorf("{}: cannot open: {}", shown, std::strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    // Tested before the append, so data never holds more than max_file_bytes. This bounds the file
    // as stored, max_text_bytes the text in it.
    if (data.size() + n > limits.max_file_bytes)
      return std::unexpected(Errorf("{}: larger than {} bytes", shown, limits.max_file_bytes));
    data.append(buf, n);
    // A short count means the end of the file or a read error, and ferror below tells which. A
    // file of exactly 65536 bytes takes a second read, which gives 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(Errorf("{}: cannot read", shown));
  auto r = ParseRecording(data, limits);
  if (!r) return std::unexpected(Errorf("{}: {}", shown, r.error().message));
  return r;
}

}  // namespace quadrel::replay
