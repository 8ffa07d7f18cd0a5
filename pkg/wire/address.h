#pragma once
// Address texts of the wire protocol: a path is a Unix-domain socket, anything else TCP.

#include <string>
#include <string_view>

namespace quadrel::game {

inline constexpr int kDefaultPort = 1984;

struct NetworkAddress {
  std::string network;  // "unix" or "tcp"
  std::string address;  // the path, or host:port (host may be empty: every interface)
  bool operator==(const NetworkAddress&) const = default;
};

// A text with a slash or backslash anywhere is ("unix", text); else one with a colon is
// ("tcp", text); else ("tcp", text + ":1984").
NetworkAddress NetworkAndAddress(std::string_view text);

}  // namespace quadrel::game
