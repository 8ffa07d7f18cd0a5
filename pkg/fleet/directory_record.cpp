/*
 * Turns an instance's record into one JSON text and back. EncodeRecord leaves out counts, limits
 * and flags that hold their usual value, and the member readers take an absent member as zero or
 * false, so both directions agree without the defaults being written. DecodeRecord goes from cheap
 * to detailed: size, syntax, instance, address, draining flag, then the games. It hands each game
 * entry to DecodeGame, where a failure costs that entry and not the record.
 */
#include "pkg/fleet/directory_record.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/game/game.h"
#include "pkg/server/server.h"

namespace quadrel::fleet {

namespace json = boost::json;

namespace {

// An integer member within [lo, hi]; absent reads as zero (as on the wire); any other
// type, or a value outside the range, is no value.
std::optional<std::int64_t> IntMember(const json::object& o, std::string_view key, std::int64_t lo,
                                      std::int64_t hi) {
  const json::value* v = o.if_contains(key);
  // Zero still has to lie in the range, so a missing "ID" (range from 1) is refused while a
  // missing "p" (range from 0) reads as 0.
  if (!v) return lo <= 0 && 0 <= hi ? std::optional<std::int64_t>(0) : std::nullopt;
  std::int64_t n;
  if (v->is_int64()) {
    n = v->as_int64();
  } else if (v->is_uint64()) {
    // Compare before the cast: 18446744073709551615 would otherwise turn into -1.
    if (v->as_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    n = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Absent means false, but a present member must be a real boolean: 1 or "no" gives no value, which
// callers tell apart from false.
std::optional<bool> BoolMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Null stands for both a missing member and one of another type. The pointer leads into o, so it
// is good only as long as o lives.
const json::string* StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<FleetGame> DecodeGame(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  auto id = IntMember(o, "ID", 1, std::numeric_limits<std::int32_t>::max());
  auto players = IntMember(o, "p", 0, std::numeric_limits<std::int32_t>::max());
  // Limits as the server brings them into range for a custom game.
  auto max_players = IntMember(o, "pl", 0, game::kMaxGameLimit);
  auto speed_limit = IntMember(o, "sl", 0, game::kMaxGameLimit);
  auto closed = BoolMember(o, "c");
  auto practice = BoolMember(o, "lo");
  const json::string* name = StringMember(o, "n");
  // All members are read first and judged together, so one bad field drops the whole entry and no
  // half-filled game leaves here.
  if (!id || !players || !max_players || !speed_limit || !closed || !practice || !name) {
    return std::nullopt;
  }
  // Bounds the raw name before GameName works on it; 1024 bytes pass, 1025 do not.
  if (name->size() > 1024) return std::nullopt;
  FleetGame g;
  // IntMember has held the ID and the player count to the int32 range, so narrowing them keeps
  // their value.
  g.listing.ID = static_cast<std::int32_t>(*id);
  g.listing.Name = game::GameName(std::string_view(name->data(), name->size()));
  g.listing.Players = static_cast<std::int32_t>(*players);
  g.listing.MaxPlayers = static_cast<std::int32_t>(*max_players);
  g.listing.SpeedLimit = static_cast<std::int32_t>(*speed_limit);
  // The text stores "closed", so that an absent "c" means an open game, the default of FleetGame.
  g.open = !*closed;
  g.practice = *practice;
  return g;
}

}  // namespace

bool ValidInstanceName(std::string_view name, std::size_t max) {
  if (name.empty() || name.size() > max) return false;
  // Compares plain ASCII ranges, so the result does not depend on the locale and any byte of a
  // multibyte character is refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

// Checks no limits itself: a record that is too long is written as it is and refused by
// DecodeRecord.
std::string EncodeRecord(const InstanceRecord& r) {
  json::object o;
  o["i"] = r.instance;
  o["a"] = r.address;
  if (r.draining) o["d"] = true;
  json::array games;
  games.reserve(r.games.size());
  for (const auto& g : r.games) {
    json::object e;
    e["ID"] = g.listing.ID;
    e["n"] = g.listing.Name;
    // Zero limits and counts are dropped: ID 7 with 2 players and no limits becomes
    // {"ID":7,"n":"...","p":2}.
    if (g.listing.Players) e["p"] = g.listing.Players;
    if (g.listing.MaxPlayers) e["pl"] = g.listing.MaxPlayers;
    if (g.listing.SpeedLimit) e["sl"] = g.listing.SpeedLimit;
    if (!g.open) e["c"] = true;
    if (g.practice) e["lo"] = true;
    games.push_back(std::move(e));
  }
  o["g"] = std::move(games);
  return json::serialize(o);
}

std::expected<InstanceRecord, Error> DecodeRecord(std::string_view text,
                                                  const RecordLimits& limits) {
  // Comes before the parser, so an oversized text costs no parsing; a text of exactly max_bytes
  // passes.
  if (text.size() > limits.max_bytes) {
    return std::unexpected(Error{fmt::format("directory record of {} bytes", text.size())});
  }
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(Error{fmt::format("directory record: {}", ec.message())});
  if (!v.is_object()) return std::unexpected(Error{"directory record is not an object"});
  const json::object& o = v.as_object();
  InstanceRecord r;
  const json::string* instance = StringMember(o, "i");
  const json::string* address = StringMember(o, "a");
  if (!instance || !ValidInstanceName(std::string_view(instance->data(), instance->size()),
                                      limits.max_instance)) {
    return std::unexpected(Error{"directory record without a valid instance name"});
  }
  // Copied once the name has passed its check, so the address error below can quote it without odd
  // bytes reaching a log line.
  r.instance = std::string(instance->data(), instance->size());
  // An address is a host:port or a path; control characters or an empty one make it useless.
  if (!address || address->empty() || address->size() > limits.max_address ||
      std::any_of(address->begin(), address->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::unexpected(
        Error{fmt::format("directory record of {} without a valid address", r.instance)});
  }
  // Bytes from 0x80 up are allowed here. The check above compares as unsigned char because a
  // signed char would read 0xC3 as -61, below 0x20, and refuse it.
  r.address = std::string(address->data(), address->size());
  auto draining = BoolMember(o, "d");
  if (!draining) return std::unexpected(Error{"directory record with a bad draining flag"});
  r.draining = *draining;
  // A missing "g", or one that is not an array, leaves the record valid with no games.
  if (const json::value* games = o.if_contains("g"); games && games->is_array()) {
    for (const auto& g : games->as_array()) {
      // Counts the games kept, not the entries seen, so skipped entries use up none of the room.
      // Past the limit the remaining entries are ignored and the record still counts.
      if (r.games.size() >= limits.max_games) break;
      if (auto decoded = DecodeGame(g)) r.games.push_back(std::move(*decoded));
    }
  }
  return r;
}

}  // namespace quadrel::fleet
