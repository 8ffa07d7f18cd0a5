/*
 * Decodes one line of JSON text into a typed command record, or an error naming the member that
 * failed. DecodeLine tries the plain-form readers, then Boost's parser; both the plain scan and
 * that parser drive a LineHandler that builds a small tree. DecodeTree picks the record type from
 * "cmd", and DecodeRecord fills it through the DecodeData overloads. Playfields may travel beside
 * the tree in a PlayfieldResults list, with the tree holding only indexes; the handler's data_read
 * tells which form a tree has and must reach DecodeTree with it. Trees live in stack memory, so
 * records copy what they keep.
 */
#include "pkg/wire/codec.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "pkg/mino/json_reader.h"
#include "pkg/mino/matrix.h"
#include "pkg/mino/matrix_json.h"
#include "pkg/wire/plain_decode.h"
#include "pkg/wire/rfc3339.h"
#include "pkg/wire/utf8.h"

namespace quadrel::game {

namespace json = boost::json;

// ---- The general reader: the envelope's tree of a line, and its record.

namespace {

using Result = std::expected<void, Error>;

Error MemberError(std::string_view key, std::string_view why) {
  return Errorf("member \"{}\" {}", std::string(key), std::string(why));
}

// Absent or null members leave the field as it is (zero).
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Null and absent look the same to callers, so the type checks that follow only ever judge a
  // real value.
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Reads an integer through 64 bits and narrows it only after the range check. For a 32-bit field,
// 3000000000 fits int64 but exceeds 2147483647, so it is an error rather than a wrapped number. On
// any error the field keeps its old value.
template <typename Int>
Result GetInt(const json::object& o, std::string_view key, Int& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return {};
  if (const std::int64_t* i = v->if_int64()) {
    if (*i >= std::numeric_limits<Int>::min() && *i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(*i);
      return {};
    }
    return std::unexpected(MemberError(key, "is out of range"));
  }
  // Boost's parser yields uint64 only for numbers above the int64 maximum, hence the range
  // message. A number such as 1.0 arrives as a double and falls to the last error.
  if (v->is_uint64()) return std::unexpected(MemberError(key, "is out of range"));
  return std::unexpected(MemberError(key, "is not an integer"));
}

Result GetString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return {};
  const json::string* s = v->if_string();
  if (s == nullptr) return std::unexpected(MemberError(key, "is not a text"));
  // The copy is needed: the tree's text lives in DecodeLine's scratch memory and is gone once the
  // line is decoded.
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
  // from_chars accepts a leading minus but no plus sign or blank, and stops at the first foreign
  // character, so "12x" fails on the end test and "2147483648" on the error code. "7" and "07"
  // both pass and give the same id.
  if (k.empty() || r.ec != std::errc() || r.ptr != end) {
    // At most 32 bytes of the key are quoted, which bounds the message however long the key is.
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

// How a line's playfields reach the decoder: inside the parsed tree, or (for an UpdateMatrix
// whose "cmd" came before its "Data") read already, each table entry of the tree holding the
// index of its result.
struct DecodeContext {
  const DecodeLimits& limits;
  // Null when the tree holds the playfields' own JSON; otherwise each entry of the "m" table must
  // be an index into this list.
  const PlayfieldResults* playfields = nullptr;
};

// Serves both the listing of a joined game and the entries of a game list. A null leaves the game
// as it was, so a null in a list still takes up its position.
Result DecodeListedGame(const json::value& v, ListedGame& g) {
  if (v.is_null()) return {};
  const json::object* o = v.if_object();
  if (o == nullptr) return std::unexpected(Error{"game is not an object"});
  QUADREL_TRY(GetInt(*o, "ID", g.ID));
  QUADREL_TRY(GetString(*o, "n", g.Name));
  QUADREL_TRY(GetInt(*o, "p", g.Players));
  QUADREL_TRY(GetInt(*o, "pl", g.MaxPlayers));
  QUADREL_TRY(GetInt(*o, "sl", g.SpeedLimit));
  QUADREL_TRY(GetInt(*o, "w", g.Spectators));
  return {};
}

// The DecodeData overloads stop at the first bad member and may leave the record half filled;
// DecodeRecord then returns the error and drops the record. Members they do not ask for are
// ignored.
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
  QUADREL_TRY(GetString(o, "n", c.Name));
  return GetString(o, "m", c.Message);
}
Result DecodeData(const json::object& o, GameCommandJoinGame& c) {
  QUADREL_TRY(GetInt(o, "v", c.Version));
  QUADREL_TRY(GetString(o, "n", c.Name));
  QUADREL_TRY(GetInt(o, "g", c.GameID));
  QUADREL_TRY(GetInt(o, "p", c.PlayerID));
  QUADREL_TRY(GetBool(o, "w", c.Watch));
  // The listing has members "n" and "p" of its own, as the command does, so the error is wrapped
  // to tell which level it came from.
  if (const json::value* l = Member(o, "l")) {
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
    // Entries past the limit are dropped without an error and are not even checked. The size
    // counts distinct ids, so "7" and "07" together use up one place.
    if (c.Players.size() >= limits.max_players) break;
    auto id = TableKey(kv.key());
    if (!id) return std::unexpected(id.error());
    if (kv.value().is_null()) {
      // Indexing alone adds the id, so a player whose name is null is still listed, with an empty
      // name.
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
    // Playfields beyond the limit are ignored, including any that the handler has already read or
    // failed to read.
    if (c.Matrixes.size() >= ctx.limits.max_playfields) break;
    auto id = TableKey(kv.key());
    if (!id) return std::unexpected(id.error());
    PlayfieldResult read;
    if (ctx.playfields != nullptr) {
      // get_int64 needs no type check here: when this list is given, the handler has put an index
      // in place of each table entry, null ones included. Copying the result shares the matrix
      // with the list.
      read = (*ctx.playfields)[static_cast<std::size_t>(kv.value().get_int64())];
    } else if (kv.value().is_null()) {
      read = nullptr;
    } else {
      read = mino::UnmarshalMatrix(kv.value());
    }
    // One bad playfield fails the whole command. Errors met during parsing also surface here,
    // since the handler only stores them.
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
  // The list is sized once, to the smaller of its length and the limit. With a limit of 100, a
  // list of 250 gives 100 games, and the other 150 are not checked.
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
  // Overload resolution prefers the non-template three-argument versions, so this template catches
  // just the records that have a two-argument one. A new record type needs one of the two forms or
  // DecodeRecord will not compile for it.
  return DecodeData(o, c);
}

// Fills a record of type T in two steps: "sp", which is common to the records, then the members of
// its own DecodeData overload. An error from either step gets the command's name in front.
template <typename T>
std::expected<DecodedLine, Error> DecodeRecord(const json::value* data, const DecodeContext& ctx) {
  const DecodeLimits& limits = ctx.limits;
  T r;
  // A missing Data reads as null: an empty record.
  if (data == nullptr || (limits.skip_data & (1u << static_cast<int>(T::kCommand)))) {
    return DecodedLine(GameCommandAny(std::move(r)));
  }
  if (!data->is_null()) {
    const json::object* o = data->if_object();
    if (o == nullptr) {
      return std::unexpected(Errorf("Data of {} is not an object", String(T::kCommand)));
    }
    if (auto res = GetInt(*o, "sp", r.SourcePlayer); !res) {
      return std::unexpected(
          Errorf("failed to decode {}: {}", String(T::kCommand), res.error().What()));
    }
    if (auto res = DecodeData(*o, r, ctx); !res) {
      return std::unexpected(
          Errorf("failed to decode {}: {}", String(T::kCommand), res.error().What()));
    }
  }
  return DecodedLine(GameCommandAny(std::move(r)));
}

// Widens the enum to the type of the switch below, so the received number is compared as it is and
// never forced into the enum.
constexpr std::int64_t Code(Command c) { return static_cast<std::int64_t>(c); }

// The record of a parsed line.
std::expected<DecodedLine, Error> DecodeTree(const json::value& v, const DecodeLimits& limits,
                                             const PlayfieldResults* playfields) {
  const DecodeContext ctx{.limits = limits, .playfields = playfields};
  const json::object* env = v.if_object();
  if (env == nullptr) return std::unexpected(Error{"invalid command line: not an object"});
  std::int64_t code = 0;
  // An absent or null "cmd" is no error: the code stays 0 and goes through the switch like a 0
  // that was sent.
  if (auto r = GetInt(*env, "cmd", code); !r) {
    return std::unexpected(Wrap("invalid command line: {}", r.error()));
  }
  const json::value* data = env->if_contains("Data");
  switch (code) {
    case Code(Command::Disconnect):
      return DecodeRecord<GameCommandDisconnect>(data, ctx);
    case Code(Command::Ping):
      return DecodeRecord<GameCommandPing>(data, ctx);
    case Code(Command::Pong):
      return DecodeRecord<GameCommandPong>(data, ctx);
    case Code(Command::Nickname):
      return DecodeRecord<GameCommandNickname>(data, ctx);
    case Code(Command::Message):
      return DecodeRecord<GameCommandMessage>(data, ctx);
    case Code(Command::JoinGame):
      return DecodeRecord<GameCommandJoinGame>(data, ctx);
    case Code(Command::QuitGame):
      return DecodeRecord<GameCommandQuitGame>(data, ctx);
    case Code(Command::UpdateGame):
      return DecodeRecord<GameCommandUpdateGame>(data, ctx);
    case Code(Command::StartGame):
      return DecodeRecord<GameCommandStartGame>(data, ctx);
    case Code(Command::GameOver):
      return DecodeRecord<GameCommandGameOver>(data, ctx);
    case Code(Command::UpdateMatrix):
      return DecodeRecord<GameCommandUpdateMatrix>(data, ctx);
    case Code(Command::SendGarbage):
      return DecodeRecord<GameCommandSendGarbage>(data, ctx);
    case Code(Command::ReceiveGarbage):
      return DecodeRecord<GameCommandReceiveGarbage>(data, ctx);
    case Code(Command::Stats):
      return DecodeRecord<GameCommandStats>(data, ctx);
    case Code(Command::ListGames):
      return DecodeRecord<GameCommandListGames>(data, ctx);
    default:  // NewGame has no record
      // An unlisted number is a successful result that keeps the code, leaving it to the caller to
      // decide what to do; its Data is not examined.
      return DecodedLine(UnknownCommand{code});
  }
}

// Builds the tree of a line as Boost.JSON's own parser does, except for the playfields of an
// UpdateMatrix whose "cmd" comes before its "Data" (as every peer writes it): those are read
// straight into their records while the line is parsed, and the table holds the index of
// each result. The tree left is the envelope's few members.
class LineHandler {
 public:
  // Boost's basic_parser requires these four constants of its handler and reports an error when a
  // size goes past them.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The temp buffer backs the stack of unfinished values, while sp provides the memory of the
  // values built. The limits and the playfield list are held by reference and must outlive the
  // handler.
  LineHandler(unsigned char* temp, std::size_t temp_size, json::storage_ptr sp,
              const DecodeLimits& limits, PlayfieldResults& playfields)
      : st(json::storage_ptr(), temp, temp_size), limits_(limits), playfields_(playfields) {
    // The value stack must be reset before the first push; this is also where it learns which
    // memory the values are to use.
    st.reset(std::move(sp));
  }

  json::value_stack st;
  // Whether the last "Data" had its playfields read while parsing.
  bool data_read = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    // Diverted has to run first: besides forwarding, it sets value_, which the choice of frame
    // below depends on.
    if (Diverted(mino::JsonEvent::BeginObject)) return true;
    Frame f = Frame::Other;
    if (depth_ == 0) {
      f = Frame::Envelope;
    } else if (value_ == Next::Data) {
      // This holds only if "cmd" has been seen already. When "Data" comes first, code_ is still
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
    // Objects inside a playfield were never pushed as frames, so their end must leave depth_
    // alone.
    if (diverting_) {
      Forward(mino::JsonEvent::EndObject);
      return true;
    }
    // Folds the last n name and value pairs on the stack into one object. That works only if each
    // member has pushed exactly one value, which is why a diverted playfield leaves an index
    // behind.
    st.push_object(n);
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (Diverted(mino::JsonEvent::BeginArray)) return true;
    // Arrays take a frame too, so that depth_ - 1 remains the index of the innermost open
    // container.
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
  // A name can arrive in pieces, for instance when it holds an escape. For "Da" and "ta" the stack
  // joins its own copy, while parts_ collects "Data" for the comparisons in on_key.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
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
      // A name is given a meaning only by the object it stands in: "m" counts inside Data, and
      // "cmd" only at the top. Frames deeper than the array are taken as Other, which keeps the
      // index in bounds.
      const Frame f = depth_ <= kFrames ? frames_[depth_ - 1] : Frame::Other;
      next_ = f == Frame::Envelope ? (key == "cmd"    ? Next::Cmd
                                      : key == "Data" ? Next::Data
                                                      : Next::Other)
              : f == Frame::Data   ? (key == "m" ? Next::Table : Next::Other)
              : f == Frame::Table  ? Next::Entry
                                   : Next::Other;
    }
    parts_.clear();
    return true;
  }
  // Pieces come before Diverted has run for this string, so next_ still tells whether it is a
  // table entry. Characters pushed for an entry would stay on the stack and end up in a later
  // string.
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
    // The text may be a view into parts_, so it has to be handed on before the clear below.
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
    // Only the kind of event reaches the playfield reader here, not the number; the same goes for
    // doubles. As a "cmd", either kind sets code_ to -1.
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
  // Call only while TakesCell() is true. Unlike Forward, this does not look at Done(), so it must
  // not be used for a token that ends a playfield.
  void Cell(std::int32_t b) { reader_.Cell(b); }
  // The next value is a table entry, which may come read already: Playfield(m) then stands
  // for the events of its text.
  bool TakesPlayfield() const { return !diverting_ && next_ == Next::Entry; }
  bool Playfield(std::shared_ptr<mino::Matrix> m) {
    // Uses up next_ just as Diverted does; otherwise the following value would be taken for a
    // table entry too.
    value_ = std::exchange(next_, Next::Other);
    Placeholder(std::move(m));
    return true;
  }

 private:
  // The kind of an open object or array, as far as it changes the meaning of the names inside it.
  enum class Frame : std::uint8_t { Envelope, Data, Table, Other };
  // What the value after the last member name is.
  enum class Next : std::uint8_t { Other, Cmd, Data, Table, Entry };

  void Push(Frame f) {
    // Deeper than the parser's limit never comes; the frames past ours are all Other.
    if (depth_ < kFrames) frames_[depth_] = f;
    // Depth is counted even past the stored frames, so that the decrements at the end events stay
    // in balance.
    ++depth_;
  }

  // At the start of a value: notes what it is (value_), and hands it to the playfield
  // reader when it is a table entry or inside one; true when it did.
  bool Diverted(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    if (diverting_) {
      Forward(e, n, text);
      return true;
    }
    // The meaning set by a name is spent on the first value after it. In "cmd":[5] the array takes
    // it, and the 5 inside counts as Other.
    value_ = std::exchange(next_, Next::Other);
    // "cmd":5 gives 5 and "cmd":"5" gives -1. This copy only decides how playfields are read;
    // DecodeTree reads the code again from the tree and reports a bad type.
    if (value_ == Next::Cmd) code_ = e == mino::JsonEvent::Int64 ? n : -1;
    // With a repeated "Data" the tree keeps the last one, so the flag must describe that one as
    // well.
    if (value_ == Next::Data && e != mino::JsonEvent::BeginObject) data_read = false;
    if (value_ != Next::Entry) return false;
    if (e == mino::JsonEvent::Null) {  // no playfield
      Placeholder(nullptr);
      return true;
    }
    // Set before forwarding, because an entry of a single token, such as a number, may finish
    // inside Forward, which then clears the flag.
    diverting_ = true;
    reader_.Reset();
    Forward(e, n, text);
    return true;
  }

  void Forward(mino::JsonEvent e, std::int64_t n = 0, std::string_view text = {}) {
    reader_.Feed(mino::JsonToken{.event = e, .number = n, .text = text});
    // The handler relies on Done() turning true at the entry's last token, as later events go to
    // the tree again. A failed read is stored like a good one, and parsing goes on.
    if (reader_.Done()) [[unlikely]] {
      diverting_ = false;
      Placeholder(reader_.Take());
    }
  }

  void Placeholder(PlayfieldResult r) {
    playfields_.push_back(std::move(r));
    // The first playfield of a line leaves 0 in the tree, the second 1. Null entries get an index
    // too.
    st.push_int64(static_cast<std::int64_t>(playfields_.size() - 1));
  }

  static constexpr int kFrames = 8;
  const DecodeLimits& limits_;
  PlayfieldResults& playfields_;
  mino::MatrixReader reader_;
  // Pieces of the name or string now being read; it must be empty again when that name or string
  // ends.
  std::string parts_;
  Frame frames_[kFrames] = {};
  // Open objects and arrays, not counting those inside a diverted playfield.
  int depth_ = 0;
  Next next_ = Next::Other;
  Next value_ = Next::Other;
  std::int64_t code_ = -1;  // the last "cmd" so far; -1 when not an integer
  // True from the first token of a table entry to its last; meanwhile nothing is pushed on st.
  bool diverting_ = false;
};

}  // namespace

// The one entry: the plain-form readers first, the general parser for whatever they leave.
std::expected<DecodedLine, Error> DecodeLine(std::string_view line, const DecodeLimits& limits) {
  const std::optional<std::string> repaired = RepairedText(line);
  // The view now points into the repaired copy, which therefore has to live until the function
  // returns.
  if (repaired) line = *repaired;
  // Scratch memory for the envelope's tree (and the parser's stack); records copy what they
  // keep. Only lines with large trees (game lists, rosters) go past it.
  unsigned char scratch[4096];
  unsigned char temp[2048];
  if (!limits.general_parser_only) {
    // An empty report means this reader leaves the line to the next one.
    if (auto report = PlainReport(line, limits)) return *std::move(report);
    // Declared ahead of the handler and the tree so that it is destroyed after them, since their
    // values lie in its memory.
    json::monotonic_resource mr(scratch, sizeof scratch);
    PlayfieldResults playfields;
    LineHandler h(temp, sizeof temp, &mr, limits, playfields);
    // When the scan gives up, its half-built tree and playfields go with this block, and the
    // parser below starts again from the beginning of the line with the same buffers.
    if (PlainScan<LineHandler>(line, h).Run()) {
      const json::value v = h.st.release();
      return DecodeTree(v, limits, h.data_read ? &playfields : nullptr);
    }
  }
  json::monotonic_resource mr(scratch, sizeof scratch);
  PlayfieldResults playfields;
  // The arguments after the options are passed on to LineHandler's constructor.
  json::basic_parser<LineHandler> p(json::parse_options{}, temp, sizeof temp, &mr, limits,
                                    playfields);
  json::error_code ec;
  // The false says that no more text will follow, so a line that breaks off inside a value is an
  // error.
  const std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  // The parser stops after one complete value without complaint, so the rest is checked here:
  // {"cmd":1} followed by another value is refused.
  if (!ec && n < line.size()) ec = json::error::extra_data;
  if (ec) return std::unexpected(Errorf("invalid command line: {}", ec.message()));
  const json::value v = p.handler().st.release();
  return DecodeTree(v, limits, p.handler().data_read ? &playfields : nullptr);
}

}  // namespace quadrel::game
