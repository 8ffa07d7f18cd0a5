#pragma once
// What one instance publishes in the game directory: its internal address, whether it is
// draining, and its games. Stored as one JSON text per instance. Records are read from a
// shared store that anyone on the network may have written, so decoding checks every
// field: a record that is not an object, too large, or without a usable instance or
// address is refused whole; a game entry with a bad field is skipped; names are cleaned
// as they are wherever players see them; counts and limits are brought into range.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/wire/command.h"

namespace quadrel::fleet {

struct FleetGame {
  game::ListedGame listing;  // ID unique across the fleet
  bool open = true;          // takes joins (false while the instance drains)
  bool practice = false;     // one player's own game: never picked for others
  bool operator==(const FleetGame&) const = default;
};

struct InstanceRecord {
  std::string instance{};  // unique name of the instance
  std::string address{};   // where other instances relay joins to (NetworkAndAddress form)
  bool draining = false;
  std::vector<FleetGame> games{};
  bool operator==(const InstanceRecord&) const = default;
};

struct RecordLimits {
  std::size_t max_bytes = std::size_t{1} << 20;
  std::size_t max_games = 8192;
  std::size_t max_instance = 128;  // bytes of the instance name
  std::size_t max_address = 256;
};

std::string EncodeRecord(const InstanceRecord& record);
std::expected<InstanceRecord, Error> DecodeRecord(std::string_view text,
                                                  const RecordLimits& limits = {});

// An instance name is 1..max bytes of letters, digits and "-_.:" (so it is safe in a key
// and a log line).
bool ValidInstanceName(std::string_view name, std::size_t max = RecordLimits{}.max_instance);

}  // namespace quadrel::fleet
