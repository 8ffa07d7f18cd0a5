#pragma once
// Date-times in RFC 3339, as the Stats record writes its creation time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/clock/clock.h"

namespace quadrel::game {

// RFC 3339 text of a wall-clock instant, trailing fractional zeros dropped, in the zone
// offset_seconds east of UTC ("Z" for 0, else "+hh:mm" or "-hh:mm"); nullopt is the zero
// date-time "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const std::optional<clock::WallTime>& t, std::int32_t offset_seconds = 0);
// The local time zone's offset from UTC at t, in seconds east.
std::int32_t LocalUtcOffset(clock::WallTime t);
// Reads RFC 3339 with any zone offset. The zero date-time gives nullopt; an instant that
// a WallTime cannot hold (before 1678 or after 2262) is an error.
std::expected<std::optional<clock::WallTime>, Error> ParseRFC3339(std::string_view s);

}  // namespace quadrel::game
