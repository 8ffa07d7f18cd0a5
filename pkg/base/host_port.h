#pragma once
// The one host:port syntax of every TCP address the programs take (listening, dialling, the
// debug pages, the SSH front end): "host:port", "[v6-address]:port" and ":port". A refusal
// says what is wrong and how to write the address instead, so every option that takes an
// address answers a typo with the same words.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quadrel {

struct HostPort {
  // Without the brackets. Empty (":port"): every interface when listening; a caller that
  // dials decides what it stands for.
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// What the port is for: a listener may ask for port 0 (the system picks a free one), a
// dialler needs the port the other side listens on.
enum class PortUse { kListen, kDial };

// Splits at the last colon; a host holding a colon (IPv6) must be in brackets, as the port
// could not be told from the address otherwise ("::1:1984" is refused: "use [::1]:1984").
// The port is decimal digits only, 0 to 65535, and not 0 for kDial. The host is not looked
// up or checked further: that is the resolver's work.
std::expected<HostPort, Error> SplitHostPort(std::string_view text, PortUse use);

// "host:port", with brackets around a host that holds a colon: the form SplitHostPort reads.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace quadrel
